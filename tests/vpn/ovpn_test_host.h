#pragma once
// Helpers for tests that run the real openvpn: a daemon whose output lands in
// a file, and a test host whose `systemctl` stand-in starts, stops and
// reports the real server on the root's own file, inside the test's network
// namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"
#include "vpn/ovpn_render.h"
#include "vpn/vpn_bindings.h"

extern char** environ;

namespace zyt::vpn {

// Output lines only get here once the file is re-read.
inline bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  return test::waitUntil(
      [&] {
        std::string s;
        return !readFile(path, s) && s.find(text) != std::string::npos;
      },
      limit);
}

// A daemon with its output in a file, ended (and reaped) with the object.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const std::string& logPath) : log_(logPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool started() const { return pid_ > 0; }
  std::string output() const {
    std::string s;
    (void)readFile(log_, s);
    return s;
  }
  // Waits up to `limit` for the text in the output.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) const {
    return waitForText(log_, text, limit);
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// The root, in a network namespace of the test's own, with the service
// tools stood in for; `systemctl restart openvpn-server@I` runs the real
// openvpn on the root's "/etc/openvpn/server/I.conf", its log in
// serverLog(I).
class OvpnTestHost {
 public:
  OvpnTestHost() {
    std::string why;
    inNetns = zyt::test::enterPrivateNetns(&why);
    if (!inNetns) ADD_FAILURE() << why;
    root.write("/etc/zyt/config.json",
               R"({"firewall":{"version":2,"rules":[],"zones":[{"id":"zone_builtin_vpn","name":"vpn",)"
               R"("interfaces":[],"trust":"medium","builtin":true}]}})",
               0640);
    root.write("/etc/zyt/interfaces.conf", "WAN_IFS=\"eth0\"\nLAN_IF=eth1\n");
    root.write("/etc/unbound/unbound.conf.d/.keep", "");
    root.write("/tmp/.keep", "");  // the quiet re-apply's scratch file
    const std::string r = zyt::test::shellQuote(root.dir());
    bin.addScript("systemctl",
                  "r=" + r + "\nu=\"${2#openvpn-server@}\"; pid=\"$r/ovpn-$u.pid\"\n"
                  "stop() {\n"
                  "  [ -s \"$pid\" ] || return 0\n"
                  "  p=$(cat \"$pid\"); kill \"$p\" 2>/dev/null\n"
                  "  i=0; while kill -0 \"$p\" 2>/dev/null && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                  "  rm -f \"$pid\"\n"
                  "}\n"
                  "case \"$1\" in\n"
                  "  enable) touch \"$r/enabled-$u\";;\n"
                  "  disable) rm -f \"$r/enabled-$u\";;\n"
                  "  is-enabled) if [ -e \"$r/enabled-$u\" ]; then echo enabled; else echo disabled; exit 1; fi;;\n"
                  "  is-active) if [ -s \"$pid\" ] && kill -0 \"$(cat \"$pid\")\" 2>/dev/null; then echo active;\n"
                  "             else echo inactive; exit 3; fi;;\n"
                  "  stop) stop;;\n"
                  "  restart) stop\n"
                  "    exec openvpn --config \"$r/etc/openvpn/server/$u.conf\" --daemon --writepid \"$pid\" \\\n"
                  "      --log \"$r/ovpn-$u.log\" </dev/null >/dev/null 2>&1;;\n"
                  "esac\nexit 0\n");
    for (const char* t : {"journalctl", "unbound-checkconf", "unbound-control"}) bin.add(t, "");
    bin.prependToPath();
    bindVPNServices();
  }

  ~OvpnTestHost() {
    std::vector<std::string> names;
    if (readDir(root.dir(), names)) return;
    for (const auto& n : names) {
      if (!n.starts_with("ovpn-") || !n.ends_with(".pid")) continue;
      std::string pid;
      if (readFile(root.dir() + "/" + n, pid)) continue;
      const pid_t p = static_cast<pid_t>(std::atoi(std::string(text::trimSpace(pid)).c_str()));
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      (void)test::waitUntil([&] { return ::kill(p, 0) != 0; });
    }
  }

  std::string serverLog(const std::string& instance) const { return root.dir() + "/ovpn-" + instance + ".log"; }

  bool inNetns = false;
  zyt::test::TempRoot root;
  zyt::test::StandIns bin;
};

}  // namespace zyt::vpn
