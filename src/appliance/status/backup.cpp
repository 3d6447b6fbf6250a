#include "appliance/status/backup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/temp_file.h"

extern char** environ;

namespace zyt::appliance {

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string waitText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return "signal: " + std::string(strsignal(WTERMSIG(status)));
  return "unknown wait status";
}

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The notice in a private directory of its own; empty when it cannot be had.
std::string writeNotice() {
  std::string dir = tempDir() + "/zyt-backup-notice-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return {};
  const std::string file = dir + "/" + std::string(kBackupNoticePath);
  const std::string parent = file.substr(0, file.rfind('/'));
  if (mkdirAll(parent, 0700) || writeFile(file, backupNoticeText(), 0600)) {
    removeTree(dir);
    return {};
  }
  return dir;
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
  s->noticeDir_ = writeNotice();
  const std::string tar = lookPath("tar");
  if (tar.empty()) return Error("exec: \"tar\": executable file not found in $PATH");
  std::vector<std::string> store = {"tar"};
  for (std::string& a : systemBackupTarArgs(s->noticeDir_, sysPath("/")))
    store.push_back(std::move(a));
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return pathError("open", "/dev/null", errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Its messages are not the client's business.
  posix_spawn_file_actions_adddup2(&actions, devNull, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tar.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  ::close(devNull);
  if (rc != 0) {
    ::close(fds[0]);
    return pathError("fork/exec", tar, rc);
  }
  s->pid_ = pid;
  s->fd_ = fds[0];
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
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  failure_ = waitText(status);
  if (failure_.empty()) return true;
  logf("backup tar failed: {}", failure_);
  return false;
}

BackupStream::~BackupStream() {
  if (fd_ >= 0) ::close(fd_);
  if (pid_ > 0) {
    // The client went away mid-archive: nobody reads the rest.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  removeTree(noticeDir_);
}

}  // namespace zyt::appliance
