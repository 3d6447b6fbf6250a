#pragma once
// A built program of the tree (zyt-api, zyt-identity-agent) started as a real
// process on a free loopback port, with its output kept for the test to read.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/wait.h"

namespace zyt::test {

int freeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:`port`.
bool canConnect(int port);

// A program in the build directory (or, by an absolute path, one of the
// machine's) and the variable that names its listen address, "<host>:<port>"
// (an empty host: every address; no variable: the program's arguments say).
struct Program {
  const char* file;
  const char* addressVariable;
  const char* listenHost;
};
inline constexpr Program kZytApi{"zyt-api", "ZYT_API_ADDR", "127.0.0.1"};
inline constexpr Program kIdentityAgent{"zyt-identity-agent", "ZYT_AGENT_ADDR", ""};

class ProgramProcess {
 public:
  // `env` is added to the test's own environment (ZYT_ROOT is inherited),
  // over what it already holds; port 0 picks a free one.
  explicit ProgramProcess(Program program, std::map<std::string, std::string> env = {},
                          int port = 0, std::vector<std::string> args = {});
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Starts the program and waits until it accepts connections; false when it
  // exited first or did not listen within the time given.
  bool start(std::chrono::milliseconds wait = kPatience);
  // SIGTERM, then waits; returns the exit status (or 128 + signal).
  int stop();
  // Waits for the process to end by itself; its exit status, or -1 while it runs.
  int waitExit(std::chrono::milliseconds wait);
  void signal(int sig) const;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Where a client on this host reaches it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the process wrote to standard output and error so far.
  std::string log() const;

 private:
  Program program_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  int port_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string logPath_;
};

// zyt-api, as the whole-program tests start it.
class ApiProcess : public ProgramProcess {
 public:
  explicit ApiProcess(std::map<std::string, std::string> env = {}, int port = 0)
      : ProgramProcess(kZytApi, std::move(env), port) {}
};

}  // namespace zyt::test
