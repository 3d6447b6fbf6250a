#pragma once
// The configuration backup: the backed-up paths, the notice that goes into
// every archive, and the archive streamed from `tar` as it is produced.
#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/scratch_file.h"

namespace zyt::appliance {

// Relative to "/", in archive order.
inline constexpr std::array<std::string_view, 7> systemBackupPaths = {
    "etc/zyt",
    "etc/nftables.conf",
    "etc/unbound",
    "etc/kea",
    "etc/network/interfaces.d",
    "etc/systemd/system/zyt-api.service",
    "etc/systemd/system/zyt-ui-dev.service",
};
inline constexpr std::string_view kBackupNoticePath = "etc/zyt/ZYT-OS-BACKUP-README.txt";

// What the archive holds and what it leaves out; plain text, lines of at
// most 80 characters.
std::string backupNoticeText();
// "zyt-os-backup-YYYYMMDD-HHMMSS.tar.gz" for a Unix time, in local time.
std::string backupFileName(int64_t unixSeconds);
// The arguments after "tar": the notice from `noticeDir` when it is not
// empty, then the backed-up paths under `root` that exist.
std::vector<std::string> systemBackupTarArgs(const std::string& noticeDir, const std::string& root);

// One running backup: `tar` writing the archive into a pipe, read piece by
// piece. Ending the object ends `tar` if it still runs and removes the
// notice's directory.
class BackupStream {
 public:
  ~BackupStream();
  BackupStream(const BackupStream&) = delete;
  BackupStream& operator=(const BackupStream&) = delete;

  // Writes the notice and starts `tar`; an error when `tar` cannot run.
  static Error start(std::unique_ptr<BackupStream>& out);
  // The next piece into `chunk` (empty at the end of a good archive). False
  // when `tar` failed, after logging it: what was sent is all there is.
  bool next(std::string& chunk);
  // The failure's text once next() has returned false.
  const std::string& failure() const { return failure_; }

 private:
  BackupStream() = default;
  bool finish();

  pid_t pid_ = -1;
  int fd_ = -1;
  ScratchDir noticeDir_;  // the notice archived with the configuration
  std::string failure_;
  bool done_ = false;
};

}  // namespace zyt::appliance
