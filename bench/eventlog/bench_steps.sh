# Steps the event-log benches share (sourced): waiting for a file or a text in it, and a clean
# stop of the agent they started ($agent_pid).

wait_for_file() {  # file seconds
  local i
  for i in $(seq 1 $(($2 * 50))); do
    [ -s "$1" ] && return 0
    sleep 0.02
  done
  echo "no $1" >&2
  return 1
}

wait_for_text() {  # file text seconds
  local i
  for i in $(seq 1 $(($3 * 50))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "no \"$2\" in $1:" >&2
  tail -20 "$1" >&2
  return 1
}

stop_agent() {
  local status=0
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" || status=$?
  agent_pid=
  [ "$status" = 0 ] || echo "the agent ended with status $status" >&2
}
