#!/usr/bin/env bash
# Tailing throughput of the agent program as a user runs it, beside rsyslog in the same run.
#
# Each round, one after the other and each on a fresh file:
#   - `velun -c` on a fresh host root (VELUN_HOST_ROOT), its settings written into the registry
#     with velun-host: one TCP destination on 127.0.0.1, one log watch directive following
#     C:\Logs\Bench\*.log, no heartbeats; once on the defaults and once with the largest queue the
#     settings allow (Network\CacheSizeM 1024);
#   - rsyslog's imfile following the same kind of file and forwarding it over TCP.
# A writer appends LINES numbered lines of 200 bytes to the followed file as fast as it can; a
# counting receiver (line_counter.py) takes the lines, and the rate is the lines over the time
# from the writer's start to the last line received. The receiver also checks that every line
# arrived once and in order. CPU per line is the user and system time the follower used from
# the writer's start on (not its own start-up) divided by the lines. The medians of the rounds
# close the output, with the ratios taken within each round. Not part of CI.
#
# Usage: bench/logaudit/tail_bench.sh [build directory, default build/release]
#        LINES=200000 ROUNDS=3 by default; QUEUES="default largest" (either or both);
#        CPUS (e.g. "4-7") runs every process of the run on those cores (taskset);
#        LIMIT=120 seconds that one run may take before it counts what arrived.
# The last lines are the summary, one per follower, for scripts that combine benches:
#   tail <follower> <lines/s> <us CPU/line> <repeated> <missing> <out of order>
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
velun="$build/src/program/velun"
host_tool="$build/tools/velun-host/velun-host"
python=/usr/bin/python3
lines="${LINES:-200000}"
rounds="${ROUNDS:-3}"
queues="${QUEUES:-default largest}"
limit="${LIMIT:-120}"
if [ -n "${CPUS:-}" ]; then
  exec taskset -c "$CPUS" env -u CPUS "$0" "$@"
fi
[ -x "$velun" ] && [ -x "$host_tool" ] || { echo "build velun and velun-host in $build first" >&2; exit 1; }
[ -x /usr/sbin/rsyslogd ] || { echo "rsyslog is missing (scripts/setup installs it)" >&2; exit 1; }

work="$(mktemp -d)"
agent_pid=
rsyslog_pid=
counter_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$rsyslog_pid" ] && kill "$rsyslog_pid" 2>/dev/null || true
  [ -n "$counter_pid" ] && kill "$counter_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Appends the numbered lines of 200 bytes (199 and a line feed) to the file, 1000 at a time.
write_lines() {
  "$python" - "$1" "$lines" <<'PY'
import sys
path, total = sys.argv[1], int(sys.argv[2])
block = 1000
with open(path, "ab", buffering=0) as handle:
    for start in range(0, total, block):
        handle.write(b"".join((b"bench seq %09d " % n).ljust(199, b"x") + b"\n"
                              for n in range(start, min(start + block, total))))
PY
}

# Starts the counting receiver for one run; sets counter_pid and port.
start_counter() {
  port="$(free_port)"
  "$python" "$root/bench/logaudit/line_counter.py" "$port" "$lines" "$1.start" "$1.result" "$limit" &
  counter_pid=$!
  for _ in $(seq 1 200); do
    [ -f "$1.result.listening" ] && return
    sleep 0.05
  done
}

# Waits for the receiver's result: sets counted to "<lines> <seconds> <repeated> <missing> <out of order>".
finish_counter() {
  wait "$counter_pid" 2>/dev/null || true
  counter_pid=
  if [ -f "$1.result" ]; then counted="$(cat "$1.result")"; else counted="0 0 0 $lines 0"; fi
}

# The user and system time a running process has used so far, in seconds.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / tick }' "/proc/$1/stat"
}

# The writer's run against a started follower (pid $1) and its receiver ($2): sets result to the
# receiver's result and the CPU seconds the follower used meanwhile.
measure() {
  local before; before="$(cpu_seconds "$1")"
  touch "$2.start"
  write_lines "$3"
  finish_counter "$2"
  result="$counted $(awk -v a="$(cpu_seconds "$1")" -v b="$before" 'BEGIN { printf "%.3f", a - b }')"
}

# One run of the agent program with the queue named: sets result as measure does.
run_velun() {
  local queue="$1" run="$dir_round/velun-$1" key='HKLM\SOFTWARE\Kovarent\AuditService'
  mkdir -p "$run"
  start_counter "$run/counter"
  export VELUN_HOST_ROOT="$run/host"
  mkdir -p -m 700 "$VELUN_HOST_ROOT/drive_c/Logs/Bench" "$VELUN_HOST_ROOT/drive_c/VelunCache"
  : > "$VELUN_HOST_ROOT/drive_c/Logs/Bench/app.log"
  local values=(
    "$key\\Network" Destination1Host sz 127.0.0.1
    "$key\\Network" Destination1Port dword "$port"
    "$key\\Network" Destination1SocketType dword 1
    "$key\\Config" CachePath sz 'C:\VelunCache'
    "$key\\Config" HeartBeat dword 0
    "$key\\Remote" WebPort dword "$(free_port)"
    "$key\\Log" Log1 sz 'logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"dirfilter="C:\Logs\Bench"filefilter="*.log"features=0state=1uuid=bench'
  )
  [ "$queue" = largest ] && values+=("$key\\Network" CacheSizeM dword 1024)
  "$host_tool" reg set-values "${values[@]}" > /dev/null
  "$velun" -c > "$run/agent.log" 2>&1 &
  agent_pid=$!
  for _ in $(seq 1 600); do
    grep -q "One or more destinations have become available" "$run/agent.log" 2>/dev/null && break
    sleep 0.05
  done
  # The module's first walk of the folder has run by now; let the start settle.
  sleep 1
  measure "$agent_pid" "$run/counter" "$VELUN_HOST_ROOT/drive_c/Logs/Bench/app.log"
  kill -TERM "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  unset VELUN_HOST_ROOT
}

# One run of rsyslog: sets result as run_velun does.
run_rsyslog() {
  local run="$dir_round/rsyslog"
  mkdir -p "$run/state"
  : > "$run/app.log"
  start_counter "$run/counter"
  cat > "$run/rsyslog.conf" <<CONF
global(workDirectory="$run/state")
module(load="imfile" mode="inotify")
input(type="imfile" file="$run/*.log" tag="bench" severity="info" facility="local0")
action(type="omfwd" target="127.0.0.1" port="$port" protocol="tcp" template="RSYSLOG_ForwardFormat")
CONF
  /usr/sbin/rsyslogd -n -f "$run/rsyslog.conf" -i "$run/rsyslog.pid" > "$run/rsyslog.out" 2>&1 &
  rsyslog_pid=$!
  sleep 1
  measure "$rsyslog_pid" "$run/counter" "$run/app.log"
  kill "$rsyslog_pid" 2>/dev/null || true
  wait "$rsyslog_pid" 2>/dev/null || true
  rsyslog_pid=
}

rate() { awk -v l="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", l / s; else print 0 }'; }
per_line() { awk -v c="$1" -v l="$2" 'BEGIN { if (l > 0) printf "%.2f", c * 1e6 / l; else print 0 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Reports one run and files it under its follower: rate, CPU per line, repeated, missing, out of order.
report() {
  local name="$1" got seconds repeated missing unordered cpu
  read -r got seconds repeated missing unordered cpu <<< "$2"
  local r; r="$(rate "$got" "$seconds")"
  local c; c="$(per_line "$cpu" "$got")"
  local cut=""
  [ "$got" -lt "$lines" ] && cut=" (cut off after ${limit} s: the missing lines were not yet read)"
  printf "  %-22s %7d of %d lines in %8.3f s: %7d lines/s, %6.2f us CPU/line; repeated %d, missing %d, out of order %d%s\n" \
    "$name" "$got" "$lines" "$seconds" "$r" "$c" "$repeated" "$missing" "$unordered" "$cut"
  echo "$r $c $repeated $missing $unordered" >> "$work/$name.runs"
  eval "rate_$3=$r"
}

echo "tailing: $lines lines of 200 bytes, one file, one TCP receiver; $rounds rounds"
for round in $(seq 1 "$rounds"); do
  dir_round="$work/round$round"
  mkdir -p "$dir_round"
  echo "round $round:"
  for queue in $queues; do
    run_velun "$queue"
    report "velun-$queue" "$result" "$queue"
  done
  run_rsyslog
  report "rsyslog-imfile" "$result" rsyslog
  for queue in $queues; do
    eval "r=\$rate_$queue"
    ratio="$(awk -v a="$r" -v b="$rate_rsyslog" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }')"
    echo "  ratio velun-$queue / rsyslog-imfile: $ratio"
    echo "$ratio" >> "$work/ratio-$queue"
  done
done

echo "medians of $rounds rounds:"
for name in $(for q in $queues; do echo "velun-$q"; done) rsyslog-imfile; do
  column() { awk -v c="$1" '{ print $c }' "$work/$name.runs" | median; }
  printf "  %-22s %7s lines/s, %6s us CPU/line\n" "$name" "$(column 1)" "$(column 2)"
done
for queue in $queues; do echo "  ratio velun-$queue / rsyslog-imfile: $(median < "$work/ratio-$queue")"; done
for name in $(for q in $queues; do echo "velun-$q"; done) rsyslog-imfile; do
  sum() { awk -v c="$1" '{ s += $c } END { print s + 0 }' "$work/$name.runs"; }
  column() { awk -v c="$1" '{ print $c }' "$work/$name.runs" | median; }
  echo "tail $name $(column 1) $(column 2) $(sum 3) $(sum 4) $(sum 5)"
done
