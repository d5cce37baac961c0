#!/usr/bin/env bash
# The long runs of the side-by-side roads that CI's suites run only a few times: two identical
# collectors on a machine with a busy loop on every core (RoadBusy: a start and five bursts of
# 5,000 records per run), and first integrity scans of 20,000 files to two identical collectors
# (RoadFirstScans: a new host per run). Each run must leave both collectors with every record and
# the agent saying no miss; the suite fails at the first run that does not. Not part of CI (20
# runs of each take about half an hour on the test build).
#
# Usage: bench/eventlog/beside_runs.sh [build directory, default build/test]
#        RUNS=20 by default; SUITES="RoadBusy RoadFirstScans" by default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/test}"
runs="${RUNS:-20}"
suites="${SUITES:-RoadBusy RoadFirstScans}"
program="$build/tests/e2e/e2e_test"
[ -x "$program" ] || { echo "build $program first (cmake --build <dir> --target e2e_test)" >&2; exit 1; }
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export VELUN_E2E_BUSY_RUNS="$runs" VELUN_E2E_SCAN_RUNS="$runs"
status=0
for suite in $suites; do
  began=$(date +%s)
  if "$program" --gtest_filter="$suite.*" > "${TMPDIR:-/tmp}/beside_runs.$suite.log" 2>&1; then
    result=passed
  else
    result="FAILED (see ${TMPDIR:-/tmp}/beside_runs.$suite.log)"
    status=1
  fi
  grep -E '^\[ (scans|busy) ' "${TMPDIR:-/tmp}/beside_runs.$suite.log" || true
  echo "$suite: $runs runs $result in $(($(date +%s) - began)) s"
done
exit "$status"
