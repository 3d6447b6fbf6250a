#include "support/program_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_root.h"
#include "support/wait.h"

extern char** environ;

namespace zyt::test {

namespace {

int statusOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ProgramProcess::ProgramProcess(Program program, std::map<std::string, std::string> env, int port,
                               std::vector<std::string> args)
    : program_(program),
      env_(std::move(env)),
      args_(std::move(args)),
      port_(port ? port : freeLoopbackPort()) {
  const std::string file = program_.file;
  logPath_ = makeTempDir(file.substr(file.rfind('/') + 1) + "-log") + "/output.log";
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0) stop();
  ::unlink(logPath_.c_str());
  ::rmdir(logPath_.substr(0, logPath_.rfind('/')).c_str());
}

bool ProgramProcess::start(std::chrono::milliseconds wait) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  if (program_.addressVariable) {
    env[program_.addressVariable] = std::string(program_.listenHost) + ":" + std::to_string(port_);
  }
  // A write of a file no writer declares aborts the program: its scratch
  // would escape the start-up sweep.
  env["ZYT_TEST_STRICT_WRITES"] = "1";
  for (const auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string prog =
      program_.file[0] == '/' ? program_.file : std::string(ZYT_BINARY_DIR "/") + program_.file;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv = {const_cast<char*>(prog.c_str())};
  for (std::string& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  bool exited = false;
  const bool listening = waitUntil(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          exitStatus_ = statusOf(st);
          exited = true;
          return true;
        }
        return canConnect(port_);
      },
      wait);
  if (exited) {
    pid_ = -1;
    return false;
  }
  return listening;
}

int ProgramProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return statusOf(st);
}

int ProgramProcess::waitExit(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return exitStatus_;
  const bool ended = waitUntil(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        exitStatus_ = statusOf(st);
        return true;
      },
      wait);
  if (!ended) return -1;
  pid_ = -1;
  return exitStatus_;
}

void ProgramProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string ProgramProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zyt::test
