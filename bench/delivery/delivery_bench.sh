#!/usr/bin/env bash
# Delivery speed from queue to socket: lines of 500 bytes over TCP to one counting receiver on
# 127.0.0.1, in one run on the same cores, round after round:
#   - the destination manager with a TCP destination, while a thread queues the events (stream)
#     and from a queue filled before it starts (drain);
#   - a bare loop writing one line per send() with TCP_NODELAY, as the agent does;
#   - rsyslog relaying TCP to TCP (imtcp to omfwd, the line as received), fed by the bare loop;
#   - on request (kind "paced"), the bare loop spending BARE_WORK_NS (300 by default) of busy work
#     per line: what a little work between sends costs a sender of a receiver that sleeps.
# Prints each rate (the receiver's lines per second from the first byte to the last line), the
# medians over the rounds, the ratios to the bare loop and the CPU per event. Not part of CI.
#
# Usage: bench/delivery/delivery_bench.sh [build directory, default build/release]
#        LINES=500000 ROUNDS=3 by default (drain holds at most the queue's 500000); KINDS picks
#        some of "stream drain bare rsyslog premade" (premade: events made before the run, queued
#        by the producer while they are delivered; not run by default); CPUS (e.g. "5-7") runs every process of the run on
#        those cores (taskset), so that the rounds share one set of cores on a busy machine.
#        PRODUCER_CPUS (e.g. "7", outside CPUS) runs the agent's producer thread on those cores
#        alone: the producer stands for the agent's readers, work the bare loop does not do, and
#        the delivery then has the same cores as the bare loop and its receiver.
#        BASELINE=<another delivery_bench> adds "stream0 drain0", the same runs of that program
#        (an earlier build), interleaved with the others' rounds, for before/after figures.
#        RECEIVER=busy: the receiver polls without sleeping. By default it sleeps while nothing
#        has arrived, and a send that finds it asleep pays for waking it, which on a virtual
#        machine costs a sender several microseconds: a sender a little slower than the bare loop
#        finds it asleep more often, so the default receiver magnifies every difference in work
#        per line (compare "paced" with "bare").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bench/delivery/delivery_bench"
lines="${LINES:-500000}"
rounds="${ROUNDS:-3}"
kinds="${KINDS:-stream drain bare rsyslog}"
bare_work_ns="${BARE_WORK_NS:-300}"
receiver_busy=
[ "${RECEIVER:-}" = busy ] && receiver_busy=1
baseline="${BASELINE:-}"
[ -z "$baseline" ] || kinds="stream0 drain0 $kinds"
if [ -n "${PRODUCER_CPUS:-}" ]; then
  export DELIVERY_BENCH_PRODUCER_CPUS="$PRODUCER_CPUS"
fi
if [ -n "${CPUS:-}" ]; then
  exec taskset -c "$CPUS" env -u CPUS "$0" "$@"
fi
[ -x "$bench" ] || { echo "build $bench first (cmake --build $build --target delivery_bench)" >&2; exit 1; }
[ -x /usr/sbin/rsyslogd ] || { echo "rsyslog is missing (scripts/setup installs it)" >&2; exit 1; }

work="$(mktemp -d)"
receiver="$bench"
# shellcheck source=receiver_peers.sh
. "$root/bench/delivery/receiver_peers.sh"
cleanup() {
  receiver_peers_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

cpu_of() { awk '/^cpu_us_per_event/ { printf "%.2f", $2 }' "$1"; }

run_agent() {  # stream|drain [program]
  start_receiver
  "${2:-$bench}" agent "$1" "$lines" "$receiver_port" > "$work/agent.out"
  echo "$(receiver_rate) $(cpu_of "$work/agent.out")"
}

run_bare() {  # [nanoseconds of work per line]
  start_receiver
  "$bench" bare "$lines" "$receiver_port" ${1:+"$1"} > "$work/bare.out"
  echo "$(receiver_rate) $(cpu_of "$work/bare.out")"
}

run_rsyslog() {
  start_receiver
  start_rsyslog_relay
  "$bench" bare "$lines" "$rsyslog_port" > /dev/null
  local result
  result="$(receiver_rate)"
  echo "$result $(stop_rsyslog_relay)"
}

for kind in stream drain bare rsyslog stream0 drain0 premade paced; do echo "0 0" > "$work/$kind"; done
for kind in $kinds; do : > "$work/$kind"; done
for round in $(seq 1 "$rounds"); do
  for kind in $kinds; do
    case "$kind" in
      stream | drain | premade) result="$(run_agent "$kind")" ;;
      stream0 | drain0) result="$(run_agent "${kind%0}" "$baseline")" ;;
      bare) result="$(run_bare)" ;;
      paced) result="$(run_bare "$bare_work_ns")" ;;
      rsyslog) result="$(run_rsyslog)" ;;
    esac
    read -r rate got cpu <<< "$result"
    echo "round $round $kind: $got of $lines lines, $rate lines/s, ${cpu} us CPU per event"
    echo "$rate $cpu" >> "$work/$kind"
  done
done

printf '\nmedians over %s round(s) of %s lines of 500 bytes (cores %s, producer on %s, receiver %s):\n' "$rounds" \
  "$lines" "$(taskset -cp $$ | sed 's/.*: //')" "${DELIVERY_BENCH_PRODUCER_CPUS:-the same cores}" \
  "$([ -n "$receiver_busy" ] && echo "polling without sleeping" || echo "sleeping while idle")"
[[ " $kinds " == *" paced "* ]] && echo "  (paced: the bare loop with $bare_work_ns ns of work per line)"
for kind in $kinds; do
  rate="$(cut -d' ' -f1 "$work/$kind" | median)"
  cpu="$(cut -d' ' -f2 "$work/$kind" | median)"
  printf '  %-8s %8s lines/s  %6s us CPU per event\n' "$kind" "$rate" "$cpu"
done
# The load of a shared machine drifts between rounds: a ratio of two runs of one round, made
# seconds apart, holds better than a ratio of medians taken over the whole invocation.
if [[ " $kinds " == *" bare "* ]]; then
  printf 'medians of the ratios to the bare loop of each round:'
  for kind in $kinds; do
    [ "$kind" = bare ] && continue
    printf ' %s %s' "$kind" "$(paste -d' ' "$work/$kind" "$work/bare" | awk '$3 > 0 { printf "%.2f\n", $1 / $3 }' | median)"
  done
  echo
fi
if [[ " $kinds " == *" bare "* ]]; then
  bare_median="$(cut -d' ' -f1 "$work/bare" | median)"
  printf 'ratios of the medians to the bare loop:'
  for kind in $kinds; do
    [ "$kind" = bare ] && continue
    printf ' %s %s' "$kind" "$(cut -d' ' -f1 "$work/$kind" | median | awk -v b="$bare_median" '{ printf "%.2f", (b > 0 ? $1 / b : 0) }')"
  done
  echo
fi
