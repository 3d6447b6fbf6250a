# Sourced by the package-tool stand-ins of the demo: each call is recorded,
# and the packages are the canned list beside this file until an install
# changes them (the changed list lives under $ZYT_STANDIN_STATE). No mirror
# is contacted and no package of the machine is read or touched.

# shellcheck source=lib/record.bash
. "$(dirname "${BASH_SOURCE[0]}")/record.bash"

pkg_state=$standin_state/packages
mark_running

# NAME INSTALLED CANDIDATE per line, comments dropped.
pkg_rows() {
  local f=$pkg_state
  [ -e "$f" ] || f=$(dirname "${BASH_SOURCE[0]}")/packages.list
  grep -v '^#' "$f"
}

# pkg_row NAME: sets installed and candidate (for the caller); false when
# NAME is not listed.
pkg_row() {
  local n i c
  while IFS=$'\t' read -r n i c; do
    if [ "$n" = "$1" ]; then
      # shellcheck disable=SC2034  # read by the stand-ins that source this
      installed=$i candidate=$c
      return 0
    fi
  done < <(pkg_rows)
  return 1
}

# pkg_install NAME[=VERSION]...: each listed package now at that version
# (or its candidate), with nothing newer offered.
pkg_install() {
  local wanted name version tmp n i c
  mkdir -p "$(dirname "$pkg_state")" || return 1
  tmp=$pkg_state.tmp
  pkg_rows >"$tmp.in" || return 1
  for wanted in "$@"; do
    name=${wanted%%=*} version=""
    [[ $wanted == *=* ]] && version=${wanted#*=}
    while IFS=$'\t' read -r n i c; do
      if [ "$n" = "$name" ]; then
        [ -n "$version" ] || { [ "$c" != - ] && version=$c || version=$i; }
        printf '%s\t%s\t-\n' "$n" "$version"
      else
        printf '%s\t%s\t%s\n' "$n" "$i" "$c"
      fi
    done <"$tmp.in" >"$tmp"
    mv "$tmp" "$tmp.in"
  done
  mv "$tmp.in" "$pkg_state"
}
