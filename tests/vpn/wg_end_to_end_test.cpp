#include <gtest/gtest.h>

#include "support/api_call.h"
#include "vpn/wg_apply.h"
#include "vpn_test_host.h"
#include "platform/text.h"
#include "platform/json_value.h"

namespace zyt::vpn {
namespace {

using test::WgTestHost;

// A POST on a running server loads the new peer live; its client file, set up
// in a second namespace over a veth pair, completes a handshake. No reply and
// no log line of the round carries the server's key, no log line the client's.
TEST(WgEndToEnd, IssuedClientConnects) {
  WgTestHost host;
  ASSERT_TRUE(host.inNetns);
  const std::string client = "zc" + std::to_string(::getpid() % 1000000);
  const std::string pids = host.root.dir() + "/wg-pids";
  // The client's namespace: a sleeper holds it, ended by its pid.
  const std::string ns = host.sh("unshare -n sleep 120 >/dev/null 2>&1 & echo $!");
  const std::string nsPid(text::trimSpace(ns));
  host.sh("echo " + nsPid + " >> " + pids);
  const std::string in = "nsenter -t " + nsPid + " -n ";
  // The link goes in once the sleeper has its own network namespace.
  host.sh("until [ \"$(readlink /proc/" + nsPid + "/ns/net)\" != \"$(readlink /proc/$$/ns/net)\" ]; do sleep 0.02; done; "
          "ip link add vs0 type veth peer name vc0 && ip link set vc0 netns " + nsPid +
          " && ip addr add 192.0.2.1/24 dev vs0 && ip link set vs0 up && " + in + "ip link set lo up && " + in +
          "ip addr add 192.0.2.2/24 dev vc0 && " + in + "ip link set vc0 up");

  WGConfig wg = host.server(51900);
  wg.endpoint = "192.0.2.1";
  ASSERT_FALSE(writeVPNConfig(VPNConfig{.wireguard = wg, .openvpn = defaultOVPNConfig()}));
  std::vector<std::string> replies;
  WGApplyResult up = applyWireGuardChange(defaultVPNConfig().wireguard, wg);
  ASSERT_EQ(up.state.value_or(""), "up") << json::marshal(up);
  replies.push_back(json::marshal(up));
  const int index = host.ifindex();

  zyt::test::SignedInCaller api;
  auto res = api.call("POST", "/api/vpn/wireguard/peers", R"({"name":"road warrior"})");
  ASSERT_EQ(res.status, 200) << res.body;
  replies.push_back(res.body);
  EXPECT_EQ(host.ifindex(), index);  // loaded live
  json::Value v;
  ASSERT_FALSE(json::parseWhole(res.body, v));
  const std::string conf = v["client_config"];
  const std::string clientKey = conf.substr(conf.find("PrivateKey = ") + 13, 44);
  EXPECT_NE(conf.find("Endpoint = 192.0.2.1:51900\n"), std::string::npos);

  host.root.write("/client/" + client + ".conf", conf, 0600);
  const std::string file = host.root.path("/client/" + client + ".conf");
  host.sh(in + "sh -c 'WG_PROCESS_FOREGROUND=1 /usr/bin/wireguard-go -f " + client +
          " >/dev/null 2>&1 & echo $! >> " + pids + "'; i=0; while [ ! -S /var/run/wireguard/" + client +
          ".sock ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
  host.sh("wg-quick strip " + file + " > " + file + ".s && " + in + "wg setconf " + client + " " + file + ".s && " +
          in + "ip addr add 10.10.0.2/32 dev " + client + " && " + in + "ip link set " + client + " up && " + in +
          "ip route add 10.10.0.0/24 dev " + client + " && " + in + "ping -c 1 -W 5 10.10.0.1 >/dev/null");

  std::vector<WGPeerStatus> live;
  ASSERT_FALSE(wgLiveStatus(host.iface, readVPNConfig().wireguard.peers, live));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].name, "road warrior");
  EXPECT_TRUE(live[0].connected);
  EXPECT_EQ(live[0].endpoint, "192.0.2.2:" + std::string(text::trimSpace(host.sh(in + "wg show " + client + " listen-port"))));

  res = api.call("GET", "/api/vpn/wireguard/peers");
  replies.push_back(res.body);
  for (const auto& r : replies) EXPECT_EQ(r.find(wg.private_key), std::string::npos) << r;
  for (const auto& line : host.logLines()) {
    EXPECT_EQ(line.find(wg.private_key), std::string::npos) << line;
    EXPECT_EQ(line.find(clientKey), std::string::npos) << line;
  }
  (void)removeFile("/var/run/wireguard/" + client + ".sock");
}

}  // namespace
}  // namespace zyt::vpn
