# What the TCP benches share (sourced, not run): delivery_bench's counting receiver on 127.0.0.1
# and rsyslog relaying TCP to TCP (imtcp to omfwd, the line as received) in front of it.
#
# The sourcing script sets: work (a private directory), receiver (the delivery_bench program) and
# lines (the lines a run sends), and may set receiver_busy (non-empty: the receiver polls without
# sleeping); it calls receiver_peers_cleanup from its own EXIT trap.

receiver_pid=
rsyslog_pid=

receiver_peers_cleanup() {
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null || true
  [ -n "$rsyslog_pid" ] && kill "$rsyslog_pid" 2>/dev/null || true
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts the receiver for `lines` lines; sets receiver_port.
start_receiver() {
  rm -f "$work/result" "$work/port"
  "$receiver" receive "$lines" "$work/result" ${receiver_busy:+busy} > "$work/port" &
  receiver_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  receiver_port="$(head -n1 "$work/port")"
}

# Waits for the receiver; prints "<rate> <lines>".
receiver_rate() {
  # Called in a subshell, which cannot wait for the receiver: it polls for its end instead.
  while [ ! -f "$work/result" ] && kill -0 "$receiver_pid" 2>/dev/null; do sleep 0.02; done
  local got=0 seconds=0
  [ -f "$work/result" ] && read -r got seconds < "$work/result"
  awk -v l="$got" -v s="$seconds" 'BEGIN { if (s > 0) printf "%.0f %d\n", l / s, l; else printf "0 %d\n", l }'
}

# Starts rsyslog relaying to the receiver; sets rsyslog_port (where it listens) once it accepts.
start_rsyslog_relay() {
  rsyslog_port="$(free_port)"
  mkdir -p "$work/rsyslog-state"
  cat > "$work/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog-state" maxMessageSize="64k")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$rsyslog_port")
template(name="asReceived" type="string" string="%rawmsg%\n")
action(type="omfwd" target="127.0.0.1" port="$receiver_port" protocol="tcp" template="asReceived")
CONF
  /usr/sbin/rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslog.pid" &
  rsyslog_pid=$!
  for _ in $(seq 1 100); do
    /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$rsyslog_port)).close()" 2>/dev/null && break
    sleep 0.05
  done
  rsyslog_ticks="$(awk '{ print $14 + $15 }' "/proc/$rsyslog_pid/stat")"
}

# Stops rsyslog; prints its CPU per line (microseconds) since it started.
stop_rsyslog_relay() {
  local ticks
  ticks="$(awk '{ print $14 + $15 }' "/proc/$rsyslog_pid/stat")"
  kill "$rsyslog_pid" 2>/dev/null || true
  wait "$rsyslog_pid" 2>/dev/null || true
  rsyslog_pid=
  awk -v t="$((ticks - rsyslog_ticks))" -v hz="$(getconf CLK_TCK)" -v n="$lines" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'; }
