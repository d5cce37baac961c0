#!/usr/bin/env bash
# How late a healthy collector is after its own outage beside a slow one, as a user runs it:
# `velun -c` on a simulated host whose Security log keeps its default size, two TCP destinations
# in the default format: 1 a healthy collector, 2 one that reads at most SLOW lines a second with
# the kernel's own receive buffer (tests/e2e/peers/line_collector.py). RATE numbered logon records
# (4624) a second are written through velun-host for RUN_SECONDS; at LEAVE seconds the healthy
# collector goes away for AWAY seconds (HOW: kill, then started again on its port, which the
# agent connects to again after its delay; or pause). Kinds: "velun" this build, "velun0" the
# BASELINE program (an earlier build), "twin" this build with the slow collector reading as fast
# as the healthy one (the yardstick: what the outage itself costs), all in the same rounds.
# Per run: the records written and what the healthy collector got; of the records written after it
# was back, how many it got and how late: the most it lagged once back and the median lateness.
# Not part of CI.
#
# Usage: bench/eventlog/comeback_bench.sh [build directory, default build/release]
#        RATE=200 SLOW=50 RUN_SECONDS=90 LEAVE=30 AWAY=3 HOW=kill BATCH=200 ROUNDS=1
#        BASELINE=<another velun>; KINDS="twin velun" by default (velun0 added with BASELINE).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
velun="$build/src/program/velun"
host_tool="$build/tools/velun-host/velun-host"
python=/usr/bin/python3
helper="$root/bench/eventlog/comeback_lines.py"
slow_peer="$root/tests/e2e/peers/line_collector.py"
rate="${RATE:-200}"
slow_rate="${SLOW:-50}"
seconds="${RUN_SECONDS:-90}"
leave="${LEAVE:-30}"
away="${AWAY:-3}"
how="${HOW:-kill}"
batch="${BATCH:-200}"
rounds="${ROUNDS:-1}"
kinds="${KINDS:-twin velun}"
baseline="${BASELINE:-}"
[ -z "$baseline" ] || kinds="velun0 $kinds"
for program in "$velun" "$host_tool"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target velun velun-host)" >&2; exit 1; }
done

work="$(mktemp -d)"
# shellcheck source=../delivery/receiver_peers.sh
. "$root/bench/delivery/receiver_peers.sh"
# shellcheck source=reading_position.sh
. "$root/bench/eventlog/reading_position.sh"
# shellcheck source=bench_steps.sh
. "$root/bench/eventlog/bench_steps.sh"
agent_pid=
slow_pid=
helper_pid=
cleanup() {
  local pid
  for pid in "$agent_pid" "$slow_pid" "$helper_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

local_key='HKLM\SOFTWARE\Kovarent\AuditService'
objective=$'0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0'

# One run; sets result to the helper's figures and the slow collector's misses the agent said.
run_kind() {  # kind
  local program="$velun" lines="$slow_rate"
  [ "$1" = velun0 ] && program="$baseline"
  [ "$1" = twin ] && lines=0
  rm -rf "$work/host" "$work/slow.port"
  cp -a "$work/template" "$work/host"
  export VELUN_HOST_ROOT="$work/host"
  "$python" "$slow_peer" --port-file "$work/slow.port" --out "$work/slow.lines" --lines "$lines" --rcvbuf -1 \
    2> "$work/slow.err" &
  slow_pid=$!
  wait_for_file "$work/slow.port" 10
  local port
  port="$(free_port)"
  "$host_tool" reg set-values "$local_key\\Network" Destination1Port dword "$port" \
    "$local_key\\Network" Destination2Host sz 127.0.0.1 "$local_key\\Network" Destination2Port dword \
    "$(cat "$work/slow.port")" "$local_key\\Network" Destination2SocketType dword 1 > /dev/null
  rm -f "$work/start" "$work/start.listening"
  (cd "$root/bench/eventlog" && exec "$python" "$helper" run "$host_tool" "$work/template.xml" "$rate" "$batch" \
    "$seconds" "$port" "$leave" "$away" "$how" "$work/start") > "$work/result" &
  helper_pid=$!
  wait_for_file "$work/start.listening" 10
  "$program" -c > "$work/agent.log" 2>&1 &
  agent_pid=$!
  wait_for_text "$work/agent.log" "Service started" 60
  touch "$work/start"
  wait "$helper_pid"
  helper_pid=
  result="$(cat "$work/result")"
  stop_agent
  kill "$slow_pid" 2>/dev/null || true
  wait "$slow_pid" 2>/dev/null || true
  slow_pid=
}

prepare_host
printf 'Security 4624 at %s a second for %s s; the healthy collector %s at %s s for %s s; the slow one reads %s lines a second\n' \
  "$rate" "$seconds" "$how" "$leave" "$away" "$slow_rate"
for kind in $kinds; do : > "$work/$kind.results"; done
for round in $(seq 1 "$rounds"); do
  for kind in $kinds; do
    run_kind "$kind"
    read -r written got after got_after most median <<< "$result"
    echo "round $round $kind: the healthy collector got $got of $written; of the $after written after it was back $got_after, at most $most ms late once back, $median ms (median)"
    echo "$result" >> "$work/$kind.results"
  done
done
printf '\nmedians over %s round(s):\n' "$rounds"
for kind in $kinds; do
  most="$(cut -d' ' -f5 "$work/$kind.results" | median)"
  median="$(cut -d' ' -f6 "$work/$kind.results" | median)"
  printf '  %-7s at most %s ms late once back, %s ms (median)\n' "$kind" "$most" "$median"
done
