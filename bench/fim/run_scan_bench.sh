#!/usr/bin/env bash
# The file integrity scan of one tree (SHA-512 of every file) against peers over the same tree in
# the same run: `find | xargs sha512sum` (the bare hashing) and `aide --init` with sha512 (Debian's
# aide, installed when missing). Then a rescan of the unchanged tree into the same store (every
# file hashed again, compared with the baseline). Reports wall seconds and peak RSS of each; the
# tree is read again before each run, so that every run finds it in the page cache.
#
#   bench/fim/run_scan_bench.sh <build dir with bench/fim/fim_scan_bench> [tree, default /usr/share]
set -euo pipefail
build="${1:?build directory}"
tree="${2:-/usr/share}"
bench="$build/bench/fim/fim_scan_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! command -v aide >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends aide >/dev/null
fi

cat >"$work/aide.conf" <<CONF
database_out=file:$work/aide.db
gzip_dbout=no
report_url=stdout
Hashed = p+i+n+u+g+s+m+c+sha512
$tree Hashed
CONF

warm() { find "$tree" -type f -print0 | xargs -0 cat >/dev/null 2>&1 || true; }

measure() {  # key name command...: wall seconds and peak RSS (KiB) of the command, on a warm cache
  local key="$1" name="$2"
  shift 2
  warm
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || {
    echo "$name failed:" >&2
    tail -5 "$work/out" >&2
    return 1
  }
  read -r seconds rss <"$work/time"
  printf '%-34s %8.2f s %10d KiB peak RSS\n' "$name" "$seconds" "$rss"
  printf -v "time_$key" '%s' "$seconds"
}

files="$(find "$tree" -type f | wc -l)"
size="$(du -sh "$tree" | cut -f1)"
echo "tree $tree: $files files, $size; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"

measure sum "find | xargs sha512sum" bash -c "find '$tree' -type f -print0 | xargs -0 sha512sum >/dev/null 2>&1 || true"
measure aide "aide --init (sha512)" aide --init --config "$work/aide.conf"
measure first "velun first scan" "$bench" "$tree" "$work/store"
cat "$work/out"
measure rescan "velun rescan" "$bench" "$tree" "$work/store"
cat "$work/out"

awk -v f="$time_first" -v r="$time_rescan" -v a="$time_aide" -v s="$time_sum" 'BEGIN {
  printf "first scan / aide: %.2f   first scan / sha512sum: %.2f   rescan / first scan: %.2f\n", f / a, f / s, r / f
}'
