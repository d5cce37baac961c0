#!/usr/bin/env bash
# Tailing throughput: lines of 200 bytes appended to 10 files, followed and relayed over TCP to a
# counting receiver on 127.0.0.1, first by the log module, then by rsyslog's imfile in the same
# run. Prints both rates and their ratio, and the rate of the log module alone up to its
# hand-over to the service (no queue, no destination), which tells the module's own cost from
# that of the delivery. Not part of CI.
#
# Usage: bench/logaudit/tail_bench.sh [build directory with the benchmarks, default build/release]
#        LINES_PER_FILE=100000 by default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bench/logaudit/logaudit_tail_bench"
python=/usr/bin/python3
files=10
per_file="${LINES_PER_FILE:-100000}"
total=$((files * per_file))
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

run_velun() {
  local dir="$work/velun" port
  mkdir -p "$dir"
  for i in $(seq 0 $((files - 1))); do : > "$dir/f$i.log"; done
  port="$(free_port)"
  "$python" "$root/bench/logaudit/line_counter.py" "$port" "$total" "$work/velun.start" "$work/velun.result" &
  counter_pid=$!
  wait_listening "$work/velun.result"
  mkfifo "$work/agent.in"
  "$bench" "Z:${dir//\//\\}" "$port" < "$work/agent.in" > "$work/agent.out" 2> "$work/agent.err" &
  agent_pid=$!
  exec 3> "$work/agent.in"
  for _ in $(seq 1 100); do grep -q ready "$work/agent.out" 2>/dev/null && break; sleep 0.1; done
  touch "$work/velun.start"
  write_lines "$dir"
  wait_result "$work/velun.result"
  exec 3>&-
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  wait "$counter_pid" 2>/dev/null || true
  counter_pid=
}

run_module_alone() {
  local dir="$work/alone"
  mkdir -p "$dir"
  for i in $(seq 1 $files); do : > "$dir/f$((i - 1)).log"; done
  "$bench" "Z:${dir//\//\\}" count "$total" "$work/alone.start" "$work/alone.result" > "$work/alone.out" 2> /dev/null &
  agent_pid=$!
  for _ in $(seq 1 100); do grep -q ready "$work/alone.out" 2>/dev/null && break; sleep 0.1; done
  touch "$work/alone.start"
  write_lines "$dir"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  [ -f "$work/alone.result" ] || echo "0 0" > "$work/alone.result"
}

run_rsyslog() {
  local dir="$work/rsyslog" port
  mkdir -p "$dir" "$work/rsyslog-state"
  for i in $(seq 0 $((files - 1))); do : > "$dir/f$i.log"; done
  port="$(free_port)"
  cat > "$work/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog-state")
module(load="imfile" mode="inotify")
input(type="imfile" file="$dir/*.log" tag="bench" severity="info" facility="local0")
action(type="omfwd" target="127.0.0.1" port="$port" protocol="tcp" template="RSYSLOG_ForwardFormat")
CONF
  "$python" "$root/bench/logaudit/line_counter.py" "$port" "$total" "$work/rsyslog.start" "$work/rsyslog.result" &
  counter_pid=$!
  wait_listening "$work/rsyslog.result"
  /usr/sbin/rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" &
  rsyslog_pid=$!
  sleep 1
  touch "$work/rsyslog.start"
  write_lines "$dir"
  wait_result "$work/rsyslog.result"
  kill "$rsyslog_pid" 2>/dev/null || true
  wait "$rsyslog_pid" 2>/dev/null || true
  rsyslog_pid=
  wait "$counter_pid" 2>/dev/null || true
  counter_pid=
}

run_velun
read -r velun_lines velun_seconds < "$work/velun.result"
run_rsyslog
read -r rsyslog_lines rsyslog_seconds < "$work/rsyslog.result"
velun_rate="$(rate "$velun_lines" "$velun_seconds")"
rsyslog_rate="$(rate "$rsyslog_lines" "$rsyslog_seconds")"
run_module_alone
read -r alone_lines alone_seconds < "$work/alone.result"
echo "log module: $velun_lines of $total lines in $velun_seconds s: $velun_rate lines/s"
echo "rsyslog imfile: $rsyslog_lines of $total lines in $rsyslog_seconds s: $rsyslog_rate lines/s"
awk -v a="$velun_rate" -v b="$rsyslog_rate" 'BEGIN { if (b > 0) printf "ratio log module / rsyslog: %.2f\n", a / b }'
echo "log module alone, up to its hand-over: $alone_lines of $total lines in $alone_seconds s: $(rate "$alone_lines" "$alone_seconds") lines/s"
