#include "platform/config_file.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "platform/files.h"
#include "platform/text.h"

namespace zyt {
namespace {

using Clock = std::chrono::steady_clock;

// How long to keep draining after the deadline kill: only a process that left
// the group can still hold a pipe open by then.
constexpr std::chrono::milliseconds kDrainAfterKill{500};

// The exec package's names; strsignal words them differently.
std::string signalText(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Keeps our descriptors off 0-2, so the child's dup2 onto 0-2 can never
// overwrite one it still has to copy (a daemon may run with 0-2 closed).
int above2(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error("pipe2: " + errnoText(errno));
  readEnd.reset(above2(p[0]));
  writeEnd.reset(above2(p[1]));
  if (!readEnd.open() || !writeEnd.open()) return Error("fcntl: " + errnoText(errno));
  return {};
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Returns the file found for `name`, "" if none; `relative` tells that it was
// found through a relative PATH entry (such as an empty one, meaning ".").
std::string findOnPath(const std::string& name, bool& relative) {
  relative = false;
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
  const char* env = std::getenv("PATH");
  const std::string_view list = env ? env : "";
  if (list.empty()) return "";
  for (size_t start = 0;;) {
    const size_t colon = list.find(':', start);
    std::string dir(list.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (dir.empty()) dir = ".";
    if (dir.back() != '/') dir.push_back('/');
    std::string candidate = dir + name;
    if (isExecutable(candidate)) {
      relative = candidate.front() != '/';
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return "";
}

std::vector<std::string> buildEnv(const RunOptions& opts) {
  std::vector<std::string> env;
  if (opts.env) {
    env = *opts.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    // An inherited PWD would name our directory, not the child's.
    if (!opts.dir.empty()) {
      std::string pwd = opts.dir;
      if (pwd.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) pwd = std::string(cwd) + "/" + pwd;
      }
      env.push_back("PWD=" + pwd);
    }
  }
  // Later entries win, the way the exec package de-duplicates.
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  auto add = [&](const std::string& kv) {
    const size_t eq = kv.find('=', kv.empty() || kv[0] != '=' ? 0 : 1);
    if (eq == std::string::npos) {
      out.push_back(kv);
      return;
    }
    const std::string key = kv.substr(0, eq);
    if (auto it = index.find(key); it != index.end()) {
      out[it->second] = kv;
    } else {
      index.emplace(key, out.size());
      out.push_back(kv);
    }
  };
  for (const auto& kv : env) add(kv);
  for (const auto& kv : opts.extraEnv) add(kv);
  return out;
}

std::vector<char*> cArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writing to a pipe whose reader has gone raises SIGPIPE in the writing
// thread. Keep it blocked while feeding the child and swallow the one we
// caused, so the process's own SIGPIPE handling stays untouched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (raised_ && !alreadyPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool alreadyPending_ = false;
  bool raised_ = false;
};

int pollMillis(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so the wake-up is never early; poll takes an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

void drainOnce(Fd& fd, std::string& into, std::string* both = nullptr) {
  char buf[65536];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    if (both) both->append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Starts `path` with the given standard streams and nothing else open, in a
// process group of its own (so a kill reaches everything it starts), every
// signal at its default and none blocked. Returns posix_spawn's result.
int spawnChild(const std::string& path, std::vector<char*>& argv, std::vector<char*>& envp,
               const std::array<int, 3>& stdio, const std::string& dir, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, stdio[i], i);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Whatever a library opened without O_CLOEXEC stays with us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked or ignored signals of the service are not the child's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// The exec package's text of how a child ended; empty for exit status 0.
std::string waitStatusText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status";
}

}  // namespace

std::string lookPath(const std::string& name) {
  bool relative = false;
  std::string found = findOnPath(name, relative);
  // The exec package refuses programs found relative to the working directory.
  return relative ? "" : found;
}

RunResult runProcess(const RunOptions& opts) {
  if (!opts.argv.empty()) config::assertOutsideUpdateCycle("run " + opts.argv[0]);
  RunResult res;
  if (opts.argv.empty() || opts.argv[0].empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  const std::string& name = opts.argv[0];
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    bool relative = false;
    path = findOnPath(name, relative);
    if (path.empty()) {
      res.error = errorf("exec: {}: executable file not found in $PATH", text::quote(name));
      return res;
    }
    if (relative) {
      res.error = errorf("exec: {}: cannot run executable found relative to current directory",
                         text::quote(name));
      return res;
    }
  }
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) {
      res.error = pathError("chdir", opts.dir, errno);
      return res;
    }
  }

  std::vector<std::string> argvStore = opts.argv;
  std::vector<std::string> envStore = buildEnv(opts);
  std::vector<char*> argv = cArray(argvStore);
  std::vector<char*> envp = cArray(envStore);

  Fd inChild, inParent, outRead, outWrite, errRead, errWrite;
  if (opts.stdinData) {
    if (Error e = makePipe(inChild, inParent)) {
      res.error = e;
      return res;
    }
  } else {
    inChild.reset(above2(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!inChild.open()) {
      res.error = pathError("open", "/dev/null", errno);
      return res;
    }
  }
  Fd outFile;
  if (opts.outputToFile) {
    outFile.reset(above2(::memfd_create("zyt-run-output", MFD_CLOEXEC)));
    if (!outFile.open()) {
      res.error = Error("memfd_create: " + errnoText(errno));
      return res;
    }
  } else if (Error e = makePipe(outRead, outWrite)) {
    res.error = e;
    return res;
  }
  if (!opts.combinedOutput) {
    if (Error e = makePipe(errRead, errWrite)) {
      res.error = e;
      return res;
    }
  }

  pid_t pid = -1;
  const int outFd = opts.outputToFile ? outFile.get() : outWrite.get();
  const int rc = spawnChild(path, argv, envp,
                            {inChild.get(), outFd, opts.combinedOutput ? outFd : errWrite.get()},
                            opts.dir, pid);
  if (rc != 0) {
    res.error = pathError("fork/exec", path, rc);
    return res;
  }
  inChild.reset();
  outWrite.reset();
  errWrite.reset();
  // Without an output pipe to see closed, the loop below watches the child
  // itself: its pidfd turns readable when it ends (it is reaped only below).
  Fd running;
  if (opts.outputToFile) {
    running.reset(above2(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
    if (!running.open()) {
      res.error = Error("pidfd_open: " + errnoText(errno));
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return res;
    }
  }

  std::string_view input;
  if (opts.stdinData) input = *opts.stdinData;
  if (inParent.open()) {
    if (input.empty()) {
      inParent.reset();
    } else {
      ::fcntl(inParent.get(), F_SETFL, ::fcntl(inParent.get(), F_GETFL) | O_NONBLOCK);
    }
  }

  const bool hasDeadline = opts.timeout != RunOptions::kNoDeadline;
  const auto limit = opts.timeout.count() > 0 ? opts.timeout : RunOptions::kDefaultTimeout;
  const Clock::time_point deadline = hasDeadline ? Clock::now() + limit : Clock::time_point::max();
  bool killed = false;
  Clock::time_point drainUntil;
  {
    SigpipeGuard guard;
    while (outRead.open() || errRead.open() || inParent.open() || running.open()) {
      if (hasDeadline && !killed && Clock::now() >= deadline) {
        // The group outlives its leader while a member runs; the child itself
        // is reaped only below, so neither number can be reused meanwhile.
        if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
        killed = true;
        drainUntil = Clock::now() + kDrainAfterKill;
        inParent.reset();
      }
      if (killed && Clock::now() >= drainUntil) break;

      pollfd fds[4];
      Fd* owners[4];
      nfds_t n = 0;
      for (Fd* fd : {&outRead, &errRead, &running}) {
        if (fd->open()) {
          fds[n] = {fd->get(), POLLIN, 0};
          owners[n++] = fd;
        }
      }
      if (inParent.open()) {
        fds[n] = {inParent.get(), POLLOUT, 0};
        owners[n++] = &inParent;
      }
      int waitMs = -1;
      if (killed) {
        waitMs = pollMillis(drainUntil);
      } else if (hasDeadline) {
        waitMs = pollMillis(deadline);
      }
      const int ready = ::poll(fds, n, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (owners[i] == &running) {
          running.reset();
        } else if (owners[i] == &inParent) {
          const ssize_t w = ::write(inParent.get(), input.data(), input.size());
          if (w > 0) {
            input.remove_prefix(static_cast<size_t>(w));
            if (input.empty()) inParent.reset();
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            // A child that stops reading early is not an error.
            if (errno == EPIPE) guard.raised();
            inParent.reset();
          }
        } else {
          drainOnce(*owners[i], owners[i] == &outRead ? res.out : res.err,
                    opts.combinedOutput ? nullptr : &res.both);
        }
      }
    }
  }
  inParent.reset();
  outRead.reset();
  errRead.reset();
  running.reset();
  if (outFile.open()) {
    struct stat st {};
    if (::fstat(outFile.get(), &st) == 0) res.out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(outFile.get(), buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) res.error = Error("read output: " + errnoText(errno));
      if (n <= 0) break;
      res.out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    if (!opts.combinedOutput) res.both += res.out;
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      res.error = Error("wait: " + errnoText(errno));
      return res;
    }
  }
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (std::string text = waitStatusText(status); !text.empty()) res.error = Error(std::move(text));
  return res;
}

}  // namespace zyt
