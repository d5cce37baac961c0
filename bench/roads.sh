#!/usr/bin/env bash
# The agent's three roads, each beside its peer in the same run, in one table:
#   log file followed -> TCP          $LOG_ROAD, by default bench/logaudit/tail_bench.sh
#   event-log records -> TCP          $EVENTLOG_ROAD, by default bench/eventlog/road_bench.sh
#   integrity first scan and rescan   $INTEGRITY_ROAD, by default the stand-in below
# Each road script runs its own rounds, its kinds interleaved within a round and its ratios taken
# within each round, and gets the build directory as its argument and ROUNDS from the environment.
# It ends its output with lines
#   road-table|<road>|<column>|<cell>
# where column is "defaults" (the program on its built-in settings), "largest" (on the largest
# queue the settings allow: Network\CacheSizeM 1024, 65,536 events) or "peers" (the peers of the
# same run), and this script puts the cells into the table. The event-log road script prints them
# itself (it runs the program as a user runs it). The log road script does not yet: its medians
# are read here, and its figures are those of the log module run in one process with a queue no
# setting gives, which the table says. The integrity stand-in times the scan in one process
# (bench/fim/fim_scan_bench) beside sha512sum over the same tree, and says so too. A reworked road
# script that prints road-table lines takes over from its reading here as it is named.
#
# Usage: bench/roads.sh [build directory with the program, velun-host and the benchmarks,
#        default build/release]; ROADS (default "log eventlog integrity") picks roads; ROUNDS
#        (default 3) and RECORDS (the event-log road) pass on; TREE (default /usr/share) is the
#        integrity road's tree. The road scripts' own output goes to $LOGS (default a temporary
#        directory, removed at the end unless given).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
roads="${ROADS:-log eventlog integrity}"
export ROUNDS="${ROUNDS:-3}"
log_road="${LOG_ROAD:-$root/bench/logaudit/tail_bench.sh}"
eventlog_road="${EVENTLOG_ROAD:-$root/bench/eventlog/road_bench.sh}"
integrity_road="${INTEGRITY_ROAD:-}"
tree="${TREE:-/usr/share}"
logs="${LOGS:-}"
keep_logs=1
if [ -z "$logs" ]; then
  logs="$(mktemp -d)"
  keep_logs=
fi
mkdir -p "$logs"
cells="$logs/cells"
: > "$cells"
cleanup() { [ -n "$keep_logs" ] || rm -rf "$logs"; }
trap cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs a road script; its road-table lines go to the cells, the rest to its log.
run_road() {  # name script
  echo "== $1: $2" >&2
  if ! "$2" "$build" > "$logs/$1.out" 2>&1; then
    echo "$1: $2 failed; the end of its output:" >&2
    tail -20 "$logs/$1.out" >&2
    return 1
  fi
  grep '^road-table|' "$logs/$1.out" >> "$cells" || true
}

# The log road script as it stands prints its medians only: they become the table's cells.
read_log_road() {
  local out="$logs/log.out" road="log file followed -> TCP"
  grep -q '^road-table|' "$out" && return
  local module rsyslog ratio
  module="$(awk -F': ' '/^medians/ { m = 1 } m && /^  log module:/ { print $2; exit }' "$out")"
  rsyslog="$(awk -F': ' '/^medians/ { m = 1 } m && /^  rsyslog imfile:/ { print $2; exit }' "$out")"
  ratio="$(awk -F': ' '/^medians/ { m = 1 } m && /^  ratio log module/ { print $2; exit }' "$out")"
  {
    echo "road-table|$road|defaults|not measured: the road script runs the log module in one process"
    echo "road-table|$road|largest|$module ($ratio x rsyslog), the log module in one process with a 500,000-event queue, not the program"
    echo "road-table|$road|peers|rsyslog imfile $rsyslog"
  } >> "$cells"
}

# Stand-in of the integrity road until its script prints road-table lines: the scan in one
# process (first scan of the tree into a fresh store, then a rescan of the unchanged tree into the
# same store) beside sha512sum over the same files, round after round, the tree read into the page
# cache before every run; the ratios are taken within each round.
integrity_stand_in() {
  local scanner="$build/bench/fim/fim_scan_bench"
  [ -x "$scanner" ] || { echo "build $scanner first (cmake --build $build --target fim_scan_bench)" >&2; return 1; }
  local work="$logs/integrity" round
  mkdir -p "$work"
  : > "$work/times"
  warm() { find "$tree" -type f -print0 | xargs -0 cat > /dev/null 2>&1 || true; }
  seconds() {  # command...: its wall seconds
    local start end
    start="$(date +%s.%N)"
    "$@" > /dev/null 2>&1 || true
    end="$(date +%s.%N)"
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }'
  }
  local files
  files="$(find "$tree" -type f | wc -l)"
  for round in $(seq 1 "$ROUNDS"); do
    rm -rf "$work/store"
    warm
    local sum first rescan
    sum="$(seconds bash -c "find '$tree' -type f -print0 | xargs -0 sha512sum")"
    warm
    first="$(seconds "$scanner" "$tree" "$work/store")"
    warm
    rescan="$(seconds "$scanner" "$tree" "$work/store")"
    echo "round $round: sha512sum $sum s, first scan $first s, rescan $rescan s"
    echo "$sum $first $rescan" >> "$work/times"
  done
  local sum first rescan first_ratio rescan_ratio
  sum="$(cut -d' ' -f1 "$work/times" | median)"
  first="$(cut -d' ' -f2 "$work/times" | median)"
  rescan="$(cut -d' ' -f3 "$work/times" | median)"
  first_ratio="$(awk '$1 > 0 { printf "%.2f\n", $2 / $1 }' "$work/times" | median)"
  rescan_ratio="$(awk '$2 > 0 { printf "%.2f\n", $3 / $2 }' "$work/times" | median)"
  local road="integrity first scan and rescan, $tree ($files files)"
  echo "road-table|$road|defaults|first scan $first s (${first_ratio}x sha512sum), rescan $rescan s (${rescan_ratio}x the first), the scan in one process, not the program"
  echo "road-table|$road|largest|the same (the queue does not bear on a scan)"
  echo "road-table|$road|peers|sha512sum over the same files $sum s"
}

failed=
for road in $roads; do
  case "$road" in
    log)
      if run_road log "$log_road"; then read_log_road; else failed=1; fi
      ;;
    eventlog)
      run_road eventlog "$eventlog_road" || failed=1
      ;;
    integrity)
      if [ -n "$integrity_road" ]; then
        run_road integrity "$integrity_road" || failed=1
      else
        echo "== integrity: the stand-in of bench/roads.sh" >&2
        if integrity_stand_in > "$logs/integrity.out" 2>&1; then
          grep '^road-table|' "$logs/integrity.out" >> "$cells"
        else
          tail -20 "$logs/integrity.out" >&2
          failed=1
        fi
      fi
      ;;
    *) echo "unknown road '$road' (log, eventlog, integrity)" >&2; exit 2 ;;
  esac
done

# One row per road, in the order the roads ran; a cell no road script gave stays empty.
echo
echo "| road | agent program, defaults | agent program, largest queue the settings allow (\`CacheSizeM\` 1024: 65,536 events) | peers, same run |"
echo "|---|---|---|---|"
awk -F'|' '
  { if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } cell[$2, $3] = $4 }
  END { for (i = 1; i <= n; i++) { r = order[i]; printf "| %s | %s | %s | %s |\n", r, cell[r, "defaults"], cell[r, "largest"], cell[r, "peers"] } }
' "$cells"
echo
echo "(rounds per road: $ROUNDS; each road script's whole output: $( [ -n "$keep_logs" ] && echo "$logs" || echo "set LOGS=<directory> to keep it"))"
[ -z "$failed" ]
