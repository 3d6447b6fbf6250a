# Sourced by the demo's stand-ins: the call, as the program name and its
# quoted arguments, goes to $ZYT_STANDIN_LOG.
record() {
  [ -n "${ZYT_STANDIN_LOG:-}" ] || return 0
  local line=${0##*/} a q
  for a in "$@"; do printf -v q ' %q' "$a"; line+=$q; done
  printf '%s\n' "$line" >>"$ZYT_STANDIN_LOG"
}

# What the stand-ins keep between calls (packages, timers, running tools).
standin_state=${ZYT_STANDIN_STATE:-${TMPDIR:-/tmp}/zyt-standin-state-$(id -u)}

# While this stand-in runs, the pgrep stand-in sees it under its own name.
mark_running() {
  mkdir -p "$standin_state/running" || return 0
  running_mark=$standin_state/running/$$.${0##*/}
  : >"$running_mark"
  trap 'rm -f "$running_mark"' EXIT
}
