#pragma once
// Restoring a configuration backup. The upload is a stranger's file until
// every check has passed: it is unpacked with a bound, its members must be
// regular files and directories at or under the backed-up paths, each file
// is decoded, checked and rendered by its owner (appliance/restore_checks.h)
// or left as the appliance has it, and only then is each file staged beside
// its target and renamed over it. Nothing live changes before that.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/failure_kind.h"
#include "model/firewall_v2.h"
#include "platform/config_file.h"

namespace zyt::appliance {

// Past this the unpacked archive is refused, whatever it compresses to.
inline constexpr uint64_t kRestoreUnpackedLimit = uint64_t{256} << 20;
// A backup of this appliance holds the service's own files (a few dozen) and
// the image's resolver, DHCP and interface files (tens more); 10,000 leaves a
// hundredfold room while each member's checks and commit stay cheap.
inline constexpr int64_t kRestoreMemberLimit = 10000;

// A file of the archive that the restore left as the appliance has it.
struct KeptFile {
  std::string file;  // the member, relative to "/"
  std::string why;
  bool operator==(const KeptFile&) const = default;
};

struct RestoreOutcome {
  std::optional<FailureKind> failure;  // set when the restore was refused or failed
  std::string error;    // and why
  std::string log;      // the extraction's output when it failed
  int64_t entries = 0;  // lines of the archive's listing
  std::vector<std::string> warnings;  // follow-ups that failed after a restore
  std::vector<std::string> restored;  // the files written, as their owners render them
  std::vector<KeptFile> kept;         // the files the appliance keeps, and why
  // The restored configuration file as the restore read it (while this is
  // held, the file's readers take it instead of reading the file again), and
  // its firewall section as the check decoded it; empty when the archive
  // holds no configuration file or it no such section.
  std::shared_ptr<const config::ReplacedDocument> config;
  std::shared_ptr<const firewall::FirewallConfigV2> firewall;
};

// The gzip-compressed tar `upload` over the system tree (sysPath("/")),
// then the follow-ups registered in model/restore_registry.h.
RestoreOutcome restoreBackup(std::string_view upload);

// Where a restore's commit keeps its journal; start-up undoes a commit that
// left it behind (platform/file_set.h).
std::string restoreJournalPath();

// Start-up: the scratch of restores that a kill cut short (it holds the
// administrator's hash and the WireGuard key), but for one a live restore
// of another process still holds.
void sweepRestoreScratch();

}  // namespace zyt::appliance
