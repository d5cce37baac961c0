#!/usr/bin/env bash
# Tailing throughput: lines of 200 bytes appended to 10 files, followed and relayed over TCP to a
# counting receiver on 127.0.0.1, first by the log module, then by rsyslog's imfile in the same
# run. Prints both rates and their ratio, and the rate of the log module alone up to its
# hand-over to the service (no queue, no destination), which tells the module's own cost from
# that of the delivery. Each follower's CPU per line is its process's user and system time over
# the run divided by the lines. Round after round; the medians close the output. Not part of CI.
#
# Usage: bench/logaudit/tail_bench.sh [build directory with the benchmarks, default build/release]
#        LINES_PER_FILE=100000 ROUNDS=3 by default; CPUS (e.g. "4-7") runs every process of the
#        run on those cores (taskset); PERF_DATA=<file> records the log module's relaying run of
#        the first round with perf (call graphs by frame pointer).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bench/logaudit/logaudit_tail_bench"
python=/usr/bin/python3
files=10
per_file="${LINES_PER_FILE:-100000}"
rounds="${ROUNDS:-3}"
total=$((files * per_file))
if [ -n "${CPUS:-}" ]; then
  exec taskset -c "$CPUS" env -u CPUS "$0" "$@"
fi
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target logaudit_tail_bench)" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "${rsyslog_pid:-}" ] && kill "$rsyslog_pid" 2>/dev/null || true
  [ -n "${counter_pid:-}" ] && kill "$counter_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Appends per_file lines of 200 bytes (199 and a line feed) to each file, round robin in blocks.
write_lines() {
  "$python" - "$1" "$files" "$per_file" <<'PY'
import sys
directory, files, per_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = 1000
handles = [open("%s/f%d.log" % (directory, i), "ab", buffering=0) for i in range(files)]
for start in range(0, per_file, block):
    for i, handle in enumerate(handles):
        chunk = b"".join((b"file %d seq %09d " % (i, n)).ljust(199, b"x") + b"\n"
                         for n in range(start, min(start + block, per_file)))
        handle.write(chunk)
PY
}

# Waits until the counter accepts connections.
wait_listening() {
  for _ in $(seq 1 100); do
    [ -f "$1.listening" ] && return
    sleep 0.05
  done
}

# Waits for the counter's result file ("<lines> <seconds>"); a run that never ends counts 0.
wait_result() {
  for _ in $(seq 1 6000); do
    [ -f "$1" ] && return
    sleep 0.1
  done
  echo "0 0" > "$1"
}

rate() { awk -v l="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", l / s; else print 0 }'; }

# The user and system time a running process has used so far, in seconds.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / tick }' "/proc/$1/stat"
}

# Microseconds of CPU per line.
cpu_per_line() { awk -v c="$1" -v l="$2" 'BEGIN { if (l > 0) printf "%.2f", c * 1e6 / l; else print 0 }'; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_velun() {
  local dir="$dir_round/velun" port perf_pid=
  mkdir -p "$dir"
  for i in $(seq 0 $((files - 1))); do : > "$dir/f$i.log"; done
  port="$(free_port)"
  "$python" "$root/bench/logaudit/line_counter.py" "$port" "$total" "$dir_round/velun.start" "$dir_round/velun.result" &
  counter_pid=$!
  wait_listening "$dir_round/velun.result"
  mkfifo "$dir_round/agent.in"
  "$bench" "Z:${dir//\//\\}" "$port" < "$dir_round/agent.in" > "$dir_round/agent.out" 2> "$dir_round/agent.err" &
  agent_pid=$!
  exec 3> "$dir_round/agent.in"
  for _ in $(seq 1 100); do grep -q ready "$dir_round/agent.out" 2>/dev/null && break; sleep 0.1; done
  if [ -n "${PERF_DATA:-}" ] && [ "$round" = 1 ]; then
    perf record -q -g -p "$agent_pid" -o "$PERF_DATA" 2> "$dir_round/perf.err" &
    perf_pid=$!
    sleep 0.5
  fi
  touch "$dir_round/velun.start"
  write_lines "$dir"
  wait_result "$dir_round/velun.result"
  velun_cpu="$(cpu_seconds "$agent_pid")"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
  fi
  exec 3>&-
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  wait "$counter_pid" 2>/dev/null || true
  counter_pid=
}

run_module_alone() {
  local dir="$dir_round/alone"
  mkdir -p "$dir"
  for i in $(seq 1 $files); do : > "$dir/f$((i - 1)).log"; done
  "$bench" "Z:${dir//\//\\}" count "$total" "$dir_round/alone.start" "$dir_round/alone.result" > "$dir_round/alone.out" 2> /dev/null &
  agent_pid=$!
  for _ in $(seq 1 100); do grep -q ready "$dir_round/alone.out" 2>/dev/null && break; sleep 0.1; done
  touch "$dir_round/alone.start"
  write_lines "$dir"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  [ -f "$dir_round/alone.result" ] || echo "0 0" > "$dir_round/alone.result"
}

run_rsyslog() {
  local dir="$dir_round/rsyslog" port
  mkdir -p "$dir" "$dir_round/rsyslog-state"
  for i in $(seq 0 $((files - 1))); do : > "$dir/f$i.log"; done
  port="$(free_port)"
  cat > "$dir_round/rsyslog.conf" <<CONF
global(workDirectory="$dir_round/rsyslog-state")
module(load="imfile" mode="inotify")
input(type="imfile" file="$dir/*.log" tag="bench" severity="info" facility="local0")
action(type="omfwd" target="127.0.0.1" port="$port" protocol="tcp" template="RSYSLOG_ForwardFormat")
CONF
  "$python" "$root/bench/logaudit/line_counter.py" "$port" "$total" "$dir_round/rsyslog.start" "$dir_round/rsyslog.result" &
  counter_pid=$!
  wait_listening "$dir_round/rsyslog.result"
  /usr/sbin/rsyslogd -n -f "$dir_round/rsyslog.conf" -i "$dir_round/rsyslog.pid" &
  rsyslog_pid=$!
  sleep 1
  touch "$dir_round/rsyslog.start"
  write_lines "$dir"
  wait_result "$dir_round/rsyslog.result"
  rsyslog_cpu="$(cpu_seconds "$rsyslog_pid")"
  kill "$rsyslog_pid" 2>/dev/null || true
  wait "$rsyslog_pid" 2>/dev/null || true
  rsyslog_pid=
  wait "$counter_pid" 2>/dev/null || true
  counter_pid=
}

summary="$work/summary"
for round in $(seq 1 "$rounds"); do
  dir_round="$work/round$round"
  mkdir -p "$dir_round"
  run_velun
  read -r velun_lines velun_seconds < "$dir_round/velun.result"
  run_rsyslog
  read -r rsyslog_lines rsyslog_seconds < "$dir_round/rsyslog.result"
  run_module_alone
  read -r alone_lines alone_seconds < "$dir_round/alone.result"
  velun_rate="$(rate "$velun_lines" "$velun_seconds")"
  rsyslog_rate="$(rate "$rsyslog_lines" "$rsyslog_seconds")"
  ratio="$(awk -v a="$velun_rate" -v b="$rsyslog_rate" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }')"
  velun_us="$(cpu_per_line "$velun_cpu" "$velun_lines")"
  rsyslog_us="$(cpu_per_line "$rsyslog_cpu" "$rsyslog_lines")"
  alone_rate="$(rate "$alone_lines" "$alone_seconds")"
  echo "round $round:"
  echo "  log module: $velun_lines of $total lines in $velun_seconds s: $velun_rate lines/s, $velun_us us CPU/line"
  echo "  rsyslog imfile: $rsyslog_lines of $total lines in $rsyslog_seconds s: $rsyslog_rate lines/s, $rsyslog_us us CPU/line"
  echo "  ratio log module / rsyslog: $ratio"
  echo "  log module alone, up to its hand-over: $alone_lines of $total lines in $alone_seconds s: $alone_rate lines/s"
  echo "$velun_rate $rsyslog_rate $ratio $velun_us $rsyslog_us $alone_rate" >> "$summary"
done
column_median() { awk -v c="$1" '{ print $c }' "$summary" | median; }
echo "medians of $rounds rounds:"
echo "  log module: $(column_median 1) lines/s, $(column_median 4) us CPU/line"
echo "  rsyslog imfile: $(column_median 2) lines/s, $(column_median 5) us CPU/line"
echo "  ratio log module / rsyslog: $(column_median 3)"
echo "  log module alone, up to its hand-over: $(column_median 6) lines/s"
