#pragma once
// The configuration backup: the backed-up paths, the notice that goes into
// every archive, and the archive made whole before it is sent.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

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

// The whole archive, or an error before any of it is given out. Each file is
// copied under the locks its writers take, without the writers' scratch
// siblings, so the archive is one moment of the appliance that its restore
// takes back.
Error makeBackup(std::string& archive);

}  // namespace zyt::appliance
