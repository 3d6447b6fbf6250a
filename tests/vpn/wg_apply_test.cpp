#include "vpn/wg_apply.h"

#include <gtest/gtest.h>

#include <map>

#include "support/json_text.h"
#include "support/step_failures.h"
#include "vpn/vpn_dns.h"
#include "fake_host.h"
#include "vpn_test_host.h"

namespace zyt::vpn {
namespace {

using test::WgTestHost;

std::string resultJSON(const WGApplyResult& r) { return json::marshal(r); }

WGPeer peerWithKey(const std::string& id, const std::string& name, const std::string& allowed) {
  std::string priv, pub;
  EXPECT_FALSE(wgGenerateKeypair(priv, pub));
  return WGPeer{.id = id, .name = name, .public_key = pub, .allowed_ips = allowed, .enabled = true};
}

// Both roads on a real user-space tunnel: the first apply restarts the unit,
// a peer-only change loads live and keeps the interface, an MTU change
// recreates it, and disabling tears everything down.
TEST(WgApplyReal, LiveAndRestartRoads) {
  WgTestHost host;
  ASSERT_TRUE(host.inNetns);
  WGConfig wg = host.server();
  wg.peers.push_back(peerWithKey("p1", "lap\ntop", "10.10.0.2/32"));
  WGPeer off = peerWithKey("p2", "off", "10.10.0.3/32");
  off.enabled = false;
  wg.peers.push_back(off);
  WGPeer broken = peerWithKey("p3", "broken", "10.10.0.4/32");
  broken.public_key = broken.public_key.substr(0, 20) + "\n" + broken.public_key.substr(20);  // valid, not one line
  wg.peers.push_back(broken);
  ASSERT_FALSE(writeVPNConfig(VPNConfig{.wireguard = wg, .openvpn = defaultOVPNConfig()}));

  WGApplyResult r = applyWireGuardChange(defaultVPNConfig().wireguard, wg);
  EXPECT_EQ(resultJSON(r), "{\"enabled\":true,\"interface\":\"" + host.iface +
                               "\",\"state\":\"up\",\"boot_persistent\":true,\"listen_port\":51820,"
                               "\"peers_configured\":3}");
  const std::string conf = host.root.read("/etc/wireguard/" + host.iface + ".conf");
  EXPECT_NE(conf.find("# lap top\n"), std::string::npos);
  EXPECT_EQ(conf.find("[Peer]\n# off"), std::string::npos);
  EXPECT_NE(conf.find("PublicKey = " + wgCanonicalKey(broken.public_key) + "\n"), std::string::npos);
  // The real tools judge the file: wg setconf after strip.
  host.sh("wg-quick strip " + host.iface + " > /tmp/.s.$$ && wg setconf " + host.iface + " /tmp/.s.$$; rc=$?; rm -f /tmp/.s.$$; exit $rc");
  EXPECT_NE(host.sh("wg show " + host.iface + " public-key").find(wg.public_key), std::string::npos);
  EXPECT_NE(host.root.read("/etc/zyt/interfaces.conf").find("VPN_IFS=\"" + host.iface + "\"\nVPN_IF=" + host.iface +
                                                              "\nVPN_IF_0=" + host.iface + "\n"),
            std::string::npos);
  EXPECT_NE(host.root.read(vpnUnboundConf).find("    interface: 10.10.0.1\n    access-control: 10.10.0.0/24 allow\n"),
            std::string::npos);

  // A peer-only change: live, the interface kept, its network routed.
  const int index = host.ifindex();
  const size_t downsBefore = host.bin.calls("wg-quick").size();
  WGConfig more = wg;
  more.peers.push_back(peerWithKey("p4", "branch", "10.10.0.5/32, 192.168.60.0/24"));
  r = applyWireGuardChange(wg, more);
  EXPECT_EQ(r.reload.value_or(""), "syncconf") << resultJSON(r);
  EXPECT_FALSE(r.sync_error) << *r.sync_error;
  EXPECT_EQ(host.ifindex(), index);
  const auto quickCalls = host.bin.calls("wg-quick");
  for (size_t i = downsBefore; i < quickCalls.size(); ++i) EXPECT_NE(quickCalls[i].at(0), "down");
  EXPECT_NE(host.sh("ip route show 192.168.60.0/24").find("dev " + host.iface), std::string::npos);
  EXPECT_NE(host.sh("wg show " + host.iface + " allowed-ips").find("192.168.60.0/24"), std::string::npos);

  // Dropping that peer live removes its route too.
  r = applyWireGuardChange(more, wg);
  EXPECT_EQ(r.reload.value_or(""), "syncconf") << resultJSON(r);
  EXPECT_EQ(host.sh("ip route show 192.168.60.0/24"), "");

  // The MTU recreates the interface.
  WGConfig mtu = wg;
  mtu.mtu = 1380;
  r = applyWireGuardChange(wg, mtu);
  EXPECT_FALSE(r.reload) << resultJSON(r);
  EXPECT_EQ(r.state.value_or(""), "up");
  EXPECT_NE(host.ifindex(), index);
  EXPECT_NE(host.sh("ip link show " + host.iface).find("mtu 1380"), std::string::npos);

  std::vector<WGPeerStatus> live;
  ASSERT_FALSE(wgLiveStatus(host.iface, mtu.peers, live));
  ASSERT_EQ(live.size(), 2u);  // the disabled peer is not in the tunnel
  // The tool lists peers in no fixed order.
  std::map<std::string, WGPeerStatus> byName;
  for (const auto& s : live) byName[s.name] = s;
  ASSERT_EQ(byName.count("lap\ntop"), 1u);
  EXPECT_EQ(byName["lap\ntop"].endpoint, "");
  EXPECT_FALSE(byName["lap\ntop"].connected);

  WGConfig off2 = mtu;
  off2.enabled = false;
  ASSERT_FALSE(writeVPNConfig(VPNConfig{.wireguard = off2, .openvpn = defaultOVPNConfig()}));
  r = applyWireGuardChange(mtu, off2);
  EXPECT_EQ(resultJSON(r), "{\"enabled\":false,\"interface\":\"" + host.iface + "\",\"state\":\"down\"}");
  EXPECT_EQ(host.ifindex(), 0);
  EXPECT_FALSE(host.root.exists("/etc/wireguard/" + host.iface + ".conf"));
  EXPECT_FALSE(host.root.exists(vpnUnboundConf));
  EXPECT_EQ(host.root.read("/etc/zyt/interfaces.conf"), "WAN_IFS=\"eth0\"\nLAN_IF=eth1\n");

  for (const auto& line : host.logLines()) EXPECT_EQ(line.find(wg.private_key), std::string::npos) << line;
}

// The road decisions and their reports, with every command answered by a table.
TEST(WgApplyRoads, ReportsEachFailure) {
  FakeHost fake;
  WgTestHost host;
  std::map<std::string, WGResult> answers;
  std::vector<std::string> ran;
  auto saved = fake.saved().wgRunner;
  fake.set(&Host::wgRunner, [&](const WGCommand& c) {
    std::string line = c.name;
    for (const auto& a : c.args) line += " " + a;
    ran.push_back(line);
    for (const auto& [prefix, res] : answers)
      if (line.rfind(prefix, 0) == 0) return res;
    return WGResult{};
  });
  const WGConfig wg = host.server();
  auto fail = [](const char* out) { return WGResult{.combined = out, .error = Error("exit status 1")}; };
  const std::string unit = "wg-quick@" + host.iface;

  answers = {{"systemctl enable", fail("no systemd\n")}, {"wg show", fail("")}};
  WGApplyResult r = applyWireGuardChange(wg, wg);
  EXPECT_EQ(r.enable_error.value_or(""), "the tunnel will NOT start again after a reboot: exit status 1: no systemd");
  EXPECT_EQ(r.boot_persistent, false);
  EXPECT_EQ(r.state.value_or(""), "up-not-persistent");

  answers = {{"systemctl restart", fail("unit failed")}, {"wg-quick up", fail("  no tun device \n")}, {"wg show", fail("")}};
  r = applyWireGuardChange(wg, wg);
  EXPECT_EQ(r.error.value_or(""), "wg-quick up: exit status 1: no tun device");
  EXPECT_FALSE(r.state);
  EXPECT_TRUE(host.root.exists("/etc/wireguard/" + host.iface + ".conf"));

  answers = {{"systemctl restart", fail("unit failed")}, {"wg show", fail("")}};
  r = applyWireGuardChange(wg, wg);
  EXPECT_EQ(r.systemd_error.value_or(""), "systemctl restart " + unit + ": exit status 1: unit failed");
  EXPECT_EQ(r.state.value_or(""), "up-not-persistent");

  // Up, but the live load fails: the restart road follows.
  answers = {{"wg syncconf", fail("bad\n")}};
  r = applyWireGuardChange(wg, wg);
  EXPECT_EQ(r.sync_error.value_or(""), "wg syncconf " + host.iface + ": exit status 1: bad");
  EXPECT_EQ(r.state.value_or(""), "up");

  // A default route among the peers' networks only comes with a restart.
  WGConfig def = wg;
  def.peers.push_back(peerWithKey("gw", "gw", "::/0"));
  answers = {};
  ran.clear();
  r = applyWireGuardChange(wg, def);
  EXPECT_TRUE(r.sync_error);
  EXPECT_FALSE(r.reload);

  // The interface roles it could not write are named, not dropped.
  answers = {};
  const std::string roles = host.root.read("/etc/zyt/interfaces.conf");
  ASSERT_FALSE(removeFile(host.root.path("/etc/zyt/interfaces.conf")));
  r = applyWireGuardChange(wg, wg);
  EXPECT_NE(resultJSON(r).find("{\"step\":\"interface roles\",\"error\":"), std::string::npos)
      << resultJSON(r);
  host.root.write("/etc/zyt/interfaces.conf", roles);

  WGConfig bad = wg;
  bad.interface = "wg0\n";
  EXPECT_EQ(applyWireGuardChange(wg, bad).error.value_or(""), "invalid interface name \"wg0\\n\"");
  bad = wg;
  bad.private_key = "nope";
  EXPECT_EQ(applyWireGuardChange(wg, bad).error.value_or(""),
            "the server's private key is missing or invalid — generate a key pair");
  auto savedTools = fake.saved().wgHaveTools;
  fake.set(&Host::wgHaveTools, [] { return false; });
  ran.clear();
  WGConfig disabled = wg;
  disabled.enabled = false;
  EXPECT_EQ(applyWireGuardChange(wg, disabled).error.value_or(""), "wireguard-tools is not installed");
  EXPECT_TRUE(ran.empty());
  fake.set(&Host::wgHaveTools, savedTools);
  fake.set(&Host::wgRunner, saved);
}

// Every command an enable and a disable run, failing in turn against a
// runner that keeps the tunnel's state: the result says "up" or "down" only
// when the tunnel is so, and names every step it went on past.
TEST(WgApplyRoads, EveryCommandDecidesTheResult) {
  FakeHost fake;
  WgTestHost host;
  std::vector<std::string> ran;
  std::string failing;  // the command line that fails
  bool up = false;
  const std::string iface = host.iface;
  fake.set(&Host::wgRunner, [&](const WGCommand& c) {
    std::string line = c.name;
    for (const auto& a : c.args) line += " " + a;
    ran.push_back(line);
    if (line == failing) return WGResult{.combined = "boom\n", .error = Error("exit status 1")};
    if (line == "wg-quick down " + iface) up = false;
    if (line == "wg-quick up " + iface || line == "systemctl restart wg-quick@" + iface) up = true;
    if (line == "wg show " + iface && !up) return WGResult{.error = Error("exit status 1")};
    return WGResult{};
  });
  const WGConfig on = host.server();
  WGConfig off = on;
  off.enabled = false;
  const auto apply = [&](bool enable, const std::string& fail) {
    failing.clear();
    up = !enable;
    // The include exists on both roads: the resolver is reloaded either way.
    if (!enable) {
      EXPECT_FALSE(applyVPNDNS(on));
    }
    ran.clear();
    failing = fail;
    return enable ? applyWireGuardChange(off, on) : applyWireGuardChange(on, off);
  };
  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enable" : "disable");
    const WGApplyResult clean = apply(enable, "");
    ASSERT_EQ(clean.state.value_or(""), enable ? "up" : "down") << resultJSON(clean);
    ASSERT_FALSE(clean.dns_error) << *clean.dns_error;
    const std::vector<std::string> rows = ran;
    for (const std::string& row : rows) {
      // The restart road's own "down": the restart that follows decides.
      // A failed control channel: the unit's reload makes it good.
      if ((enable && row == "wg-quick down " + iface) || row == "unbound-control reload") continue;
      SCOPED_TRACE(row);
      const WGApplyResult r = apply(enable, row);
      const bool claims = r.state.has_value();
      if (claims) {
        EXPECT_EQ(up, enable) << resultJSON(r);
      }
      std::vector<std::string> words = text::split(row, " ");
      const test::ToolCall call{words.front(), {words.begin() + 1, words.end()}};
      EXPECT_EQ(test::judgeReply(test::parseJson(resultJSON(r)), claims, call), "");
    }
  }

  // A tunnel that stays up keeps its unit and file.
  ASSERT_EQ(apply(true, "").state.value_or(""), "up");
  const WGApplyResult r = apply(false, "wg-quick down " + iface);
  EXPECT_EQ(resultJSON(r), "{\"enabled\":false,\"interface\":\"" + iface + "\",\"error\":\"wg-quick down " + iface +
                               ": exit status 1: boom\"}");
  EXPECT_TRUE(host.root.exists("/etc/wireguard/" + iface + ".conf"));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "systemctl disable wg-quick@" + iface), 0);
}

TEST(WgLiveStatus, DumpLines) {
  FakeHost fake;
  auto saved = fake.saved().wgRunner;
  const int64_t now = ::time(nullptr);
  fake.set(&Host::wgRunner, [&](const WGCommand&) {
    return WGResult{.stdout_text = "priv\tpub\t51820\toff\n"
                                   "K1\t(none)\t(none)\t10.10.0.2/32\t0\t0\t0\toff\n"
                                   "K2\t(none)\t198.51.100.7:4000\t10.10.0.3/32\t" +
                                   std::to_string(now - 10) + "\t100\tx\t25\nshort\tline\n"};
  });
  std::vector<WGPeerStatus> out;
  ASSERT_FALSE(wgLiveStatus("wg0", {WGPeer{.name = "phone", .public_key = "K2"}}, out));
  fake.set(&Host::wgRunner, saved);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json::marshal(out[0]),
            R"({"public_key":"K1","allowed_ips":"10.10.0.2/32","latest_handshake":0,"handshake_age_sec":0,"rx_bytes":0,"tx_bytes":0,"connected":false})");
  EXPECT_EQ(out[1].name, "phone");
  EXPECT_EQ(out[1].endpoint, "198.51.100.7:4000");
  EXPECT_GE(out[1].handshake_age_sec, 10);
  EXPECT_TRUE(out[1].connected);
  EXPECT_EQ(out[1].tx_bytes, 0);
}

}  // namespace
}  // namespace zyt::vpn
