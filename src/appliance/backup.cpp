#include "appliance/backup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"

namespace zyt::appliance {

namespace {

constexpr size_t kChunk = 64 * 1024;

// The notice in a private directory of its own; false (the archive goes
// without it) when it cannot be written.
bool writeNotice(ScratchDir& dir) {
  if (ScratchDir::create("zyt-backup-notice-", dir)) return false;
  const std::string file = dir.path() + "/" + std::string(kBackupNoticePath);
  const std::string parent = file.substr(0, file.rfind('/'));
  return !mkdirAll(parent, 0700) && !writeFile(file, backupNoticeText(), 0600);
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

Error BackupStream::start(std::unique_ptr<BackupStream>& out) {
  std::unique_ptr<BackupStream> s(new BackupStream());
  const bool notice = writeNotice(s->noticeDir_);
  std::vector<std::string> argv = {"tar"};
  for (std::string& a : systemBackupTarArgs(notice ? s->noticeDir_.path() : "", sysPath("/"))) {
    argv.push_back(std::move(a));
  }
  ReadingChild child;
  if (Error e = startReading(argv, child)) return e;
  s->pid_ = child.pid;
  s->fd_ = child.fd;
  out = std::move(s);
  return {};
}

bool BackupStream::next(std::string& chunk) {
  chunk.clear();
  if (done_) return true;
  chunk.resize(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n > 0) {
      chunk.resize(static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    chunk.clear();
    done_ = true;
    return finish();
  }
}

bool BackupStream::finish() {
  ::close(fd_);
  fd_ = -1;
  failure_ = waitChild(pid_);
  pid_ = -1;
  if (failure_.empty()) return true;
  logf("backup tar failed: {}", failure_);
  return false;
}

BackupStream::~BackupStream() {
  if (fd_ >= 0) ::close(fd_);
  if (pid_ > 0) {
    // The client went away mid-archive: nobody reads the rest.
    ::kill(-pid_, SIGKILL);
    (void)waitChild(pid_);
  }
}

}  // namespace zyt::appliance
