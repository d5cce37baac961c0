#!/usr/bin/env bash
# The agent program's start and idle cost, beside rsyslog measured in the same run:
#   - start to first heartbeat: from starting `velun -c` on a fresh host root (heartbeats on, one
#     TCP destination) to the first heartbeat line written by the receiving rsyslog; beside it,
#     rsyslog's own start to accepting connections;
#   - idle: the agent on built-in defaults with one TCP destination and no events, sampled for
#     IDLE_SECONDS: its resident set (largest sample; its proportional share PSS beside it, which
#     counts the shared libraries' pages once per process sharing them) and CPU (user + system
#     ticks over the wall time, in % of one core) with its wake-ups per second; beside it the
#     same figures of the receiving rsyslog, and the CPU of a bare loop that only sleeps 20 ms at
#     a time (the agent's idle pass rate): what the wake-ups alone cost on this machine now.
# Not part of CI.
#
# Usage: bench/service/agent_idle_bench.sh [build directory, default build/release]
#        IDLE_SECONDS=60 ROUNDS=3 by default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
velun="$build/src/program/velun"
host_tool="$build/tools/velun-host/velun-host"
idle_seconds="${IDLE_SECONDS:-60}"
rounds="${ROUNDS:-3}"
[ -x "$velun" ] && [ -x "$host_tool" ] || { echo "build velun and velun-host in $build first" >&2; exit 1; }
[ -x /usr/sbin/rsyslogd ] || { echo "rsyslog is missing (scripts/setup installs it)" >&2; exit 1; }

work="$(mktemp -d)"
agent_pid=
rsyslog_pid=
loop_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$loop_pid" ] && kill "$loop_pid" 2>/dev/null || true
  [ -n "$rsyslog_pid" ] && kill "$rsyslog_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
accepts() { /usr/bin/python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1',$1)))" 2>/dev/null; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
# Voluntary context switches of every thread of the process.
wakeups() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
hz="$(getconf CLK_TCK)"

# Starts rsyslog with a TCP input on a free port, writing raw lines to $dir/out.log; sets
# rsyslog_pid, rsyslog_port and rsyslog_ready_ms.
start_rsyslog() {
  local dir="$1"
  mkdir -p "$dir"
  rsyslog_port="$(free_port)"
  cat > "$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$rsyslog_port")
template(name="raw" type="string" string="%rawmsg%\n")
action(type="omfile" file="$dir/out.log" template="raw" flushOnTXEnd="on" asyncWriting="off")
EOF
  local start; start="$(now_ns)"
  /usr/sbin/rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslog.pid" &
  rsyslog_pid=$!
  until accepts "$rsyslog_port"; do sleep 0.005; done
  rsyslog_ready_ms=$(( ($(now_ns) - start) / 1000000 ))
}

stop_rsyslog() { kill "$rsyslog_pid" 2>/dev/null; wait "$rsyslog_pid" 2>/dev/null || true; rsyslog_pid=; }

# A fresh host root whose agent sends to the TCP port; heartbeats every minute when $2 is 1.
fresh_host() {
  export VELUN_HOST_ROOT="$1"
  mkdir -p -m 700 "$VELUN_HOST_ROOT"
  local key='HKLM\SOFTWARE\Kovarent\AuditService'
  "$host_tool" reg set "$key\\Network" Destination1Host sz 127.0.0.1 >/dev/null
  "$host_tool" reg set "$key\\Network" Destination1Port dword "$rsyslog_port" >/dev/null
  "$host_tool" reg set "$key\\Network" Destination1SocketType dword 1 >/dev/null
  mkdir -p "$VELUN_HOST_ROOT/drive_c/VelunCache"
  "$host_tool" reg set "$key\\Config" CachePath sz 'C:\VelunCache' >/dev/null
  if [ "$2" = 1 ]; then "$host_tool" reg set "$key\\Config" HeartBeat dword 1 >/dev/null; fi
}

echo "round  start-to-heartbeat(ms)  rsyslog-start-to-listen(ms)  agent-RSS/PSS(MiB)  agent-CPU(%)  agent-wakeups/s  rsyslog-RSS/PSS(MiB)  rsyslog-CPU(%)  bare-loop-CPU(%)"
for round in $(seq 1 "$rounds"); do
  # Start to first heartbeat.
  start_rsyslog "$work/r$round-start"
  fresh_host "$work/h$round-start" 1
  start="$(now_ns)"
  "$velun" -c > "$work/agent-$round-start.log" 2>&1 &
  agent_pid=$!
  until grep -q "Heartbeats have been enabled" "$work/r$round-start/out.log" 2>/dev/null; do sleep 0.002; done
  heartbeat_ms=$(( ($(now_ns) - start) / 1000000 ))
  kill -TERM "$agent_pid"; wait "$agent_pid" || true; agent_pid=
  listen_ms="$rsyslog_ready_ms"
  stop_rsyslog

  # Idle on defaults with one TCP destination.
  start_rsyslog "$work/r$round-idle"
  fresh_host "$work/h$round-idle" 0
  "$velun" -c > "$work/agent-$round-idle.log" 2>&1 &
  agent_pid=$!
  until grep -q "Service started" "$work/agent-$round-idle.log" 2>/dev/null; do sleep 0.01; done
  /usr/bin/perl -e 'select(undef, undef, undef, 0.02) while 1' &
  loop_pid=$!
  sleep 2  # the start's own work settles
  a0="$(ticks "$agent_pid")"; r0="$(ticks "$rsyslog_pid")"; l0="$(ticks "$loop_pid")"; w0="$(wakeups "$agent_pid")"; t0="$(now_ns)"
  agent_rss=0; rsyslog_rss=0
  for _ in $(seq 1 "$idle_seconds"); do
    sleep 1
    a="$(rss_kib "$agent_pid")"; r="$(rss_kib "$rsyslog_pid")"
    [ "$a" -gt "$agent_rss" ] && agent_rss="$a"
    [ "$r" -gt "$rsyslog_rss" ] && rsyslog_rss="$r"
  done
  a1="$(ticks "$agent_pid")"; r1="$(ticks "$rsyslog_pid")"; l1="$(ticks "$loop_pid")"; w1="$(wakeups "$agent_pid")"; t1="$(now_ns)"
  kill "$loop_pid"; wait "$loop_pid" 2>/dev/null || true; loop_pid=
  agent_pss="$(pss_kib "$agent_pid")"; rsyslog_pss="$(pss_kib "$rsyslog_pid")"
  kill -TERM "$agent_pid"; wait "$agent_pid" || true; agent_pid=
  stop_rsyslog
  awk -v round="$round" -v hb="$heartbeat_ms" -v ls="$listen_ms" -v ar="$agent_rss" -v rr="$rsyslog_rss" \
      -v ap="$agent_pss" -v rp="$rsyslog_pss" -v wd="$((w1 - w0))" \
      -v ad="$((a1 - a0))" -v rd="$((r1 - r0))" -v ld="$((l1 - l0))" -v hz="$hz" -v ns="$((t1 - t0))" 'BEGIN {
    wall = ns / 1e9
    printf "%5d  %22d  %27d  %9.1f/%-8.1f  %12.2f  %15.0f  %11.1f/%-8.1f  %14.2f  %16.2f\n", round, hb, ls, ar / 1024, ap / 1024,
           100 * ad / hz / wall, wd / wall, rr / 1024, rp / 1024, 100 * rd / hz / wall, 100 * ld / hz / wall
  }'
done
