#!/usr/bin/env bash
# The event-log road of the agent program as a user runs it, beside rsyslog in the same run:
#   - agent: `velun -c` on a simulated host whose Security log holds RECORDS numbered logon
#     records (4624, every field of the publisher's template filled), written with velun-host
#     after a first start of the agent left its reading position in the log; its settings in the
#     registry as a user sets them: one TCP destination in the default output format and one
#     objective taking 4624, with the queue on its default size ("defaults") or on the largest
#     the settings allow ("largest": Network\CacheSizeM 1024); "live" and "live-largest" are the
#     same with the records written while the agent reads them, as on a real host (velun-host
#     writes them in its own transactions once the agent has started, the agent reading each
#     commit as it comes);
#   - rsyslog: the lines the agent delivered, relayed TCP to TCP (imtcp to omfwd, the line as
#     received).
# Both deliver to the counting receiver of bench/delivery/receiver_peers.sh, which times from the
# first byte to the last line. A first run keeps what the agent delivered, checks that every
# record arrived once and in order, and hands those lines to rsyslog. Every round runs each kind
# once, and the ratios to rsyslog are taken within the round. CPU per record: the agent's user
# and system time to the last line, less its start-up: in a live run, the time at its "Service
# started" line, before the records are written; in a backlog run, whose reader starts before
# that line, the median time to that line of three starts on the same host with nothing to read.
# rsyslog's from its start to its stop. Not part of CI.
#
# Usage: bench/eventlog/road_bench.sh [build directory, default build/release]
#        RECORDS=200000 ROUNDS=3 KINDS="defaults largest live live-largest rsyslog" by default;
#        CPUS (e.g. "4-7")
#        runs every process of the run on those cores (taskset); AGENT_PREFIX (e.g. "valgrind
#        --tool=callgrind --callgrind-out-file=/tmp/road.cg") runs the agent of the rounds under
#        that command; THREADS=1 prints the CPU of each of the agent's threads after each run;
#        BASELINE=<another velun> adds "defaults0 largest0", the same runs of that program (an
#        earlier build), interleaved with the others, for figures before and after in one run.
#        FORMAT (default 0) is the destination's Destination1Format in the runs and so in the
#        lines rsyslog relays (7: JSON); a kind "<kind>_f<format>" runs that kind in another
#        format (FORMAT=7 KINDS="defaults defaults_f1 live live_f1 rsyslog": JSON beside format
#        1, as a backlog and live), and a line
#        "format-cpu|<kind>|<format>|<ratio>|<us>|<us>|<records/s>|<ratio to rsyslog>" gives the
#        median of the rounds' ratios of the two kinds' CPU per record, each one's median CPU per
#        record, and the other format's median rate and ratio to rsyslog.
# Each format runs on a host of its own that only ever had that format: an agent that once had a
# destination rendering XML (formats 2 and 7) sets Config\EnableEventXML for good and renders
# every record's XML from then on, which a host set up for format 1 alone never pays for.
# The last lines, "road-table|<road>|<column>|<cell>", are what bench/roads.sh puts in its table.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
velun="$build/src/program/velun"
host_tool="$build/tools/velun-host/velun-host"
receiver="$build/bench/delivery/delivery_bench"
format="${FORMAT:-0}"
python=/usr/bin/python3
records="${RECORDS:-200000}"
rounds="${ROUNDS:-3}"
kinds="${KINDS:-defaults largest live live-largest rsyslog}"
baseline="${BASELINE:-}"
[ -z "$baseline" ] || kinds="defaults0 largest0 live0 live-largest0 $kinds"
read -r -a agent_prefix <<< "${AGENT_PREFIX:-}"
if [ -n "${CPUS:-}" ]; then
  exec taskset -c "$CPUS" env -u CPUS "$0" "$@"
fi
for program in "$velun" "$host_tool" "$receiver"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target velun velun-host delivery_bench)" >&2; exit 1; }
done
[ -x /usr/sbin/rsyslogd ] || { echo "rsyslog is missing (scripts/setup installs it)" >&2; exit 1; }

work="$(mktemp -d)"
lines="$records"
agent_pid=
capture_pid=
writer_pid=
# shellcheck source=../delivery/receiver_peers.sh
. "$root/bench/delivery/receiver_peers.sh"
# shellcheck source=reading_position.sh
. "$root/bench/eventlog/reading_position.sh"
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null || true
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null || true
  receiver_peers_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

local_key='HKLM\SOFTWARE\Kovarent\AuditService'
security_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Security'
objective=$'0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0'
hz="$(getconf CLK_TCK)"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# The user and system seconds of every thread of the process that used any, busiest first.
thread_times() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v hz="$hz" '{ sub(/^[0-9]+ \(/, ""); name = substr($0, 1, index($0, ") ") - 1); sub(/^.*\) /, "")
      if ($12 + $13 > 0) printf "  thread %-16s user %6.2f s  system %6.2f s\n", name, $12 / hz, $13 / hz }' "$task/stat"
  done | sort -k4 -g -r
}

# Waits until the file holds the text; fails after the seconds.
wait_for_text() {  # file text seconds
  local i
  for i in $(seq 1 $(($3 * 50))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "no \"$2\" in $1:" >&2
  tail -20 "$1" >&2
  return 1
}

start_agent() {  # log file program [prefix words]
  local log="$1" program="$2"
  shift 2
  "$@" "$program" -c > "$log" 2>&1 &
  agent_pid=$!
}

# Stops the agent as a console's stop does; fails when it does not end cleanly.
stop_agent() {
  local status=0
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" || status=$?
  agent_pid=
  [ "$status" = 0 ] || { echo "the agent ended with status $status" >&2; return 1; }
}

# The format a kind renders in: "<kind>_f<format>" in that format, any other in FORMAT.
kind_format() {  # kind
  case "$1" in
    *_f[0-7]) echo "${1##*_f}" ;;
    *) echo "$format" ;;
  esac
}

# The host every run in the format starts from: the agent's settings, the Security log large
# enough for every record, its reading position left by a first start (a record no objective
# wants), then the records. Copied for each run, so every run finds the same host; the live runs
# start from the host before the records (template-f<format>-live) and write them meanwhile.
prepare_host() {  # format
  export VELUN_HOST_ROOT="$work/template-f$1"
  mkdir -p -m 700 "$VELUN_HOST_ROOT"
  "$host_tool" reg set-values "$local_key\\Network" Destination1Host sz 127.0.0.1 \
    "$local_key\\Network" Destination1Port dword 9 "$local_key\\Network" Destination1SocketType dword 1 \
    "$local_key\\Network" Destination1Format dword "$1" \
    "$local_key\\Objective" Objective1 sz "$objective" "$security_key" MaxSize dword 0xF0000000 > /dev/null
  start_agent "$work/prepare-f$1.log" "$velun"
  wait_for_text "$work/prepare-f$1.log" "Service started" 60
  [ "$1" != "$format" ] || startup_ticks="$(ticks "$agent_pid")"
  save_reading_position || true
  stop_agent
  "$host_tool" reg get "$local_key\\Status" LOG_TYPE_SECURITY | grep -q RecordId || {
    echo "the agent left no reading position in the Security log" >&2
    return 1
  }
  # What the agent made of the format: whether it now renders every record's XML.
  xml="$("$host_tool" reg get "$local_key\\Config" EnableEventXML 2>/dev/null | awk 'END { print $NF }')"
  echo "${xml:-0}" > "$work/xml-f$1"
  if [ ! -f "$work/records.xml" ]; then
    "$host_tool" evt template Microsoft-Windows-Security-Auditing 4624 > "$work/template.xml"
    "$python" "$root/bench/eventlog/road_lines.py" records "$work/template.xml" "$records" "$work/records.xml"
  fi
  cp -a "$VELUN_HOST_ROOT" "$work/template-f$1-live"
  "$host_tool" evt write Security "$work/records.xml" > /dev/null
}

# The agent's CPU to "Service started" on the format's host with nothing after its reading
# position, the median of three starts: what a backlog run spends before its records.
measure_startup() {  # format
  local samples=()
  for _ in 1 2 3; do
    rm -rf "$work/host"
    cp -a "$work/template-f$1-live" "$work/host"
    export VELUN_HOST_ROOT="$work/host"
    start_agent "$work/startup.log" "$velun"
    wait_for_text "$work/startup.log" "Service started" 60
    samples+=("$(ticks "$agent_pid")")
    stop_agent
  done
  printf '%s\n' "${samples[@]}" | median > "$work/startup-f$1"
}

# A copy of the host prepared in the kind's format whose agent sends to the port, with the kind's
# queue and records.
fresh_host() {  # kind port
  rm -rf "$work/host"
  local base="${1%_f[0-7]}"
  local template
  template="$work/template-f$(kind_format "$1")"
  [ "${base#live}" != "$base" ] && template+="-live"
  cp -a "$template" "$work/host"
  export VELUN_HOST_ROOT="$work/host"
  local values=("$local_key\\Network" Destination1Port dword "$2")
  [ "${base%largest}" != "$base" ] && values+=("$local_key\\Network" CacheSizeM dword 1024)
  "$host_tool" reg set-values "${values[@]}" > /dev/null
}

# Writes the records into the live host's Security log, in the background.
start_writer() {
  "$host_tool" evt write Security "$work/records.xml" > /dev/null &
  writer_pid=$!
}

# Ends a run's writer; fails when it did not write every record.
wait_writer() {
  local status=0
  wait "$writer_pid" || status=$?
  writer_pid=
  [ "$status" = 0 ] || { echo "velun-host evt write ended with status $status" >&2; return 1; }
}

# The agent's lines of the records, kept for rsyslog and checked: every record once, in order;
# then the same check of the lines of records written while the agent reads.
capture_lines() {
  local kind
  for kind in defaults live; do
    rm -f "$work/capture.port"
    "$python" "$root/bench/eventlog/road_lines.py" capture "$work/capture.port" "$records" "$work/lines-$kind" &
    capture_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/capture.port" ] && break; sleep 0.05; done
    fresh_host "$kind" "$(cat "$work/capture.port")"
    start_agent "$work/capture.log" "$velun"
    if [ "$kind" = live ]; then
      wait_for_text "$work/capture.log" "Service started" 60
      start_writer
    fi
    wait "$capture_pid" || true
    capture_pid=
    [ "$kind" = live ] && wait_writer
    stop_agent
    "$python" "$root/bench/eventlog/road_lines.py" check "$work/lines-$kind" "$records"
    [ "$kind" = defaults ] && grep -c "unresolved value insert" "$work/capture.log" > "$work/unresolved" || true
  done
  mv "$work/lines-defaults" "$work/lines"
  rm -f "$work/lines-live"
}

# One agent run; sets result to "<rate> <lines> <us CPU per record>" and full to the times the
# queue refused a record. A kind ending in 0 runs the baseline program.
run_agent() {  # kind
  local program="$velun" kind="$1"
  case "$1" in
    defaults0 | largest0 | live0 | live-largest0) program="$baseline" kind="${1%0}" ;;
  esac
  start_receiver
  fresh_host "$kind" "$receiver_port"
  start_agent "$work/agent.log" "$program" "${agent_prefix[@]}"
  # The reader's passes begin after this line: the CPU before it is the start-up's.
  wait_for_text "$work/agent.log" "Service started" 60
  local started
  started="$(ticks "$agent_pid")"
  [ "${kind#live}" != "$kind" ] || started="$(cat "$work/startup-f$(kind_format "$kind")")"
  [ "${kind#live}" != "$kind" ] && start_writer
  while [ ! -f "$work/result" ] && kill -0 "$receiver_pid" 2>/dev/null && kill -0 "$agent_pid" 2>/dev/null; do
    sleep 0.05
  done
  local used
  used="$(ticks "$agent_pid" 2>/dev/null || echo 0)"
  [ -n "${THREADS:-}" ] && thread_times "$agent_pid" >&2
  [ -z "$writer_pid" ] || wait_writer
  local rate_lines
  rate_lines="$(receiver_rate)"
  stop_agent || tail -20 "$work/agent.log" >&2
  result="$rate_lines $(awk -v t="$((used - started))" -v hz="$hz" -v n="$records" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')"
  full="$(grep -c "Unable to queue event - cache is full" "$work/agent.log" || true)"
}

run_rsyslog() {
  start_receiver
  start_rsyslog_relay
  cat "$work/lines" > "/dev/tcp/127.0.0.1/$rsyslog_port"
  local rate_lines
  rate_lines="$(receiver_rate)"
  result="$rate_lines $(stop_rsyslog_relay)"
}

# Every format the kinds run in, FORMAT's first.
formats="$format"
for kind in $kinds; do
  [[ " $formats " == *" $(kind_format "$kind") "* ]] || formats+=" $(kind_format "$kind")"
done
for host_format in $formats; do
  prepare_host "$host_format"
  measure_startup "$host_format"
done
capture_lines
printf 'records: %s Security 4624, delivered in format %s as lines of %s bytes on average; "unresolved value insert" logged %s times\n' \
  "$records" "$format" "$(awk '{ n += length($0) + 1 } END { printf "%.0f", n / NR }' "$work/lines")" "$(cat "$work/unresolved")"
printf "the agent's start-up to \"Service started\": %s ms CPU (%s us per record of the run)\n" \
  "$(awk -v t="$startup_ticks" -v hz="$hz" 'BEGIN { printf "%.0f", t / hz * 1e3 }')" \
  "$(awk -v t="$startup_ticks" -v hz="$hz" -v n="$records" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')"
for host_format in $formats; do
  printf 'the format %s host, set up with that format alone: Config\\EnableEventXML %s; start-up with nothing to read %s ms CPU\n' \
    "$host_format" "$(cat "$work/xml-f$host_format")" "$(awk -v t="$(cat "$work/startup-f$host_format")" -v hz="$hz" 'BEGIN { printf "%.0f", t / hz * 1e3 }')"
done

for kind in $kinds; do : > "$work/$kind.rates"; done
for round in $(seq 1 "$rounds"); do
  for kind in $kinds; do
    case "$kind" in
      rsyslog) run_rsyslog ;;
      *) run_agent "$kind" ;;
    esac
    read -r rate got cpu <<< "$result"
    line="round $round $kind: $got of $records lines, $rate lines/s, $cpu us CPU per record"
    [ "$kind" != rsyslog ] && line+=" (queue full $full times)"
    echo "$line"
    echo "$rate $cpu" >> "$work/$kind.rates"
  done
done

ratio_median() {  # kind: the median of the round's ratios to rsyslog
  paste -d' ' "$work/$1.rates" "$work/rsyslog.rates" | awk '$3 > 0 { printf "%.2f\n", $1 / $3 }' | median
}
cpu_ratio_median() {  # kind other: the median of the rounds' ratios of CPU per record
  paste -d' ' "$work/$1.rates" "$work/$2.rates" | awk '$4 > 0 { printf "%.2f\n", $2 / $4 }' | median
}
has_kind() { [[ " $kinds " == *" $1 "* ]]; }
backlog_of() {  # kind: the kind reading the same records as a backlog, when the kind is live
  local suffix=
  [ "${1%_f[0-7]}" = "$1" ] || suffix="_f${1##*_f}"
  local base="${1%"$suffix"}"
  case "$base" in
    live | live0) echo "defaults${base#live}$suffix" ;;
    live-largest | live-largest0) echo "largest${base#live-largest}$suffix" ;;
  esac
}
printf '\nmedians over %s round(s):\n' "$rounds"
for kind in $kinds; do
  rate="$(cut -d' ' -f1 "$work/$kind.rates" | median)"
  cpu="$(cut -d' ' -f2 "$work/$kind.rates" | median)"
  line="$(printf '  %-12s %8s records/s  %6s us CPU per record' "$kind" "$rate" "$cpu")"
  if [ "$kind" != rsyslog ] && has_kind rsyslog; then
    line+="  ratio to rsyslog $(ratio_median "$kind") (median of the rounds' ratios)"
  fi
  # A live kind beside its backlog: how much more each record costs when read as it is written.
  backlog="$(backlog_of "$kind")"
  if [ -n "$backlog" ] && has_kind "$backlog"; then
    line+="  CPU $(cpu_ratio_median "$kind" "$backlog") x $backlog's"
  fi
  echo "$line"
  printf -v "rate_${kind//-/_}" '%s' "$rate"
  printf -v "cpu_${kind//-/_}" '%s' "$cpu"
done

# Each kind run in another format beside the kind in FORMAT: the median of the rounds' ratios of
# their CPU per record, each one's median CPU per record, and the other format's rate and ratio to
# rsyslog; then the ratios of the backlog and the live rounds side by side.
declare -A format_ratios=()
for kind in $kinds; do
  base="${kind%_f[0-7]}"
  [ "$base" != "$kind" ] && has_kind "$base" || continue
  ratio="$(cpu_ratio_median "$base" "$kind")"
  other_rate="rate_${kind//-/_}"
  other_to_rsyslog="?"
  has_kind rsyslog && other_to_rsyslog="$(ratio_median "$kind")"
  echo "format-cpu|$base|${kind##*_f}|$ratio|$(cut -d' ' -f2 "$work/$base.rates" | median)|$(cut -d' ' -f2 "$work/$kind.rates" | median)|${!other_rate}|$other_to_rsyslog"
  what="backlog"
  [ -z "$(backlog_of "$base")" ] || what="live"
  format_ratios[${kind##*_f}]+=" $what($base) $ratio"
done
for other in "${!format_ratios[@]}"; do
  printf 'CPU per record, format %s / format %s, same rounds, median of the rounds'"'"' ratios:' "$format" "$other"
  printf ' %s %s,' ${format_ratios[$other]} | sed 's/,$//'
  has_kind rsyslog && printf '; rsyslog relaying the same lines in the same rounds %s us CPU/line' "$(cut -d' ' -f2 "$work/rsyslog.rates" | median)"
  echo
done

cell() {  # kind [backlog kind]
  local rate="rate_${1//-/_}" cpu="cpu_${1//-/_}"
  printf '%s records/s, %s us CPU/record' "${!rate:-?}" "${!cpu:-?}"
  has_kind rsyslog && printf ' (%s x rsyslog)' "$(ratio_median "$1")"
  [ -n "${2:-}" ] && has_kind "$2" && printf '; CPU/record %s x the same records read as a backlog' "$(cpu_ratio_median "$1" "$2")"
  return 0
}
peers="rsyslog relaying the same lines ${rate_rsyslog:-?} lines/s, ${cpu_rsyslog:-?} us CPU/line"
road="event-log records -> TCP ($records Security 4624)"
has_kind defaults && echo "road-table|$road|defaults|$(cell defaults)"
has_kind largest && echo "road-table|$road|largest|$(cell largest)"
has_kind rsyslog && echo "road-table|$road|peers|$peers"
road="event-log records written while the agent reads -> TCP ($records Security 4624)"
has_kind live && echo "road-table|$road|defaults|$(cell live defaults)"
has_kind live-largest && echo "road-table|$road|largest|$(cell live-largest largest)"
has_kind live && has_kind rsyslog && echo "road-table|$road|peers|$peers"
exit 0
