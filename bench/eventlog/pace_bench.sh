#!/usr/bin/env bash
# The event-log road with one slow collector beside a fast one, as a user runs it, beside
# rsyslog relaying the same lines to the same two collectors in the same rounds:
#   - agent ("velun"): `velun -c` on a simulated host whose Security log keeps its default size
#     (it wraps during the run); two TCP destinations in the default format: 1 a fast collector
#     (counting what it gets), 2 a collector that reads at most SLOW lines a second with the
#     kernel's own receive buffer (tests/e2e/peers/line_collector.py); RECORDS numbered logon
#     records (4624) written through velun-host while the agent reads, BATCH a run of the tool, at
#     RATE records a second;
#   - "alone": the same with destination 1 only: how soon the fast collector has every record
#     when nothing holds the reader back;
#   - "rsyslog": the lines the fast collector got in the first agent run, sent to rsyslog's imtcp
#     at RATE lines a second, which relays them (omfwd, the line as received) to the same two
#     collectors, each action with a queue of its own as large as the agent's default queue
#     (320), that drops what it cannot take rather than holding the other back.
# Per run: what the fast collector got of the records and how long after the last was written
# (fed) its last line came; what the slow one got; what the agent said the slow one missed (the
# sum of its WARNINGs) and whether it said that records were overwritten before they were read.
# BASELINE=<another velun> adds the kind "velun0", the same run of that program (an earlier
# build), for figures before and after in one run. Not part of CI.
#
# Usage: bench/eventlog/pace_bench.sh [build directory, default build/release]
#        RECORDS=60000 RATE=4000 SLOW=1500 BATCH=400 ROUNDS=3 KINDS="alone velun rsyslog" by default;
#        CPUS (e.g. "4-7") runs every process of the run on those cores (taskset).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
velun="$build/src/program/velun"
host_tool="$build/tools/velun-host/velun-host"
python=/usr/bin/python3
helper="$root/bench/eventlog/pace_lines.py"
slow_peer="$root/tests/e2e/peers/line_collector.py"
records="${RECORDS:-60000}"
rate="${RATE:-4000}"
slow_rate="${SLOW:-1500}"
batch="${BATCH:-400}"
rounds="${ROUNDS:-3}"
kinds="${KINDS:-alone velun rsyslog}"
baseline="${BASELINE:-}"
[ -z "$baseline" ] || kinds="velun0 $kinds"
if [ -n "${CPUS:-}" ]; then
  exec taskset -c "$CPUS" env -u CPUS "$0" "$@"
fi
for program in "$velun" "$host_tool"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target velun velun-host)" >&2; exit 1; }
done
[ -x /usr/sbin/rsyslogd ] || { echo "rsyslog is missing (scripts/setup installs it)" >&2; exit 1; }

work="$(mktemp -d)"
# Only its helpers (free_port, median) are used here.
# shellcheck source=../delivery/receiver_peers.sh
. "$root/bench/delivery/receiver_peers.sh"
# shellcheck source=reading_position.sh
. "$root/bench/eventlog/reading_position.sh"
agent_pid=
fast_pid=
slow_pid=
writer_pid=
rsyslog_pid=
cleanup() {
  local pid
  for pid in "$agent_pid" "$fast_pid" "$slow_pid" "$writer_pid" "$rsyslog_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

local_key='HKLM\SOFTWARE\Kovarent\AuditService'
objective=$'0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0'

# shellcheck source=bench/eventlog/bench_steps.sh
source "$root/bench/eventlog/bench_steps.sh"

start_fast() {
  rm -f "$work/fast.port" "$work/fast.lines" "$work/fast.lines.end"
  "$python" "$helper" collect "$work/fast.port" "$records" "$work/fast.lines" 15 2> "$work/fast.err" &
  fast_pid=$!
  wait_for_file "$work/fast.port" 10
}

start_slow() {
  rm -f "$work/slow.port" "$work/slow.lines"
  "$python" "$slow_peer" --port-file "$work/slow.port" --out "$work/slow.lines" --lines "$slow_rate" --rcvbuf -1 \
    2> "$work/slow.err" &
  slow_pid=$!
  wait_for_file "$work/slow.port" 10
}

stop_slow() {
  kill "$slow_pid" 2>/dev/null || true
  wait "$slow_pid" 2>/dev/null || true
  slow_pid=
}

# The records a collector's file holds, each once.
records_in() { "$python" "$helper" count "$1" "$records" | awk '{ print $1 - $3 }'; }

# Sets collected to "<fast got> <late ms>": the fast collector's records and how long after the
# end file's time its last line came.
fast_result() {  # end file
  wait "$fast_pid" || true
  fast_pid=
  local late
  late="$(awk -v a="$(cat "$1")" -v b="$(cat "$work/fast.lines.end")" 'BEGIN { printf "%.0f", (b - a) * 1000 }')"
  collected="$(records_in "$work/fast.lines") $late"
}

# The slow collector's records once it has read what its socket held (its count has not moved
# for two seconds), 0 without one.
slow_result() {
  [ -n "$slow_pid" ] || { echo 0; return; }
  local count=-1 now quiet=0
  while [ "$quiet" -lt 4 ]; do
    sleep 0.5
    now="$(wc -l < "$work/slow.lines")"
    if [ "$now" = "$count" ]; then quiet=$((quiet + 1)); else quiet=0; count="$now"; fi
  done
  stop_slow
  records_in "$work/slow.lines"
}

# The events the disk cache kept at the agent's stop (two lines of each file are its header).
cached_events() {
  local file total=0
  for file in "$VELUN_HOST_ROOT/drive_c/Program Files/Velun"/*.cache; do
    [ -f "$file" ] && total=$((total + $(wc -l < "$file") - 2))
  done
  echo "$total"
}

# One agent run; sets result to "<fast got> <late ms> <slow got> <said missed> <overwritten>
# <kept in the disk cache>". The agent stops once the fast collector is done; the slow one then
# reads what its socket still holds, and the disk cache keeps what its queue held.
run_agent() {  # kind
  local program="$velun"
  [ "$1" = velun0 ] && program="$baseline"
  rm -rf "$work/host" "$work/slow.port"
  cp -a "$work/template" "$work/host"
  export VELUN_HOST_ROOT="$work/host"
  start_fast
  local values=("$local_key\\Network" Destination1Port dword "$(cat "$work/fast.port")")
  if [ "$1" != alone ]; then
    start_slow
    values+=("$local_key\\Network" Destination2Host sz 127.0.0.1 "$local_key\\Network" Destination2Port dword
      "$(cat "$work/slow.port")" "$local_key\\Network" Destination2SocketType dword 1)
  fi
  "$host_tool" reg set-values "${values[@]}" > /dev/null
  "$program" -c > "$work/agent.log" 2>&1 &
  agent_pid=$!
  wait_for_text "$work/agent.log" "Service started" 60
  rm -f "$work/writer.end"
  "$python" "$helper" write "$host_tool" "$work/template.xml" "$records" "$rate" "$batch" "$work/writer.end"
  fast_result "$work/writer.end"
  stop_agent
  local slow
  slow="$(slow_result)"
  slow_pid=
  [ "$1" = velun ] && [ ! -f "$work/lines" ] && cp "$work/fast.lines" "$work/lines"
  local said overwritten
  said="$({ grep -F "127.0.0.1:$(cat "$work/slow.port" 2>/dev/null || echo none):" "$work/agent.log" || true; } |
    sed -n 's/.* missed \([0-9]*\) event.*/\1/p' | awk '{ n += $1 } END { print n + 0 }')"
  overwritten="$(grep -c "were overwritten before they were read" "$work/agent.log" || true)"
  result="$collected $slow $said $overwritten $(cached_events)"
}

# rsyslog relaying the lines the agent delivered to the same two collectors.
run_rsyslog() {
  start_fast
  start_slow
  local port
  port="$(free_port)"
  mkdir -p "$work/rsyslog-state"
  cat > "$work/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog-state" maxMessageSize="64k")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$port")
template(name="asReceived" type="string" string="%rawmsg%\n")
action(type="omfwd" target="127.0.0.1" port="$(cat "$work/fast.port")" protocol="tcp" template="asReceived"
       queue.type="LinkedList" queue.size="320" queue.timeoutEnqueue="0")
action(type="omfwd" target="127.0.0.1" port="$(cat "$work/slow.port")" protocol="tcp" template="asReceived"
       queue.type="LinkedList" queue.size="320" queue.timeoutEnqueue="0")
CONF
  /usr/sbin/rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" 2> "$work/rsyslog.err" &
  rsyslog_pid=$!
  for _ in $(seq 1 100); do
    "$python" -c "import socket; socket.create_connection(('127.0.0.1',$port)).close()" 2>/dev/null && break
    sleep 0.05
  done
  rm -f "$work/feed.end"
  "$python" "$helper" feed "$port" "$work/lines" "$rate" "$batch" "$work/feed.end"
  fast_result "$work/feed.end"
  local slow
  slow="$(slow_result)"
  slow_pid=
  kill "$rsyslog_pid" 2>/dev/null || true
  wait "$rsyslog_pid" 2>/dev/null || true
  rsyslog_pid=
  result="$collected $slow - - -"
}

prepare_host
printf 'records: %s Security 4624 written at %s a second in runs of %s; the slow collector reads %s lines a second\n' \
  "$records" "$rate" "$batch" "$slow_rate"
for kind in $kinds; do : > "$work/$kind.results"; done
for round in $(seq 1 "$rounds"); do
  for kind in $kinds; do
    if [ "$kind" = rsyslog ] && [ ! -f "$work/lines" ]; then
      echo "round $round rsyslog: no lines yet (the kind velun runs first and delivers them)"
      continue
    fi
    case "$kind" in
      rsyslog) run_rsyslog ;;
      *) run_agent "$kind" ;;
    esac
    read -r fast late slow said overwritten cached <<< "$result"
    line="round $round $kind: fast collector $fast of $records, its last $late ms after the last record"
    [ "$kind" = alone ] || line+="; slow collector $slow"
    [ "$said" = - ] || [ "$kind" = alone ] ||
      line+=", the WARNINGs say it missed $said, the disk cache kept $cached (together $((slow + said + cached)))"
    [ "$overwritten" = - ] || line+="; overwritten warnings: $overwritten"
    echo "$line"
    echo "$result" >> "$work/$kind.results"
  done
done

printf '\nmedians over %s round(s):\n' "$rounds"
for kind in $kinds; do
  [ -s "$work/$kind.results" ] || continue
  fast="$(cut -d' ' -f1 "$work/$kind.results" | median)"
  late="$(cut -d' ' -f2 "$work/$kind.results" | median)"
  slow="$(cut -d' ' -f3 "$work/$kind.results" | median)"
  printf '  %-8s fast %s of %s, last line %s ms after the last record; slow %s\n' "$kind" "$fast" "$records" "$late" "$slow"
  printf -v "fast_$kind" '%s' "$fast"
  printf -v "late_$kind" '%s' "$late"
  printf -v "slow_$kind" '%s' "$slow"
done
road="event-log records -> a fast and a slow collector ($records at $rate/s, slow $slow_rate lines/s)"
cell() {  # kind
  local fast="fast_$1" late="late_$1" slow="slow_$1"
  printf 'fast %s of %s, %s ms after the last; slow %s' "${!fast:-?}" "$records" "${!late:-?}" "${!slow:-?}"
}
[[ " $kinds " == *" velun "* ]] && echo "road-table|$road|defaults|$(cell velun)"
[[ " $kinds " == *" rsyslog "* ]] && echo "road-table|$road|peers|rsyslog, a queue of 320 per action: $(cell rsyslog)"
exit 0
