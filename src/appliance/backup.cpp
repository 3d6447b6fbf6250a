#include "appliance/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "appliance/dhcp.h"
#include "platform/config_file.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/scratch_file.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::appliance {

namespace {

// The notice in a private directory of its own; false (the archive goes
// without it) when it cannot be written.
bool writeNotice(ScratchDir& dir) {
  if (ScratchDir::create("zyt-backup-notice-", dir)) return false;
  const std::string file = dir.path() + "/" + std::string(kBackupNoticePath);
  const std::string parent = file.substr(0, file.rfind('/'));
  return !mkdirAll(parent, 0700) && !writeFile(file, backupNoticeText(), 0600);
}

// `from` copied to `to` with its modes, owners and times: directories
// whole, files read in one go (a writer replaces them by rename, so each is
// its old or its new text), the writers' scratch and the notice left out. A
// path that vanished while it was read was removed by its writer.
Error copyForBackup(const std::string& from, const std::string& to, const std::string& rel) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return pathError("lstat", from, errno);
  }
  const auto keepMeta = [&st](const std::string& path) {
    if (::geteuid() == 0) (void)::lchown(path.c_str(), st.st_uid, st.st_gid);
    if (!S_ISLNK(st.st_mode)) (void)::chmod(path.c_str(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  const std::string parent = to.substr(0, to.rfind('/'));
  if (Error e = mkdirAll(parent, 0700)) return e;
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", to, errno);
    std::vector<std::string> names;
    if (Error e = readDir(from, names)) {
      if (!fileExists(from)) return {};
      return e;
    }
    for (const std::string& n : names) {
      const std::string sub = rel + "/" + n;
      if (isScratchSibling(n) || sub == kBackupNoticePath) continue;
      if (Error e = copyForBackup(from + "/" + n, to + "/" + n, sub)) return e;
    }
    keepMeta(to);
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return errno == ENOENT ? Error() : pathError("readlink", from, errno);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return pathError("symlink", to, errno);
    keepMeta(to);
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};  // a socket or a pipe holds no configuration
  std::string data;
  if (Error e = readFile(from, data)) {
    if (!fileExists(from)) return {};
    return e;
  }
  if (Error e = writeFile(to, data, 0600)) return e;
  keepMeta(to);
  return {};
}

}  // namespace

std::string backupNoticeText() {
  return "ZYT OS configuration backup\n"
         "===========================\n"
         "\n"
         "Treat this archive as a secret. It holds credential material in plain text:\n"
         "\n"
         "  - etc/zyt/config.json holds the WireGuard server private key. Whoever holds\n"
         "    this archive can impersonate the firewall's WireGuard endpoint.\n"
         "  - etc/zyt/admin.json holds the administrator password hash.\n"
         "  - The configuration file also describes the internal network in detail,\n"
         "    through every firewall rule, alias and zone.\n"
         "\n"
         "Store it encrypted. If a copy is ever mishandled, rotate the WireGuard server\n"
         "key (VPN -> WireGuard -> regenerate keypair in the web interface). Rotating\n"
         "it invalidates every issued WireGuard client configuration, so plan the\n"
         "re-issue of those configurations.\n"
         "\n"
         "WHAT IS *NOT* IN HERE\n"
         "---------------------\n"
         "\n"
         "OpenVPN's certificate material under /var/lib/zyt/openvpn (the certificate\n"
         "authority, the server key, the tls-crypt key and the client index) is not in\n"
         "this archive. A restore onto a fresh appliance gives an OpenVPN server that\n"
         "the configuration marks as enabled but that has no certificates. Back that\n"
         "directory up separately, or re-create the authority and re-issue every\n"
         "OpenVPN client after a restore.\n"
         "\n"
         "No client identity is in this archive: the OpenVPN client keys stay with that\n"
         "certificate material outside it, and WireGuard client private keys are never\n"
         "stored by the appliance.\n";
}

std::string backupFileName(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return std::string("zyt-os-backup-") + stamp + ".tar.gz";
}

std::vector<std::string> systemBackupTarArgs(const std::string& noticeDir,
                                             const std::string& root) {
  std::vector<std::string> args = {"czf", "-"};
  if (!noticeDir.empty()) {
    args.insert(args.end(), {"-C", noticeDir, std::string(kBackupNoticePath),
                             "--exclude=" + std::string(kBackupNoticePath)});
  }
  args.insert(args.end(), {"-C", root});
  // A path this appliance lacks would fail the whole run after the others.
  const std::string base = root.ends_with("/") ? root : root + "/";
  for (std::string_view p : systemBackupPaths) {
    struct stat st {};
    if (::lstat((base + std::string(p)).c_str(), &st) == 0) args.emplace_back(p);
  }
  return args;
}

Error makeBackup(std::string& archive) {
  archive.clear();
  ScratchDir dir;
  if (Error e = ScratchDir::create("zyt-backup-", dir)) return wrapError("backup scratch", e);
  ScratchDir notice;
  const bool withNotice = writeNotice(notice);
  const std::string tree = dir.path() + "/tree";
  const std::string live = sysPath("/");
  const std::string liveBase = live.ends_with("/") ? live : live + "/";
  {
    std::scoped_lock lk(keaConfigMutex(), config::writeMutex());
    for (std::string_view p : systemBackupPaths) {
      if (Error e = copyForBackup(liveBase + std::string(p), tree + "/" + std::string(p), std::string(p))) {
        logf("backup failed: {}", e.message());
        return wrapError("backup", e);
      }
    }
  }
  std::vector<std::string> args = systemBackupTarArgs(withNotice ? notice.path() : "", tree);
  RunResult r = tools::run("tar", std::move(args), {.timeout = std::chrono::minutes(5)});
  if (r.error) {
    std::string why = r.error.message();
    if (const std::string_view err = text::trimSpace(r.err); !err.empty()) why += ": " + std::string(err);
    logf("backup tar failed: {}", why);
    return Error("backup tar failed: " + why);
  }
  archive = std::move(r.out);
  return {};
}

}  // namespace zyt::appliance
