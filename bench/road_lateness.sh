#!/usr/bin/env bash
# How late a healthy collector is beside a slow one, event-log records and a followed file, this
# build beside an earlier one (BASELINE) and beside the healthy collector alone, in the same
# rounds:
#   - event log (bench/eventlog/pace_bench.sh, the Security log at its default size): 200 records
#     a second for 60 s beside a collector reading 50 lines a second; 4,000 a second for 20 s
#     beside 1,500 and beside 500 lines a second;
#   - followed file (bench/logaudit/beside_tail_bench.sh): 2,000 lines a second for 30 s beside a
#     collector reading 500 lines a second.
# Each script's medians close its part of the output. Not part of CI.
#
# Usage: bench/road_lateness.sh [build directory, default build/release]
#        BASELINE=<the earlier build directory> (e.g. the build before the delivery road's fifth
#        round); ROUNDS=1 by default; PARTS="eventlog file" by default; CPUS passes on.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
baseline="${BASELINE:-}"
export ROUNDS="${ROUNDS:-1}"
parts="${PARTS:-eventlog file}"
velun0=()
[ -z "$baseline" ] || velun0=(BASELINE="$(cd "$baseline" && pwd)/src/program/velun")

if [[ " $parts " == *" eventlog "* ]]; then
  for pace in "200 50 12000" "4000 1500 80000" "4000 500 80000"; do
    read -r rate slow records <<< "$pace"
    echo "== event log: $records records at $rate a second beside $slow lines a second"
    env "${velun0[@]}" RATE="$rate" SLOW="$slow" RECORDS="$records" KINDS="alone velun" \
      "$root/bench/eventlog/pace_bench.sh" "$build" | grep -E '^(records|round|medians|  )'
  done
fi
if [[ " $parts " == *" file "* ]]; then
  echo "== followed file"
  env ${baseline:+BASELINE="$baseline"} LINES=60000 RATE=2000 SLOW=500 "$root/bench/logaudit/beside_tail_bench.sh" "$build"
fi
