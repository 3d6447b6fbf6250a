#pragma once
// The built zyt-api started as a real process on a free loopback port, with
// its standard error kept for the test to read.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace zyt::test {

int freeLoopbackPort();

class ApiProcess {
 public:
  // `env` is added to the test's own environment (ZYT_ROOT is inherited).
  explicit ApiProcess(std::map<std::string, std::string> env = {}, int port = 0);
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  // Starts the program and waits until it accepts connections; false when it
  // exited first or did not listen within the time given.
  bool start(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // SIGTERM, then waits; returns the exit status (or 128 + signal).
  int stop();
  // Waits for the process to end by itself; its exit status, or -1 while it runs.
  int waitExit(std::chrono::milliseconds wait);
  void signal(int sig) const;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the process wrote to standard error so far.
  std::string log() const;

 private:
  std::map<std::string, std::string> env_;
  int port_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string logPath_;
};

}  // namespace zyt::test
