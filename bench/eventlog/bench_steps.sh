# Steps the event-log benches share (sourced): waiting for a file or a text in it, a clean stop
# of the agent they started ($agent_pid), and the host a run of pace_bench.sh or comeback_bench.sh
# starts from.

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

# Starts an agent ($2, its host tool $1) on a new host at $VELUN_HOST_ROOT that holds the objective
# ($objective) and a destination whose port each run sets; $agent_pid is the agent, its log
# $work/prepare.log.
start_template_agent() {  # host_tool velun
  mkdir -p -m 700 "$VELUN_HOST_ROOT"
  "$1" reg set-values "$local_key\\Network" Destination1Host sz 127.0.0.1 \
    "$local_key\\Network" Destination1Port dword 9 "$local_key\\Network" Destination1SocketType dword 1 \
    "$local_key\\Objective" Objective1 sz "$objective" > /dev/null
  "$2" -c > "$work/prepare.log" 2>&1 &
  agent_pid=$!
  wait_for_text "$work/prepare.log" "Service started" 60
}

# The host every agent run starts from ($work/template): the objective ($objective), two
# destinations (their ports set per run), and the reading position a first start left at the end
# of the Security log; the template record goes to $work/template.xml. Uses $velun, $host_tool and
# $local_key, and save_reading_position (reading_position.sh).
prepare_host() {
  export VELUN_HOST_ROOT="$work/template"
  start_template_agent "$host_tool" "$velun"
  save_reading_position || { echo "the agent left no reading position in the Security log" >&2; return 1; }
  stop_agent
  "$host_tool" evt template Microsoft-Windows-Security-Auditing 4624 > "$work/template.xml"
}
