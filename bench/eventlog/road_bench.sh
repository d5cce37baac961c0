#!/usr/bin/env bash
# The agent's main road over the simulated host, in one run on the same cores, round after round:
#   - agent: Security 4624 records written with the simulated host, read by the event-channel
#     reader, matched, made into events and delivered as syslog lines over TCP (positions saved
#     after delivery as the agent saves them);
#   - rsyslog: the same rendered lines relayed TCP to TCP (imtcp to omfwd, the line as received).
# Both go to delivery_bench's counting receiver on 127.0.0.1 (receiver_peers.sh), which times the
# first byte to the last line. Prints each rate, the medians over the rounds and their ratio. Not part of CI.
#
# Usage: bench/eventlog/road_bench.sh [build directory with the benchmarks, default build/bench]
#        RECORDS=100000 ROUNDS=3 by default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/bench}"
road="$build/bench/eventlog/road_bench"
receiver="$build/bench/delivery/delivery_bench"
records="${RECORDS:-100000}"
rounds="${ROUNDS:-3}"
for program in "$road" "$receiver"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target road_bench delivery_bench)" >&2; exit 1; }
done
[ -x /usr/sbin/rsyslogd ] || { echo "rsyslog is missing (scripts/setup installs it)" >&2; exit 1; }

work="$(mktemp -d)"
lines="$records"
# shellcheck source=../delivery/receiver_peers.sh
. "$root/bench/delivery/receiver_peers.sh"
cleanup() {
  receiver_peers_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh simulated host for each run: the records of one run are not read by the next.
fresh_host() {
  rm -rf "$work/host"
  export VELUN_HOST_ROOT="$work/host"
}

run_agent() {
  fresh_host
  start_receiver
  # A failed round ends its peers here: this runs in a subshell, whose peers the exit trap does not know.
  "$road" agent "$records" "$receiver_port" > "$work/agent.out" 2> "$work/agent.err" || {
    cat "$work/agent.err" >&2
    receiver_peers_cleanup
    return 1
  }
  echo "$(receiver_rate) $(awk '/^cpu_us_per_event/ { printf "%.2f", $2 }' "$work/agent.out")"
}

run_rsyslog() {
  start_receiver
  start_rsyslog_relay
  "$road" send "$work/lines" "$rsyslog_port" || { receiver_peers_cleanup; return 1; }
  local result
  result="$(receiver_rate)"
  echo "$result $(stop_rsyslog_relay)"
}

# The lines rsyslog relays: the agent's own rendering of the same records.
fresh_host
"$road" lines "$records" "$work/lines" > "$work/lines.out" 2> "$work/lines.err" || { cat "$work/lines.err" >&2; exit 1; }
printf 'records: %s, rendered syslog lines of %s bytes on average\n' "$records" \
  "$(awk '{ n += length($0) + 1 } END { printf "%.0f", n / NR }' "$work/lines")"
printf 'the reader and the rendering alone (no queue, no destination): %s records/s, %s us CPU per record\n' \
  "$(awk '/^reader_rate/ { printf "%.0f", $2 }' "$work/lines.out")" \
  "$(awk '/^reader_cpu_us_per_record/ { printf "%.2f", $2 }' "$work/lines.out")"

: > "$work/agent.rates"
: > "$work/rsyslog.rates"
for round in $(seq 1 "$rounds"); do
  for kind in agent rsyslog; do
    result="$(run_"$kind")"
    read -r rate got cpu <<< "$result"
    echo "round $round $kind: $got of $records lines, $rate lines/s, ${cpu} us CPU per record"
    echo "$rate $cpu" >> "$work/$kind.rates"
  done
done

agent_rate="$(cut -d' ' -f1 "$work/agent.rates" | median)"
rsyslog_rate="$(cut -d' ' -f1 "$work/rsyslog.rates" | median)"
printf '\nmedians over %s round(s):\n' "$rounds"
printf '  agent    %8s records/s  %6s us CPU per record\n' "$agent_rate" "$(cut -d' ' -f2 "$work/agent.rates" | median)"
printf '  rsyslog  %8s lines/s    %6s us CPU per line\n' "$rsyslog_rate" "$(cut -d' ' -f2 "$work/rsyslog.rates" | median)"
awk -v a="$agent_rate" -v r="$rsyslog_rate" 'BEGIN { if (r > 0) printf "ratio agent / rsyslog: %.3f\n", a / r }'
