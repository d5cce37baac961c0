#!/usr/bin/env bash
# The event-log road to two healthy collectors side by side, as a user runs it, this build beside
# an earlier one (BASELINE, the build before road IV) in the same rounds:
#   - "far": two TCP collectors, one on this machine and one behind a link with a round trip of
#     FAR milliseconds (`velun-host net link`: the host's sockets learn what that collector's end
#     acknowledged that much later, as over such a link; the machine offers no delay of its own
#     in the kernel here), RECORDS numbered logon records written at RATE a second;
#   - "far-backlog": the far collector alone, BACKLOG records written at once: how long it takes
#     to get them all;
#   - "tls": a TCP collector and a TLS collector (a self-signed certificate; the destination's
#     default verification takes any), RECORDS written at RATE a second.
# The collectors are bench/eventlog/pace_lines.py's counting receivers. Per run: what each
# collector got of the records and how long after the last was written its last line came, and
# what the agent said they missed. An earlier build that does not learn acknowledgements counts
# a line as delivered once its socket took it: the link changes nothing for it (its velun-host
# may not know `net link`, and is not asked). Not part of CI.
#
# Usage: bench/eventlog/beside_bench.sh [build directory, default build/release]
#        BASELINE=<the earlier build directory> adds the kind "velun0"; RECORDS=40000 RATE=4000
#        BACKLOG=50000 FAR=100 BATCH=400 ROUNDS=3 SETUPS="far far-backlog tls" by default;
#        CPUS (e.g. "4-7") runs every process of the run on those cores (taskset).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
python=/usr/bin/python3
helper="$root/bench/eventlog/pace_lines.py"
records="${RECORDS:-40000}"
rate="${RATE:-4000}"
backlog="${BACKLOG:-50000}"
far_rtt="${FAR:-100}"
batch="${BATCH:-400}"
rounds="${ROUNDS:-3}"
setups="${SETUPS:-far far-backlog tls}"
baseline="${BASELINE:-}"
kinds="velun"
[ -z "$baseline" ] || kinds="velun0 velun"
if [ -n "${CPUS:-}" ]; then
  exec taskset -c "$CPUS" env -u CPUS "$0" "$@"
fi
program_of() { [ "$1" = velun0 ] && echo "$baseline/src/program/velun" || echo "$build/src/program/velun"; }
tool_of() { [ "$1" = velun0 ] && echo "$baseline/tools/velun-host/velun-host" || echo "$build/tools/velun-host/velun-host"; }
for kind in $kinds; do
  for program in "$(program_of "$kind")" "$(tool_of "$kind")"; do
    [ -x "$program" ] || { echo "build $program first (cmake --build <dir> --target velun velun-host)" >&2; exit 1; }
  done
done

work="$(mktemp -d)"
# Only its helpers (median) are used here.
# shellcheck source=../delivery/receiver_peers.sh
. "$root/bench/delivery/receiver_peers.sh"
agent_pid=
near_pid=
far_pid=
cleanup() {
  local pid
  for pid in "$agent_pid" "$near_pid" "$far_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

local_key='HKLM\SOFTWARE\Kovarent\AuditService'
objective=$'0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0'
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout "$work/collector.key" \
  -out "$work/collector.pem" 2> /dev/null

# shellcheck source=bench/eventlog/bench_steps.sh
source "$root/bench/eventlog/bench_steps.sh"

# A host for each kind (each program on a host it made itself), with the objective and the
# reading position a first start left at the end of the Security log.
prepare_host() {  # kind
  local host_tool velun
  host_tool="$(tool_of "$1")"
  velun="$(program_of "$1")"
  export VELUN_HOST_ROOT="$work/template-$1"
  start_template_agent "$host_tool" "$velun"
  "$host_tool" evt template Microsoft-Windows-Security-Auditing 4634 --write > /dev/null
  local i
  for i in $(seq 1 300); do
    "$host_tool" reg get "$local_key\\Status" LOG_TYPE_SECURITY 2>/dev/null | grep -q RecordId && break
    sleep 0.1
  done
  stop_agent
  "$host_tool" evt template Microsoft-Windows-Security-Auditing 4624 > "$work/template.xml"
}

start_collector() {  # name expected [certificate key]
  rm -f "$work/$1.port" "$work/$1.lines" "$work/$1.lines.end"
  "$python" "$helper" collect "$work/$1.port" "$2" "$work/$1.lines" 15 "${@:3}" 2> "$work/$1.err" &
  printf -v "${1}_pid" '%s' "$!"
  wait_for_file "$work/$1.port" 10
}

# "<records got> <ms after the end file's time>" of a collector, once it has ended.
collector_result() {  # name end file
  local pid="${1}_pid"
  # Called in a command substitution, which cannot wait for its parent's children: it looks.
  while kill -0 "${!pid}" 2>/dev/null; do sleep 0.05; done
  local got late
  got="$("$python" "$helper" count "$work/$1.lines" "$expected" | awk '{ print $1 - $3 }')"
  late=-
  # A collector that got no line has no time of its last; one that failed says why.
  [ -s "$work/$1.err" ] && sed "s/^/$1: /" "$work/$1.err" >&2
  if [ -s "$work/$1.lines.end" ]; then
    late="$(awk -v a="$(cat "$2")" -v b="$(cat "$work/$1.lines.end")" 'BEGIN { if (b == 0) print "-"; else printf "%.0f", (b - a) * 1000 }')"
  fi
  echo "$got $late"
}

# One run; sets result to "<near got> <near ms> <far got> <far ms> <said missed>" ("-" for a
# collector the setup has not).
run() {  # setup kind
  local setup="$1" kind="$2" host_tool velun count="$records" at="$rate"
  host_tool="$(tool_of "$kind")"
  velun="$(program_of "$kind")"
  rm -rf "$work/host"
  cp -a "$work/template-$kind" "$work/host"
  export VELUN_HOST_ROOT="$work/host"
  [ "$setup" = far-backlog ] && count="$backlog" at=1000000000
  expected="$count"
  local values=()
  if [ "$setup" != far-backlog ]; then
    start_collector near "$count"
    values+=("$local_key\\Network" Destination1Port dword "$(cat "$work/near.port")")
  fi
  if [ "$setup" = tls ]; then
    start_collector far "$count" "$work/collector.pem" "$work/collector.key"
  else
    start_collector far "$count"
  fi
  local n=2 type=1
  [ "$setup" = far-backlog ] && n=1
  [ "$setup" = tls ] && type=2
  values+=("$local_key\\Network" "Destination${n}Host" sz 127.0.0.1 "$local_key\\Network" "Destination${n}Port" dword
    "$(cat "$work/far.port")" "$local_key\\Network" "Destination${n}SocketType" dword "$type")
  "$host_tool" reg set-values "${values[@]}" > /dev/null
  if [ "$setup" != tls ] && [ "$kind" != velun0 ]; then
    "$host_tool" net link 127.0.0.1 "$(cat "$work/far.port")" "$far_rtt"
  fi
  "$velun" -c > "$work/agent.log" 2>&1 &
  agent_pid=$!
  wait_for_text "$work/agent.log" "Service started" 60
  rm -f "$work/writer.end"
  "$python" "$helper" write "$host_tool" "$work/template.xml" "$count" "$at" "$batch" "$work/writer.end"
  local near="- -" far
  [ "$setup" = far-backlog ] || near="$(collector_result near "$work/writer.end")"
  far="$(collector_result far "$work/writer.end")"
  stop_agent
  local said
  said="$(sed -n 's/.* missed \([0-9]*\) event.*/\1/p' "$work/agent.log" | awk '{ n += $1 } END { print n + 0 }')"
  result="$near $far $said"
}

for kind in $kinds; do prepare_host "$kind"; done
printf 'records: %s Security 4624 at %s a second (far-backlog: %s at once); the far collector %s ms away\n' \
  "$records" "$rate" "$backlog" "$far_rtt"
for setup in $setups; do
  for kind in $kinds; do : > "$work/$setup-$kind.results"; done
done
for round in $(seq 1 "$rounds"); do
  for setup in $setups; do
    for kind in $kinds; do
      run "$setup" "$kind"
      read -r near near_ms far far_ms said <<< "$result"
      case "$setup" in
        far) echo "round $round far $kind: near $near ($near_ms ms after the last record), far $far ($far_ms ms); said missed $said" ;;
        far-backlog) echo "round $round far-backlog $kind: far $far of $backlog, its last $far_ms ms after they were written" ;;
        tls) echo "round $round tls $kind: tcp $near ($near_ms ms after the last record), tls $far ($far_ms ms); said missed $said" ;;
      esac
      echo "$result" >> "$work/$setup-$kind.results"
    done
  done
done

printf '\nmedians over %s round(s):\n' "$rounds"
for setup in $setups; do
  for kind in $kinds; do
    file="$work/$setup-$kind.results"
    [ -s "$file" ] || continue
    col() { cut -d' ' -f"$1" "$file" | median; }
    case "$setup" in
      far) printf '  far %-6s near %s of %s (%s ms after the last), far %s (%s ms)\n' "$kind" "$(col 1)" "$records" "$(col 2)" "$(col 3)" "$(col 4)" ;;
      far-backlog) printf '  far-backlog %-6s %s of %s in %s ms after they were written\n' "$kind" "$(col 3)" "$backlog" "$(col 4)" ;;
      tls) printf '  tls %-6s tcp %s of %s (%s ms after the last), tls %s (%s ms)\n' "$kind" "$(col 1)" "$records" "$(col 2)" "$(col 3)" "$(col 4)" ;;
    esac
  done
done
