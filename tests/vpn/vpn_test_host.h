#pragma once
// A test host for the WireGuard apply: a temporary root with the
// configuration, interface-role and resolver files, and stand-ins that run
// the real wg-quick on the root's files with the user-space WireGuard, so
// both apply roads act on a real interface inside the test's namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "vpn/wireguard.h"

namespace zyt::test {

class WgTestHost {
 public:
  WgTestHost() : iface("zv" + std::to_string(::getpid() % 1000000)) {
    std::string why;
    inNetns = enterPrivateNetns(&why);
    if (!inNetns) ADD_FAILURE() << why;
    root.write(kConfig, "{}\n", 0640);
    root.write("/etc/zyt/interfaces.conf", "WAN_IFS=\"eth0\"\nLAN_IF=eth1\nVPN_NET=10.99.0.0/24\n");
    root.write("/etc/unbound/unbound.conf.d/.keep", "");
    const std::string r = root.dir();
    root.write("/unbound-test.conf", "server:\n    chroot: \"\"\n    username: \"\"\n    directory: \"" + r +
                                         "\"\n    pidfile: \"\"\ninclude: \"" + r +
                                         "/etc/unbound/unbound.conf.d/*.conf\"\n");
    pidFile_ = r + "/wg-pids";
    const std::string d = bin.dir();
    // The user-space implementation, kept in the foreground so its pid is ours to end.
    bin.addScript("wg-userspace",
                  "WG_PROCESS_FOREGROUND=1 /usr/bin/wireguard-go -f \"$1\" >/dev/null 2>&1 &\n"
                  "echo $! >> " + shellQuote(pidFile_) + "\n"
                  "i=0; while [ ! -S /var/run/wireguard/\"$1\".sock ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
    // A bare interface name means the root's file, as /etc/wireguard does on the appliance.
    bin.addScript("wg-quick", "a=\"$1\"; f=\"$2\"\ncase \"$f\" in */*) ;; *) f=" + shellQuote(r) +
                                  "/etc/wireguard/\"$f\".conf ;; esac\n"
                                  "WG_QUICK_USERSPACE_IMPLEMENTATION=" + shellQuote(d + "/wg-userspace") +
                                  " exec /usr/bin/wg-quick \"$a\" \"$f\"\n");
    const std::string enabled = shellQuote(r + "/unit-enabled");
    bin.addScript("systemctl",
                  "case \"$1\" in\n"
                  "  enable) touch " + enabled + ";;\n"
                  "  disable) rm -f " + enabled + ";;\n"
                  "  is-enabled) if [ -e " + enabled + " ]; then echo enabled; else echo disabled; exit 1; fi;;\n"
                  "  restart) u=\"${2#wg-quick@}\"; wg-quick down \"$u\" >/dev/null 2>&1; exec wg-quick up \"$u\";;\n"
                  "esac\nexit 0\n");
    bin.addScript("unbound-checkconf", "exec /usr/sbin/unbound-checkconf " + shellQuote(r + "/unbound-test.conf") + "\n");
    bin.add("unbound-control", "ok\n");
    bin.prependToPath();
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu_);
      logs_.emplace_back(line);
    });
  }

  ~WgTestHost() {
    setLogSink(nullptr);
    std::string pids;
    if (!readFile(pidFile_, pids)) {
      for (const auto& p : text::fields(pids)) ::kill(std::stoi(p), SIGTERM);
    }
    (void)removeFile("/var/run/wireguard/" + iface + ".sock");
  }

  // An enabled server on `iface` with a fresh key.
  vpn::WGConfig server(int64_t port = 51820) const {
    vpn::WGConfig wg = vpn::defaultVPNConfig().wireguard;
    wg.enabled = true;
    wg.interface = iface;
    wg.listen_port = port;
    EXPECT_FALSE(vpn::wgGenerateKeypair(wg.private_key, wg.public_key));
    wg.endpoint = "203.0.113.5";
    return wg;
  }

  std::string sh(const std::string& command) const {
    RunOptions o;
    o.argv = {"/bin/sh", "-c", command};
    o.combinedOutput = true;
    RunResult r = runProcess(o);
    EXPECT_FALSE(r.error) << command << ": " << r.out;
    return r.out;
  }

  int ifindex() const { return static_cast<int>(if_nametoindex(iface.c_str())); }

  std::vector<std::string> logLines() const {
    std::lock_guard lk(logMu_);
    return logs_;
  }

  bool inNetns = false;
  TempRoot root;
  StandIns bin;
  std::string iface;

 private:
  std::string pidFile_;
  mutable std::mutex logMu_;
  std::vector<std::string> logs_;
};

}  // namespace zyt::test
