#include <fmt/core.h>

#include "platform/package_lock.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "system/packages.h"

namespace zyt::system {

namespace {

// Nothing from a request is substituted: the target arrives as $1.
constexpr std::string_view kScriptBody = R"SCRIPT(
TARGET="${1:-}"
STARTED=""

# Values for the status file: backslashes and quotes escaped, control
# characters dropped, so the file always parses.
json_str() {
  printf '%s' "$1" | tr -d '\000-\037\177' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'
}

# in_progress stage detail finished_at success
write_status() {
  printf '{"in_progress":%s,"stage":"%s","detail":"%s","started_at":"%s","finished_at":"%s","success":%s}\n' \
    "$1" "$(json_str "$2")" "$(json_str "$3")" "$(json_str "$STARTED")" "$(json_str "$4")" "$5" \
    > "$STATUS_TMP" && mv -f "$STATUS_TMP" "$STATUS"
}

log() {
  printf '%s\n' "$*" | tee -a "$LOG"
}

tools_busy() {
  pgrep -x apt-get >/dev/null || pgrep -x apt >/dev/null || pgrep -x dpkg >/dev/null
}

# A package run ends within the service's deadline for its own package
# runs, so no run holds the package lock forever; nothing it starts keeps
# the lock's descriptor.
pkg() {
  timeout -k 10 "$PKG_DEADLINE" "$@" 9>&-
}

: > "$LOG"
STARTED="$(date -Is)"
write_status true updating "" "" false

# The service's package lock: its installs and this run take turns, and
# this run holds it to the end.
mkdir -p "$(dirname "$PKG_LOCK")"
exec 9>>"$PKG_LOCK"
if ! flock -n 9; then
  log "==> Waiting for another package run to finish..."
  flock 9
fi

# Only a repair: the lock files stay, since a holder that pgrep misses
# (unattended-upgrade) would lose them.
if ! tools_busy; then
  pkg dpkg --configure -a >>"$LOG" 2>&1 || true
fi

log "==> Refreshing package lists from the ZYT mirror..."
if ! pkg apt-get update -o Acquire::ForceIPv4=true >>"$LOG" 2>&1; then
  log "ERROR: apt update failed"
  write_status false failed "apt update failed" "$(date -Is)" false
  exit 1
fi

pkg apt-get install -y -f -o Dpkg::Options::=--force-confold >>"$LOG" 2>&1 || true

write_status true installing "" "" false
log ""
log "==> Installing updates: $TARGET"

rc=0
if [ "$TARGET" = "FULL" ]; then
  pkg apt-get upgrade -y --with-new-pkgs -o Dpkg::Options::=--force-confold >>"$LOG" 2>&1 || rc=$?
else
  read -r -a PKGS <<< "$TARGET"
  pkg apt-get install -y -o Dpkg::Options::=--force-confold -- "${PKGS[@]}" >>"$LOG" 2>&1 || rc=$?
fi

pkg apt-get install -y -f -o Dpkg::Options::=--force-confold >>"$LOG" 2>&1 || true
pkg dpkg --configure -a >>"$LOG" 2>&1 || true

REBOOT_NAMES="$(grep -oE 'Unpacking (linux-image[^ ]*|linux-headers[^ ]*|systemd|libc6)' "$LOG" \
  | awk '{print $2}' | sort -u || true)"
if [ -n "$REBOOT_NAMES" ]; then
  printf '%s\n' "$REBOOT_NAMES" > "$REBOOT_PKGS"
  : > "$REBOOT_MARK"
  log ""
  log "==> NOTE: a reboot is required to activate: $(printf '%s' "$REBOOT_NAMES" | tr '\n' ' ')"
fi

# A package's postinstall may restart the service and fail the install step
# after everything went in; nothing left to upgrade counts as success.
ok=0
if [ "$rc" -eq 0 ]; then
  ok=1
elif ! pkg apt list --upgradable 2>/dev/null | grep -q upgradable; then
  ok=1
fi

if [ "$ok" -eq 1 ]; then
  log ""
  log "==> Update complete. System is up to date."
  write_status false complete "" "$(date -Is)" true
else
  DETAIL="$(tail -n 3 "$LOG" | tr -d '"' | awk 'NR > 1 { printf " " } { printf "%s", $0 }' | cut -c1-200)"
  log ""
  log "==> Update FAILED."
  write_status false failed "$DETAIL" "$(date -Is)" false
fi
)SCRIPT";

}  // namespace

std::string upgradeScript() {
  const std::string status = sysPath("/var/lib/zyt/update-status.json");
  return fmt::format(
      "#!/bin/bash\n"
      "# Runs as a transient unit of its own, detached from zyt-api: upgrading the\n"
      "# appliance's own package restarts the service, and this run must outlive it.\n"
      "set -uo pipefail\n"
      "export DEBIAN_FRONTEND=noninteractive\n"
      "STATUS={}\nSTATUS_TMP={}\nLOG={}\nREBOOT_MARK={}\nREBOOT_PKGS={}\n"
      "PKG_LOCK={}\nPKG_DEADLINE={:.3f}\n{}",
      shellQuote(status), shellQuote(status + ".tmp"),
      shellQuote(sysPath("/var/lib/zyt/upgrade.log")),
      shellQuote(sysPath("/var/lib/zyt/reboot-required")),
      shellQuote(sysPath("/var/lib/zyt/reboot-required.pkgs")),
      shellQuote(sysPath(std::string(kPackageLockFile))),
      std::chrono::duration<double>(packageToolDeadline.load()).count(), kScriptBody);
}

}  // namespace zyt::system
