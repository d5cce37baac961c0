#!/usr/bin/env bash
# The file integrity scan as users run it: the agent program (`velun -c`) on a fresh simulated
# host, its settings written into the registry with velun-host (one TCP destination, a counting
# receiver on 127.0.0.1; one file scan directive over the tree, scheduled every minute), against
# `find | xargs sha512sum` over the same files in the same round. The agent's first scan (every
# file new) and its first rescan after the first one's changes were delivered (nothing changed)
# are timed from the store: from the scan's scheduled minute to the moment its database marks it
# complete. Beside each wall time, the CPU time spent meanwhile (the agent's whole process; the
# pipeline's processes). The pipeline runs right before the agent starts and again right after
# it stops, and its figure is the mean of the two: on a machine whose other work comes and goes,
# the peer then meets the load the agent met, not only the load of the minute before. Ratios are
# of wall times within each round; the medians close the output. The receiver counts the lines it
# gets: the first scan's NEW events arrive from its first line to the line that names the last file
# of the tree not named yet, and the events a second over that span are printed for each round
# (on the default queue this is the pace of the delivery, which the collector sets), with the
# lines that named a file a second time. Not part of CI.
#
#   bench/fim/run_scan_bench.sh [build directory, default build/release] [tree, default /usr/share]
#
# ROUNDS (default 3) rounds; CACHE_SIZE_M sets the destination queue's Network\CacheSizeM (the
# defaults otherwise). DIAG=1 adds, for each scan, where the agent's time went: each busy
# thread's CPU time and its wait for a CPU (the kernel's run-queue delay), the agent's reads and
# writes, and how busy the cores the bench may use were meanwhile (with others' work included). SYSCALLS=1 adds a round whose agent runs under strace (not timed): the
# system calls of the scans' own threads, per regular file, and the calls that make them up.
# The last line reads
#   fim first=<s> rescan=<s> sha512sum=<s> first/sha512sum=<r> rescan/first=<r> delivery=<s>
#   events/s=<n>[ calls/file=<n>]
# (medians), for scripts that gather several benches.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
tree="$(cd "${2:-/usr/share}" && pwd)"
rounds="${ROUNDS:-3}"
python=/usr/bin/python3
velun="$build/src/program/velun"
host_tool="$build/tools/velun-host/velun-host"
watch="$root/bench/fim/scan_watch.py"
uuid=6f1c2a0e-3b4d-4c5e-8f70-112233445566
key='HKLM\SOFTWARE\Kovarent\AuditService'
for program in "$velun" "$host_tool"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target velun velun-host)" >&2; exit 1; }
done

work="$(mktemp -d)"
agent_pid=
sink_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }'; }

# A receiver that takes the agent's lines and throws them away, noting the files they name: once
# they name every file of the tree since its count was last reset (the file $work/sink.reset
# appears), it writes the wall times of the first line and of the one that named the last file,
# and the lines that named a file named before, to $work/delivered.
start_sink() {
  "$python" -c '
import os, re, socket, sys, threading, time
files, reset, delivered, tree = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4].encode()
name = re.compile(re.escape(tree) + rb"\\[^\t\"]*")
server = socket.create_server(("127.0.0.1", 0))
print(server.getsockname()[1], flush=True)
lock = threading.Lock()
state = {"names": set(), "repeated": 0, "first": None, "done": False}
def drain(connection):
    pending = b""
    while True:
        data = connection.recv(1 << 20)
        if not data:
            return
        lines = (pending + data).split(b"\n")
        pending = lines.pop()
        with lock:
            if os.path.exists(reset):
                os.remove(reset)
                state.update(names=set(), repeated=0, first=None, done=False)
            if state["first"] is None:
                state["first"] = time.time()
            for line in lines:
                found = name.search(line)
                if found is None:
                    continue
                if found.group(0) in state["names"]:
                    state["repeated"] += 1
                state["names"].add(found.group(0))
            if not state["done"] and len(state["names"]) >= files:
                state["done"] = True
                with open(delivered, "w") as out:
                    out.write("%.6f %.6f %d\n" % (state["first"], time.time(), state["repeated"]))
while True:
    connection, _ = server.accept()
    threading.Thread(target=drain, args=(connection,), daemon=True).start()
' "$files" "$work/sink.reset" "$work/delivered" "$windows_tree" >"$work/sink.port" &
  sink_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/sink.port" ] && break; sleep 0.05; done
}

# One run of the agent on a fresh host until its first scan and rescan are done: their times go
# to $work/scans. Words after the round run the agent under that command (its pid is then the
# command's; the agent is its child).
agent_scans() {  # round [prefix ...]
  local round="$1"
  shift
  export VELUN_HOST_ROOT="$work/host-$round"
  mkdir -p "$VELUN_HOST_ROOT"
  "$host_tool" reg set-values \
    "$key\\Network" Destination1Host sz 127.0.0.1 \
    "$key\\Network" Destination1Port dword "$(cat "$work/sink.port")" \
    "$key\\Network" Destination1SocketType dword 1 \
    "$key\\Network" Destination1Format dword 0 \
    ${CACHE_SIZE_M:+"$key\\Network" CacheSizeM dword "$CACHE_SIZE_M"} \
    "$key\\Config" CachePath sz 'C:\VelunCache' \
    "$key\\Remote" WebPort dword "$(free_port)" \
    "$key\\FIM" FIM1 sz "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter=\"$windows_tree\\*\",filefilter=\"*\",exclusions=\"\",features=16,state=1,uuid=$uuid" \
    >/dev/null
  mkdir -p "$VELUN_HOST_ROOT/drive_c/VelunCache"
  rm -f "$work/delivered"
  touch "$work/sink.reset"
  # Started 10 to 15 seconds before a minute, so that its first scan does not wait long; the
  # tree is read once more meanwhile, as it was right before the pipeline's run: what the page
  # cache gave up since (the machine's other work takes memory too) is not read from the disk by
  # the agent alone. The watcher starts first: a read that finds much of the tree gone from memory
  # can outlast the wait for the minute, and the scan must be timed from its start all the same.
  while [ "$(date +%-S)" -lt 45 ] || [ "$(date +%-S)" -gt 50 ]; do sleep 0.5; done
  "$@" "$velun" -c >"$work/velun-$round.log" 2>&1 &
  agent_pid=$!
  "$python" "$watch" "$VELUN_HOST_ROOT" "$uuid" "$agent_pid" "$files" 1800 "$tree" >"$work/scans" 2>"$work/watch.err" &
  local watcher=$!
  find "$tree" -type f -print0 | xargs -0 cat >/dev/null 2>&1 || true
  if ! wait "$watcher"; then
    cat "$work/watch.err" >&2
    tail -20 "$work/velun-$round.log" >&2
    exit 1
  fi
  [ "${DIAG:-}" != 1 ] || sed "s/^/round $round: /" "$work/watch.err"
  local agent="$agent_pid"
  [ $# -eq 0 ] || agent="$(ps -o pid= --ppid "$agent_pid" | tr -d ' ')"
  kill "$agent"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  rm -rf "$VELUN_HOST_ROOT"
}

windows_tree="Z:${tree//\//\\}"
[ "$tree" = / ] && windows_tree='Z:'
files="$(find "$tree" -type f | wc -l)"
echo "tree $tree: $files files, $(du -sh "$tree" 2>/dev/null | cut -f1); $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
start_sink
printf '%-6s %12s %10s %14s %12s %10s %12s %10s %16s %14s %12s %10s %9s\n' round sha512sum "cpu" "before/after" first "cpu" \
  rescan "cpu" first/sha512sum rescan/first delivery events/s repeated

# The pipeline over the tree: "<wall seconds> <cpu seconds>".
time_peer() {
  /usr/bin/time -f "%e %U %S" -o "$work/sum.time" \
    bash -c "find '$tree' -type f -print0 | xargs -0 sha512sum >/dev/null 2>&1" || true
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/sum.time"
}

: >"$work/rounds"
for round in $(seq 1 "$rounds"); do
  # Both read the tree from the page cache.
  find "$tree" -type f -print0 | xargs -0 cat >/dev/null 2>&1 || true
  read -r sum_before cpu_before < <(time_peer)
  agent_scans "$round"
  read -r sum_after cpu_after < <(time_peer)
  sum=$(awk -v a="$sum_before" -v b="$sum_after" 'BEGIN { printf "%.2f", (a + b) / 2 }')
  sum_cpu=$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.2f", (a + b) / 2 }')

  read -r _ first first_cpu < <(grep '^first ' "$work/scans")
  read -r _ rescan rescan_cpu < <(grep '^rescan ' "$work/scans")
  delivery=0
  repeated=-
  [ -s "$work/delivered" ] && read -r delivery repeated < <(awk '{ printf "%.2f %d\n", $2 - $1, $3 }' "$work/delivered")
  per_second="$(awk -v n="$files" -v s="$delivery" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print 0 }')"
  printf '%-6s %10s s %8s s %14s %10s s %8s s %10s s %8s s %16s %14s %10s s %10s %9s\n' "$round" "$sum" "$sum_cpu" \
    "$sum_before/$sum_after" "$first" "$first_cpu" "$rescan" "$rescan_cpu" "$(ratio "$first" "$sum")" \
    "$(ratio "$rescan" "$first")" "$delivery" "$per_second" "$repeated"
  echo "$sum $first $rescan $(ratio "$first" "$sum") $(ratio "$rescan" "$first") $delivery $per_second" >>"$work/rounds"
done

# The scans' threads are those that opened at least as many files as the tree holds (each scan
# runs on a thread of its own); lines strace splits around a wait count once.
calls=
if [ "${SYSCALLS:-}" = 1 ]; then
  agent_scans strace strace -f -qq -o "$work/strace.out"
  calls="$(awk -v files="$files" '
    / resumed>/ || $2 !~ /^[a-z0-9_]+\(/ { next }
    { tid = $1; name = $2; sub(/\(.*/, "", name); n[tid]++; by[tid, name]++; if (name == "openat") opened[tid]++ }
    END {
      for (t in opened) if (opened[t] >= files) { scans++; for (k in by) { split(k, p, SUBSEP); if (p[1] == t) total[p[2]] += by[k] } all += n[t] }
      if (scans == 0) { print "0"; exit }
      printf "%.2f", all / scans / files
      for (c in total) if (total[c] / scans / files >= 0.05) printf " %s=%.2f", c, total[c] / scans / files
      print ""
    }' "$work/strace.out")"
  echo "system calls of the scans' threads per regular file (scans of $files files, agent under strace): $calls"
  rm -f "$work/strace.out"
fi

column() { awk -v c="$1" '{ print $c }' "$work/rounds" | median; }
echo "fim first=$(column 2) rescan=$(column 3) sha512sum=$(column 1) first/sha512sum=$(column 4)" \
  "rescan/first=$(column 5) delivery=$(column 6) events/s=$(column 7)${calls:+ calls/file=${calls%% *}}"
