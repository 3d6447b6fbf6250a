#include "vpn/ovpn_apply.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "ovpn_test_host.h"
#include "support/api_call.h"
#include "support/json_text.h"
#include "support/netns.h"
#include "support/step_failures.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/text_match.h"
#include "support/wait.h"
#include "vpn/ovpn_ca.h"
#include "vpn/ovpn_render.h"
#include "fake_host.h"

namespace zyt::vpn {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// A root with generated key material and stand-ins for every service tool;
// the real openvpn checks the written files.
class OvpnApply : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lookPath("openvpn").empty() || !fileExists("/dev/net/tun")) GTEST_SKIP() << "no openvpn or tun";
    root.write("/etc/zyt/interfaces.conf", "WAN_IFS=\"eth0\"\nLAN_IF=eth1\n");
    root.write("/etc/unbound/unbound.conf.d/.keep", "");
    for (const char* t : {"systemctl", "journalctl", "ss", "unbound-checkconf", "unbound-control"}) bin.add(t, "");
    bin.prependToPath();
    fake.set(&Host::ovpnReadVPNConfig, [] { return defaultVPNConfig(); });
    OVPNPKIResult pki;
    ASSERT_FALSE(ovpnGeneratePKI({.endpoint = "198.51.100.1"}, pki));
    cfg = defaultOVPNConfig();
    cfg.enabled = true;
  }
  std::string conf() const { return ovpnConfPathFor(cfg.instance); }

  test::TempRoot root;
  test::StandIns bin;
  FakeHost fake;
  OVPNConfig cfg;
};

TEST_F(OvpnApply, UpThenDown) {
  const auto up = applyOpenVPN(cfg);
  EXPECT_EQ(json::marshal(up), "{\"enabled\":true,\"instance\":\"zytvpn\",\"device\":\"ovpns0\",\"state\":\"up\","
                              "\"port\":1194,\"unit\":\"openvpn-server@zytvpn\",\"clients_configured\":0}");
  EXPECT_EQ(bin.calls("systemctl"), (Calls{{"enable", "openvpn-server@zytvpn"}, {"restart", "openvpn-server@zytvpn"}}));
  EXPECT_EQ(bin.calls("ss"), (Calls{{"-lnpH", "-u"}}));
  struct stat st {};
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(root.read("/etc/openvpn/server/zytvpn.conf"), renderOVPNServerConf(cfg));
  ASSERT_EQ(::stat(ovpnRunDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0710u);
  EXPECT_TRUE(test::contains(root.read("/etc/zyt/interfaces.conf"), "VPN_IF=ovpns0")) << root.read("/etc/zyt/interfaces.conf");
  EXPECT_TRUE(root.exists("/etc/unbound/unbound.conf.d/zyt-openvpn.conf"));

  cfg.enabled = false;
  const auto down = applyOpenVPN(cfg);
  EXPECT_EQ(down.state, "down");
  EXPECT_EQ(down.error, "");
  EXPECT_EQ(bin.calls("systemctl").size(), 4u);
  EXPECT_EQ(bin.calls("systemctl")[2], (std::vector<std::string>{"stop", "openvpn-server@zytvpn"}));
  EXPECT_FALSE(fileExists(conf()));
  EXPECT_FALSE(test::contains(root.read("/etc/zyt/interfaces.conf"), "ovpns0"));

  // Down, but the interface roles it could not write are named.
  ASSERT_FALSE(removeFile(root.path("/etc/zyt/interfaces.conf")));
  const auto unregistered = applyOpenVPN(cfg);
  EXPECT_EQ(unregistered.state, "down");
  EXPECT_NE(unregistered.iface_error, "");
}

TEST_F(OvpnApply, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::function<void(OVPNConfig&, test::StandIns&)> setup;
    std::string error;
    bool confWritten;
  };
  const std::vector<Case> cases = {
      // A stored record that never passed validation writes nothing at all.
      {"unchecked record", [](OVPNConfig& c, test::StandIns&) { c.auth = "SHA256\nscript-security 2"; },
       "auth \"SHA256\\nscript-security 2\" is not supported — use SHA256, SHA384 or SHA512", false},
      {"bad instance", [](OVPNConfig& c, test::StandIns&) { c.instance = "../x"; }, "invalid instance name \"../x\"",
       false},
      {"port held", [](OVPNConfig& c, test::StandIns& b) {
         c.protocol = "tcp";
         b.add("ss", "LISTEN 0 128 0.0.0.0:1194 0.0.0.0:* users:((\"sshd\",pid=9,fd=3))\n");
       },
       "tcp/1194 is already in use by sshd — the VPN cannot bind it", true},
      {"held without name", [](OVPNConfig&, test::StandIns& b) { b.add("ss", "UNCONN 0 0 [::]:1194 [::]:*\n"); },
       "udp/1194 is already in use by another process — the VPN cannot bind it", true},
      {"held by openvpn", [](OVPNConfig&, test::StandIns& b) {
         b.add("ss", "UNCONN 0 0 0.0.0.0:1194 0.0.0.0:* users:((\"openvpn\",pid=9,fd=3))\n");
       },
       "", true},
      {"other port", [](OVPNConfig&, test::StandIns& b) {
         b.add("ss", "UNCONN 0 0 0.0.0.0:11940 0.0.0.0:* users:((\"x\",pid=9,fd=3))\n");
       },
       "", true},
      {"restart fails", [](OVPNConfig&, test::StandIns& b) {
         b.addScript("systemctl", "[ \"$1\" = restart ] && { echo 'Job failed.' >&2; exit 1; }\nexit 0\n");
         b.add("journalctl", "2026-12-15T10:00:00+0000 h openvpn[1]: Options error\n   \n2026-12-15T10:00:01+0000 h x\n\n");
       },
       "systemctl restart openvpn-server@zytvpn: exit status 1: Job failed.", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::TempRoot r;
    OVPNPKIResult pki;
    ASSERT_FALSE(ovpnGeneratePKI({}, pki));
    r.write("/etc/zyt/interfaces.conf", "");
    test::StandIns b;
    for (const char* t : {"systemctl", "journalctl", "ss", "unbound-checkconf", "unbound-control"}) b.add(t, "");
    b.prependToPath();
    OVPNConfig c = cfg;
    tc.setup(c, b);
    const auto res = applyOpenVPN(c);
    EXPECT_EQ(res.error, tc.error);
    EXPECT_EQ(res.state, tc.error.empty() ? "up" : "");
    EXPECT_EQ(fileExists(ovpnConfPathFor(c.instance)), tc.confWritten);
    if (!tc.confWritten) {
      EXPECT_TRUE(b.calls("systemctl").empty());
    }
    if (std::string(tc.name) == "restart fails") {
      ASSERT_TRUE(res.journal.has_value());
      EXPECT_EQ(*res.journal, (std::vector<std::string>{"2026-12-15T10:00:00+0000 h openvpn[1]: Options error",
                                                        "2026-12-15T10:00:01+0000 h x"}));
      EXPECT_EQ(b.calls("journalctl"), (Calls{{"-u", "openvpn-server@zytvpn", "-n", "20", "--no-pager", "-o",
                                               "short-iso", "-q"}}));
    }
  }
}

// Every systemctl call of the service route, failing in turn: the reply says
// "up" or "down" only when the unit got there, naming any step it went on
// past; and a stored name that is not an instance's stops nothing.
TEST_F(OvpnApply, ServiceRouteRepliesFromEachStep) {
  root.write("/etc/zyt/config.json", "{}\n", 0600);
  VPNConfig all = defaultVPNConfig();
  all.openvpn = cfg;
  ASSERT_FALSE(writeVPNConfig(all));
  test::SignedInCaller api;
  const auto service = [&](const std::string& action) {
    const auto res = api.call("POST", "/api/vpn/openvpn/service", R"({"action":")" + action + "\"}");
    EXPECT_EQ(res.status, 200) << res.body;
    return test::parseJson(res.body);
  };
  for (const std::string action : {"start", "stop"}) {
    SCOPED_TRACE(action);
    const std::string reached = action == "start" ? "up" : "down";
    json::Value ok;
    const auto calls = test::callsOf({"systemctl"}, [&] { ok = service(action); });
    ASSERT_EQ(ok["applied"]["state"], reached);
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) {
      SCOPED_TRACE(call.text());
      test::StandIns failing;
      test::failOnly(failing, {"systemctl"}, call, "Job failed.\n");
      const json::Value reply = service(action);
      const bool claims = reply["applied"].value("state", "") == reached;
      EXPECT_EQ(test::judgeReply(reply, claims, call), "");
      if (!claims) {
        EXPECT_FALSE(reply.contains("note")) << reply.dump();
      }
    }
  }

  all.openvpn.instance = "Evil Name;x";
  ASSERT_FALSE(writeVPNConfig(all));
  test::StandIns watched;
  watched.add("systemctl", "");
  watched.prependToPath();
  EXPECT_EQ(service("stop").dump(),
            R"({"applied":{"instance":"Evil Name;x","error":"invalid instance name \"Evil Name;x\""}})");
  EXPECT_TRUE(watched.calls("systemctl").empty());
}

// A disable whose stop fails leaves the server as it was: its unit, file
// and interface line; only a stopped server is "down".
TEST_F(OvpnApply, ADisableThatCannotStopTheServerIsNotDown) {
  ASSERT_EQ(applyOpenVPN(cfg).state, "up");
  OVPNConfig off = cfg;
  off.enabled = false;
  test::StandIns failing;
  failing.failOn("systemctl", {"stop", "openvpn-server@zytvpn"}, "Job failed.\n");
  failing.prependToPath();
  const auto res = applyOpenVPN(off);
  EXPECT_EQ(res.state, "");
  EXPECT_EQ(res.error, "systemctl stop openvpn-server@zytvpn: exit status 1: Job failed.");
  EXPECT_EQ(failing.calls("systemctl"), (Calls{{"stop", "openvpn-server@zytvpn"}}));
  EXPECT_TRUE(fileExists(conf()));
  EXPECT_TRUE(test::contains(root.read("/etc/zyt/interfaces.conf"), "VPN_IF=ovpns0"));

  failing.failOn("systemctl", {"disable", "openvpn-server@zytvpn"}, "No systemd.\n");
  const auto down = applyOpenVPN(off);
  EXPECT_EQ(down.state, "down");
  EXPECT_EQ(json::marshal(down.warnings), R"([{"step":"systemctl disable openvpn-server@zytvpn",)"
                                          R"("error":"exit status 1","output":"No systemd."}])");
  EXPECT_FALSE(fileExists(conf()));
}

TEST_F(OvpnApply, PreflightNamesTheRefusedLine) {
  const std::string path = root.dir() + "/bad.conf";
  root.write("/bad.conf", "dev tun\nno-such-option 1\n", 0600);
  const Error err = ovpnPreflightConf(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("openvpn rejected the generated configuration: Options error: ", 0), 0u)
      << err.message();
  EXPECT_TRUE(test::contains(err.message(), path + ":2")) << err.message();
  EXPECT_FALSE(test::contains(err.message(), "\n"));
}

// A read-only /etc/openvpn/server, as a unit with ProtectSystem gives it:
// the apply names the packaging fault instead of a file mode.
TEST_F(OvpnApply, ReadOnlyConfDirIsNamed) {
  const std::string dir = root.path("/etc/openvpn/server");
  ASSERT_FALSE(mkdirAll(dir, 0755));
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const auto res = applyOpenVPN(cfg);
  ::umount2(dir.c_str(), MNT_DETACH);
  EXPECT_EQ(res.error.rfind("open " + conf() + ": read-only file system — /etc/openvpn/server is read-only for this "
                            "service.", 0), 0u) << res.error;
  EXPECT_TRUE(bin.calls("systemctl").empty());
}

// The real ss against listeners of another program on the port, TCP and UDP.
TEST(OvpnPortHolder, NamesTheListeningProgram) {
  std::string why;
  if (lookPath("python3").empty() || lookPath("ss").empty()) GTEST_SKIP() << "no python3 or ss";
  ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  test::TempRoot root;
  EXPECT_EQ(ovpnPortHolder("tcp", 1194), "");
  EXPECT_EQ(ovpnPortHolder("udp", 1194), "");
  {
    Daemon listener({"python3", "-c",
                     "import socket, sys, time\n"
                     "t = socket.socket(socket.AF_INET, socket.SOCK_STREAM); t.bind(('0.0.0.0', 1194)); t.listen()\n"
                     "u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); u.bind(('::', 1194))\n"
                     "print('ready', flush=True); time.sleep(60)\n"},
                    root.dir() + "/listener.log");
    ASSERT_TRUE(listener.waitFor("ready", test::kPatience)) << listener.output();
    EXPECT_EQ(ovpnPortHolder("tcp", 1194), "python3");
    EXPECT_EQ(ovpnPortHolder("udp", 1194), "python3");
    EXPECT_EQ(ovpnPortHolder("tcp", 11940), "");
    EXPECT_EQ(ovpnPortHolder("udp", 194), "");
  }
  EXPECT_EQ(ovpnPortHolder("tcp", 1194), "");
}

TEST(OvpnApplyHelpers, NextFreeAddressFromTheTop) {
  OVPNConfig c = defaultOVPNConfig();
  std::string ip;
  ASSERT_FALSE(ovpnNextFreeIP(c, ip));
  EXPECT_EQ(ip, "10.8.0.254");
  OVPNClient revoked;
  revoked.static_ip = "10.8.0.254";
  revoked.revoked = true;
  c.clients = {revoked};
  ASSERT_FALSE(ovpnNextFreeIP(c, ip));
  EXPECT_EQ(ip, "10.8.0.253");
  c.clients.clear();
  for (int i = 2; i <= 254; ++i) {
    OVPNClient cl;
    cl.static_ip = "10.8.0." + std::to_string(i);
    c.clients.push_back(cl);
  }
  Error err = ovpnNextFreeIP(c, ip);
  EXPECT_EQ(err.message(), "no free addresses left in 10.8.0.0/24 — enlarge the tunnel subnet");
  c.tunnel_net = "fd00::/64";
  EXPECT_EQ(ovpnNextFreeIP(c, ip).message(), "only IPv4 tunnel subnets are supported");
  c.tunnel_net = "x";
  EXPECT_EQ(ovpnNextFreeIP(c, ip).message(), "tunnel_net is not valid CIDR");
}

TEST(OvpnApplyHelpers, WriteHintAndDownloadLog) {
  EXPECT_EQ(ovpnConfWriteHint(Error()), "");
  EXPECT_EQ(ovpnConfWriteHint(Error("open x: permission denied")), "open x: permission denied");
  const std::string hint = ovpnConfWriteHint(pathError("open", "/etc/openvpn/server/zytvpn.conf", EROFS));
  EXPECT_EQ(hint.rfind("open /etc/openvpn/server/zytvpn.conf: read-only file system — /etc/openvpn/server is "
                       "read-only for this service.", 0), 0u) << hint;
  EXPECT_TRUE(test::contains(hint, "chmod and chown will not help."));

  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  ovpnLogProfileDownload("Laptop 1", "c1", "admin");
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(test::contains(lines[0], "openvpn: profile for client \"Laptop 1\" (c1) downloaded by admin at 20")) << lines[0];
}

}  // namespace
}  // namespace zyt::vpn
