#!/usr/bin/env bash
# A followed file to a healthy collector beside a slow one, as a user runs it, this build beside
# an earlier one (BASELINE) in the same rounds:
#   - `velun -c` on a fresh host root, following C:\Logs\Bench\*.log, two TCP destinations: 1 a
#     counting collector (bench/eventlog/pace_lines.py collect), 2 a collector that reads at most
#     SLOW lines a second with the kernel's own receive buffer (tests/e2e/peers/line_collector.py);
#     LINES numbered lines of 100 bytes appended at RATE a second, a tenth of a second's lines at
#     a time;
#   - "alone": the same with destination 1 only, how late the healthy collector is when nothing
#     holds the module back.
# Per run: what the healthy collector got and how long after the last line was written its last
# came, or that it had not got them all LIMIT seconds after the last write. Not part of CI.
#
# Usage: bench/logaudit/beside_tail_bench.sh [build directory, default build/release]
#        BASELINE=<the earlier build directory> adds the kind "velun0"; LINES=60000 RATE=2000
#        SLOW=500 ROUNDS=3 LIMIT=60 by default; CPUS (e.g. "4-7") runs every process of the run on
#        those cores (taskset).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
python=/usr/bin/python3
lines="${LINES:-60000}"
rate="${RATE:-2000}"
slow_rate="${SLOW:-500}"
rounds="${ROUNDS:-3}"
limit="${LIMIT:-60}"
baseline="${BASELINE:-}"
kinds="alone velun"
[ -z "$baseline" ] || kinds="alone velun0 velun"
if [ -n "${CPUS:-}" ]; then
  exec taskset -c "$CPUS" env -u CPUS "$0" "$@"
fi
program_of() { [ "$1" = velun0 ] && echo "$baseline/src/program/velun" || echo "$build/src/program/velun"; }
host_tool="$build/tools/velun-host/velun-host"
for kind in $kinds; do
  [ -x "$(program_of "$kind")" ] || { echo "build $(program_of "$kind") first" >&2; exit 1; }
done

work="$(mktemp -d)"
agent_pid=
fast_pid=
slow_pid=
cleanup() {
  local pid
  for pid in "$agent_pid" "$fast_pid" "$slow_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../eventlog/bench_steps.sh
source "$root/bench/eventlog/bench_steps.sh"
# shellcheck source=../delivery/receiver_peers.sh
. "$root/bench/delivery/receiver_peers.sh"

# Appends the numbered lines at the rate, a tenth of a second's lines at a time; the time the
# last append ended goes to the end file.
write_lines() {  # file end file
  "$python" - "$1" "$lines" "$rate" "$2" <<'PY'
import sys, time
path, total, rate, end = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
step = max(1, int(rate / 10))
began = time.monotonic()
with open(path, "ab", buffering=0) as handle:
    for first in range(1, total + 1, step):
        due = began + (first - 1) / rate
        if time.monotonic() < due:
            time.sleep(due - time.monotonic())
        handle.write(b"".join((b"seq %d " % n).ljust(99, b"x") + b"\n" for n in range(first, min(total, first + step - 1) + 1)))
with open(end, "w") as out:
    out.write("%.6f\n" % time.time())
PY
}

# One run; sets result to "<healthy got> <ms after the last write, or - when it lacked some>".
run() {  # kind round
  local key='HKLM\SOFTWARE\Kovarent\AuditService' dir="$work/$1-$2"
  mkdir -p "$dir"
  export VELUN_HOST_ROOT="$dir/host"
  mkdir -p -m 700 "$VELUN_HOST_ROOT/drive_c/Logs/Bench" "$VELUN_HOST_ROOT/drive_c/VelunCache"
  : > "$VELUN_HOST_ROOT/drive_c/Logs/Bench/app.log"
  "$python" "$root/bench/eventlog/pace_lines.py" collect "$dir/fast.port" "$lines" "$dir/fast.lines" "$limit" \
    2> "$dir/fast.err" &
  fast_pid=$!
  wait_for_file "$dir/fast.port" 10
  local values=(
    "$key\\Network" Destination1Host sz 127.0.0.1
    "$key\\Network" Destination1Port dword "$(tr -d '\n' < "$dir/fast.port")"
    "$key\\Network" Destination1SocketType dword 1
    "$key\\Config" CachePath sz 'C:\VelunCache'
    "$key\\Config" HeartBeat dword 0
    "$key\\Remote" WebPort dword "$(free_port)"
    "$key\\Log" Log1 sz 'logtype=0logval=""linetype=0lineval="1"watchtype=0watchval="1"dirfilter="C:\Logs\Bench"filefilter="*.log"features=0state=1uuid=bench'
  )
  if [ "$1" != alone ]; then
    "$python" "$root/tests/e2e/peers/line_collector.py" --port-file "$dir/slow.port" --out "$dir/slow.lines" \
      --lines "$slow_rate" --rcvbuf -1 2> "$dir/slow.err" &
    slow_pid=$!
    wait_for_file "$dir/slow.port" 10
    values+=("$key\\Network" Destination2Host sz 127.0.0.1 "$key\\Network" Destination2Port dword "$(cat "$dir/slow.port")"
      "$key\\Network" Destination2SocketType dword 1)
  fi
  "$host_tool" reg set-values "${values[@]}" > /dev/null
  "$(program_of "$1")" -c > "$dir/agent.log" 2>&1 &
  agent_pid=$!
  wait_for_text "$dir/agent.log" "One or more destinations have become available" 60
  sleep 1
  write_lines "$VELUN_HOST_ROOT/drive_c/Logs/Bench/app.log" "$dir/written.end"
  # The collector ends once it has every line, or when none came for LIMIT seconds.
  local waited=0
  while kill -0 "$fast_pid" 2>/dev/null && [ "$waited" -lt $((limit * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill "$fast_pid" 2>/dev/null || true
  wait "$fast_pid" 2>/dev/null || true
  fast_pid=
  stop_agent
  [ -z "$slow_pid" ] || { kill "$slow_pid" 2>/dev/null || true; wait "$slow_pid" 2>/dev/null || true; slow_pid=; }
  unset VELUN_HOST_ROOT
  local got late=-
  got="$(grep -c '^.*seq [0-9]' "$dir/fast.lines" || true)"
  if [ "$got" -ge "$lines" ] && [ -s "$dir/fast.lines.end" ]; then
    late="$(awk -v a="$(cat "$dir/written.end")" -v b="$(cat "$dir/fast.lines.end")" 'BEGIN { printf "%.0f", (b - a) * 1000 }')"
  fi
  result="$got $late"
}

printf 'a followed file: %s lines of 100 bytes at %s a second; the slow collector reads %s lines a second\n' \
  "$lines" "$rate" "$slow_rate"
for kind in $kinds; do : > "$work/$kind.results"; done
for round in $(seq 1 "$rounds"); do
  for kind in $kinds; do
    run "$kind" "$round"
    read -r got late <<< "$result"
    if [ "$late" = - ]; then
      echo "round $round $kind: healthy collector $got of $lines, still lacking some ${limit} s after the last write"
    else
      echo "round $round $kind: healthy collector $got of $lines, its last $late ms after the last write"
    fi
    echo "$result" >> "$work/$kind.results"
  done
done
printf '\nmedians over %s round(s) (- : it lacked lines %s s after the last write):\n' "$rounds" "$limit"
for kind in $kinds; do
  printf '  %-8s healthy %s of %s, its last %s ms after the last write\n' "$kind" \
    "$(cut -d' ' -f1 "$work/$kind.results" | median)" "$lines" \
    "$(if grep -q ' -$' "$work/$kind.results"; then echo "- (in $(grep -c ' -$' "$work/$kind.results") round(s)),"; fi)$(grep -v ' -$' "$work/$kind.results" | cut -d' ' -f2 | median)"
done
