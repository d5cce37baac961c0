#!/usr/bin/env bash
# The agent program's three roads, each beside its peer in the same run, in one table:
#   log file followed -> TCP          $LOG_ROAD, by default bench/logaudit/tail_bench.sh
#   event-log records -> TCP          $EVENTLOG_ROAD, by default bench/eventlog/road_bench.sh
#   the same records in JSON          that script with FORMAT=7, the agent in format 1 in the same
#                                     rounds, each format on a host of its own, as a backlog and
#                                     live (road "json")
#   integrity first scan and rescan   $INTEGRITY_ROAD, by default bench/fim/run_scan_bench.sh, over
#                                     $TREE and over a tree of small files (bench/fim/small_tree.py)
# Each road script runs the program as a user runs it, its kinds interleaved round after round and
# its ratios taken within each round; it gets the build directory as its argument and ROUNDS from
# the environment, and its summary lines become the table's cells:
#   log:        "tail <follower> <lines/s> <us CPU/line> <repeated> <missing> <out of order>"
#   event log:  "road-table|<road>|<column>|<cell>" (the cells as they stand)
#   integrity:  "fim first=<s> rescan=<s> sha512sum=<s> first/sha512sum=<r> rescan/first=<r>
#               [calls/file=<n>]"
# Columns: the program on its built-in settings, on the largest queue the settings allow
# (Network\CacheSizeM 1024, 65,536 events), and the peers of the same run. A scan does not queue
# until it reports, so the integrity road runs on the defaults only, unless INTEGRITY_LARGEST=1
# runs it a second time with the largest queue.
#
# Usage: bench/roads.sh [build directory with the program, velun-host and delivery_bench, default
#        build/release]; ROADS (default "log eventlog json integrity small-files") picks roads;
#        ROUNDS (default 3), RECORDS (event log; the event-log road runs the records as a backlog
#        and as written while the agent reads), LINES (log) and SYSCALLS (integrity: 1 counts the
#        scans' system calls per file) pass on; TREE (default /usr/share) is the integrity road's
#        tree; SMALL_FILES (default 200000) files of 64 to 1,024 bytes make the small-file tree, in
#        SMALL_TREE (default a temporary directory, removed at the end unless given). The road
#        scripts' own output goes to $LOGS (default a temporary directory, removed at the end
#        unless given).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
roads="${ROADS:-log eventlog json integrity small-files}"
export ROUNDS="${ROUNDS:-3}"
log_road="${LOG_ROAD:-$root/bench/logaudit/tail_bench.sh}"
eventlog_road="${EVENTLOG_ROAD:-$root/bench/eventlog/road_bench.sh}"
integrity_road="${INTEGRITY_ROAD:-$root/bench/fim/run_scan_bench.sh}"
tree="${TREE:-/usr/share}"
small_files="${SMALL_FILES:-200000}"
small_tree="${SMALL_TREE:-}"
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
if [ -z "$small_tree" ] && [[ " $roads " == *" small-files "* ]]; then
  small_tree="$(mktemp -d)"
  cleanup() {
    [ -n "$keep_logs" ] || rm -rf "$logs"
    rm -rf "$small_tree"
  }
fi
trap cleanup EXIT

# Runs a road script into its log; fails with the end of its output.
run_road() {  # name script [argument ...]
  local name="$1"
  shift
  echo "== $name: $*" >&2
  if ! "$@" > "$logs/$name.out" 2>&1; then
    echo "$name: $1 failed; the end of its output:" >&2
    tail -20 "$logs/$name.out" >&2
    return 1
  fi
}

cell() { echo "road-table|$1|$2|$3" >> "$cells"; }

# The log road's summary: one "tail" line per follower; the ratios are the medians of the rounds'.
log_cells() {
  local out="$logs/log.out" road="log file followed -> TCP"
  local follower column ratio name rate cpu repeated missing disorder text
  for follower in default largest; do
    column="$follower"
    [ "$follower" = default ] && column=defaults
    ratio="$(awk -v f="velun-$follower" '/^medians/ { m = 1 } m && $0 ~ "^  ratio " f " / " { sub(/.*: /, ""); print; exit }' "$out")"
    text="not measured"
    if read -r _ name rate cpu repeated missing disorder < <(awk -v f="velun-$follower" '$1 == "tail" && $2 == f' "$out"); then
      text="$rate lines/s, $cpu us CPU/line (${ratio:-?} x rsyslog imfile)"
      [ "$((repeated + missing + disorder))" = 0 ] || text+="; repeated $repeated, missing $missing, out of order $disorder"
    fi
    cell "$road" "$column" "$text"
  done
  cell "$road" peers "$(awk '$1 == "tail" && $2 == "rsyslog-imfile" { printf "rsyslog imfile %s lines/s, %s us CPU/line", $3, $4 }' "$out")"
}

# The integrity road's summary line, as the cell of a column.
integrity_cell() {  # output file
  awk '$1 == "fim" {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "first scan %s s (%s x sha512sum), rescan %s s (%s x the first)", v["first"], v["first/sha512sum"], v["rescan"], v["rescan/first"]
    if ("calls/file" in v) printf "; %s system calls per file", v["calls/file"]
  }' "$1"
}

integrity_cells() {  # name tree
  local road="integrity first scan and rescan, $2"
  cell "$road" defaults "$(integrity_cell "$logs/$1.out")"
  if [ -f "$logs/$1-largest.out" ]; then
    cell "$road" largest "$(integrity_cell "$logs/$1-largest.out")"
  else
    cell "$road" largest "not run (INTEGRITY_LARGEST=1 runs it)"
  fi
  cell "$road" peers "$(awk '$1 == "fim" { for (i = 2; i <= NF; i++) if ($i ~ /^sha512sum=/) { sub(/.*=/, "", $i); printf "sha512sum over the same files %s s", $i } }' "$logs/$1.out")"
}

# The integrity road over one tree, on the defaults and, when asked for, on the largest queue.
integrity_road() {  # name tree [what the table calls the tree]
  run_road "$1" "$integrity_road" "$build" "$2" &&
    { [ "${INTEGRITY_LARGEST:-}" != 1 ] || CACHE_SIZE_M=1024 run_road "$1-largest" "$integrity_road" "$build" "$2"; } &&
    integrity_cells "$1" "${3:-$2}"
}

# The JSON road's rows: the event-log road's backlog and live rows, renamed, each defaults cell
# followed by format 1's figures from the format-cpu line of the same kind.
json_cells() {
  awk -F'|' -v OFS='|' '
    $1 == "format-cpu" {
      extra[$2] = sprintf("; format %s on its own host in the same rounds %s records/s, %s us CPU/record (%s x rsyslog); CPU/record JSON %s x format %s", $3, $7, $6, $8, $4, $3)
      next
    }
    $1 == "road-table" {
      sub(/event-log records -> TCP/, "event-log records as JSON -> TCP", $2)
      sub(/event-log records written while/, "event-log records as JSON written while", $2)
      kind = $2 ~ /written while/ ? "live" : "defaults"
      if ($3 == "defaults") {
        $4 = $4 extra[kind]
        print
        $3 = "largest"
        $4 = "not run (the event-log road measures the queue)"
      }
      print
    }' "$logs/json.out" >> "$cells"
}

failed=
for road in $roads; do
  case "$road" in
    log)
      if run_road log "$log_road" "$build"; then log_cells; else failed=1; fi
      ;;
    eventlog)
      if run_road eventlog "$eventlog_road" "$build"; then
        grep '^road-table|' "$logs/eventlog.out" >> "$cells" || true
      else
        failed=1
      fi
      ;;
    json)
      # The agent in JSON beside itself in format 1 and rsyslog relaying the JSON lines, as a backlog
      # and live; each format on a host set up with it alone, as a user sets format 1 up (a host
      # that once had a JSON output renders every record's XML for good). The defaults cells gain
      # format 1's figures and the two formats' CPU per record.
      if FORMAT=7 KINDS="defaults defaults_f1 live live_f1 rsyslog" run_road json "$eventlog_road" "$build"; then
        json_cells
      else
        failed=1
      fi
      ;;
    integrity)
      integrity_road integrity "$tree" || failed=1
      ;;
    small-files)
      echo "== small-files: making $small_files files in $small_tree" >&2
      /usr/bin/python3 "$root/bench/fim/small_tree.py" "$small_tree" "$small_files"
      integrity_road small-files "$small_tree" "$small_files files of 64 to 1,024 bytes" || failed=1
      ;;
    *) echo "unknown road '$road' (log, eventlog, json, integrity, small-files)" >&2; exit 2 ;;
  esac
done

# One row per road, in the order the roads ran.
echo
echo "| road | agent program, defaults | agent program, largest queue the settings allow (\`CacheSizeM\` 1024: 65,536 events) | peers, same run |"
echo "|---|---|---|---|"
awk -F'|' '
  { if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } cell[$2, $3] = $4 }
  END { for (i = 1; i <= n; i++) { r = order[i]; printf "| %s | %s | %s | %s |\n", r, cell[r, "defaults"], cell[r, "largest"], cell[r, "peers"] } }
' "$cells"
# The JSON road's two ratios side by side.
[ ! -f "$logs/json.out" ] || { echo; grep '^CPU per record, format' "$logs/json.out" || true; }
echo
echo "(rounds per road: $ROUNDS; the road scripts' whole output: $( [ -n "$keep_logs" ] && echo "$logs" || echo "set LOGS=<directory> to keep it"))"
[ -z "$failed" ]
