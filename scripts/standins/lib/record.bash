# Sourced by the demo's stand-ins: the call, as the program name and its
# quoted arguments, goes to $ZYT_STANDIN_LOG.
record() {
  [ -n "${ZYT_STANDIN_LOG:-}" ] || return 0
  local line=${0##*/} a q
  for a in "$@"; do printf -v q ' %q' "$a"; line+=$q; done
  printf '%s\n' "$line" >>"$ZYT_STANDIN_LOG"
}
