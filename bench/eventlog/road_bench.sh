#!/usr/bin/env bash
# The agent's main road over the simulated host, in one run on the same cores, round after round:
#   - agent: Security 4624 records written with the simulated host, read by the event-channel
#     reader, matched, made into events and delivered as syslog lines over TCP (positions saved
#     after delivery as the agent saves them);
#   - rsyslog: the same rendered lines relayed TCP to TCP (imtcp to omfwd, the line as received).
# Both go to delivery_bench's counting receiver on 127.0.0.1, which times the first byte to the
# last line. Prints each rate, the medians over the rounds and their ratio. Not part of CI.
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
python=/usr/bin/python3
for program in "$road" "$receiver"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target road_bench delivery_bench)" >&2; exit 1; }
done
[ -x /usr/sbin/rsyslogd ] || { echo "rsyslog is missing (scripts/setup installs it)" >&2; exit 1; }

work="$(mktemp -d)"
receiver_pid=
rsyslog_pid=
cleanup() {
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null || true
  [ -n "$rsyslog_pid" ] && kill "$rsyslog_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_receiver() {
  rm -f "$work/result" "$work/port"
  "$receiver" receive "$records" "$work/result" > "$work/port" &
  receiver_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  receiver_port="$(head -n1 "$work/port")"
}

# Prints "<lines per second> <lines>" once the receiver has ended (polled: the runs happen in
# subshells, which cannot wait for it).
receiver_rate() {
  while [ ! -f "$work/result" ] && kill -0 "$receiver_pid" 2>/dev/null; do sleep 0.02; done
  local got=0 seconds=0
  [ -f "$work/result" ] && read -r got seconds < "$work/result"
  awk -v l="$got" -v s="$seconds" 'BEGIN { if (s > 0) printf "%.0f %d\n", l / s, l; else printf "0 %d\n", l }'
}

# A fresh simulated host for each run: the records of one run are not read by the next.
fresh_host() {
  rm -rf "$work/host"
  export VELUN_HOST_ROOT="$work/host"
}

run_agent() {
  fresh_host
  start_receiver
  "$road" agent "$records" "$receiver_port" > "$work/agent.out" 2> "$work/agent.err" || {
    cat "$work/agent.err" >&2
    return 1
  }
  echo "$(receiver_rate) $(awk '/^cpu_us_per_event/ { printf "%.2f", $2 }' "$work/agent.out")"
}

run_rsyslog() {
  start_receiver
  local in_port
  in_port="$(free_port)"
  mkdir -p "$work/rsyslog-state"
  cat > "$work/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog-state" maxMessageSize="64k")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$in_port")
template(name="asReceived" type="string" string="%rawmsg%\n")
action(type="omfwd" target="127.0.0.1" port="$receiver_port" protocol="tcp" template="asReceived")
CONF
  /usr/sbin/rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" &
  rsyslog_pid=$!
  for _ in $(seq 1 100); do
    "$python" -c "import socket; socket.create_connection(('127.0.0.1',$in_port)).close()" 2>/dev/null && break
    sleep 0.05
  done
  local ticks_before ticks_after result
  ticks_before="$(awk '{ print $14 + $15 }' "/proc/$rsyslog_pid/stat")"
  "$road" send "$work/lines" "$in_port"
  result="$(receiver_rate)"
  ticks_after="$(awk '{ print $14 + $15 }' "/proc/$rsyslog_pid/stat")"
  kill "$rsyslog_pid" 2>/dev/null || true
  wait "$rsyslog_pid" 2>/dev/null || true
  rsyslog_pid=
  echo "$result $(awk -v t="$((ticks_after - ticks_before))" -v hz="$(getconf CLK_TCK)" -v n="$records" \
    'BEGIN { printf "%.2f", t / hz * 1e6 / n }')"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'; }

# The lines rsyslog relays: the agent's own rendering of the same records.
fresh_host
"$road" lines "$records" "$work/lines" > "$work/lines.out" 2> "$work/lines.err" || { cat "$work/lines.err" >&2; exit 1; }
printf 'records: %s, rendered syslog lines of %s bytes on average\n' "$records" \
  "$(awk '{ n += length($0) + 1 } END { printf "%.0f", n / NR }' "$work/lines")"
printf 'the reader and the rendering alone (no queue, no destination): %s records/s\n' \
  "$(awk '/^reader_rate/ { printf "%.0f", $2 }' "$work/lines.out")"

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
