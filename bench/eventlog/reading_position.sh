# What the event-log benches share (sourced, not run): a host whose agent has saved its reading
# position at the end of the Security log, so that it reads every record written after.
# The sourcing script sets host_tool (velun-host) and local_key (the agent's registry key).

# While the agent runs: writes a record no objective wants and waits, 30 seconds at most, for
# the agent to save its reading position after it; fails when it did not.
save_reading_position() {
  "$host_tool" evt template Microsoft-Windows-Security-Auditing 4634 --write > /dev/null
  local i
  for i in $(seq 1 300); do
    "$host_tool" reg get "$local_key\\Status" LOG_TYPE_SECURITY 2>/dev/null | grep -q RecordId && return 0
    sleep 0.1
  done
  return 1
}
