#include "firewall/compiler/iface_resolver.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/process.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt::firewall {
namespace {

using Strings = std::vector<std::string>;

// Two veth pairs in a namespace of the test's own:
//   v0 up:   192.168.1.10/24, 192.168.1.20/24 (labelled v0:1), 169.254.10.2/16,
//            2001:db8:1::5/64, 2001:db8:1::6/64, its own fe80:: address
//   v1 up:   169.254.10.3/16, 224.0.0.5/24, fe80::1/64 (nothing usable)
//   v2 down: 10.30.0.1 peer 10.30.0.2/32, 2001:db8:2::1/64
//   v3 down: 10.40.0.1/24
// The kernel gives the peer (v1, v3) the lower index.
class LiveIfaceResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
    for (const char* cmd : {
             "link add v0 type veth peer name v1",
             "link add v2 type veth peer name v3",
             "link set v0 up",
             "link set v1 up",
             "addr add 192.168.1.10/24 dev v0",
             "addr add 192.168.1.20/24 dev v0 label v0:1",
             "addr add 169.254.10.2/16 dev v0",
             "addr add 2001:db8:1::5/64 dev v0 nodad",
             "addr add 2001:db8:1::6/64 dev v0 nodad",
             "addr add 169.254.10.3/16 dev v1",
             "addr add 224.0.0.5/24 dev v1",
             "addr add fe80::1/64 dev v1 nodad",
             "addr add 10.30.0.1 peer 10.30.0.2/32 dev v2",
             "addr add 2001:db8:2::1/64 dev v2 nodad",
             "addr add 10.40.0.1/24 dev v3",
         }) {
      RunOptions o;
      o.argv = {"ip"};
      for (std::string& w : text::fields(cmd)) o.argv.push_back(std::move(w));
      const RunResult r = runProcess(o);
      ASSERT_FALSE(r.error) << "ip " << cmd << ": " << r.err;
    }
  }
  LiveIfaceResolver live;
};

TEST_F(LiveIfaceResolverTest, AddressesAndNetworksOfOneInterface) {
  struct Case {
    const char* iface;
    const char* family;
    Strings addrs;
    Strings nets;
  };
  const Case cases[] = {
      // The kernel lists secondaries after primaries and new IPv6 addresses first.
      {"v0", "ip", {"192.168.1.10", "192.168.1.20"}, {"192.168.1.0/24", "192.168.1.0/24"}},
      {"v0", "ip6", {"2001:db8:1::6", "2001:db8:1::5"}, {"2001:db8:1::/64", "2001:db8:1::/64"}},
      {"v1", "ip", {}, {}},
      {"v1", "ip6", {}, {}},
      {"v2", "ip", {"10.30.0.1"}, {"10.30.0.1/32"}},
      {"v2", "ip6", {"2001:db8:2::1"}, {"2001:db8:2::/64"}},
      {"v3", "ip", {"10.40.0.1"}, {"10.40.0.0/24"}},
      {"v3", "ip6", {}, {}},
      {"lo", "ip", {"127.0.0.1"}, {"127.0.0.0/8"}},
      {"lo", "ip6", {"::1"}, {"::1/128"}},
      {"nonexistent", "ip", {}, {}},
      {"v0:1", "ip", {}, {}},
      {"", "ip", {}, {}},
      {"an-interface-name-far-too-long", "ip", {}, {}},
      {"v0", "inet", {}, {}},
      {"v0", "", {}, {}},
      {"v0", "IP", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.iface) + " " + c.family);
    EXPECT_EQ(live.IfaceAddrs(c.iface, c.family), c.addrs);
    EXPECT_EQ(live.IfaceNetworks(c.iface, c.family), c.nets);
  }
}

TEST_F(LiveIfaceResolverTest, ThisFirewallIsEveryInterfaceButLoopbackInIndexOrder) {
  const std::map<std::string, Strings> v4 = {
      {"v0", {"192.168.1.10", "192.168.1.20"}}, {"v2", {"10.30.0.1"}}, {"v3", {"10.40.0.1"}}};
  const std::map<std::string, Strings> v6 = {{"v0", {"2001:db8:1::6", "2001:db8:1::5"}},
                                             {"v2", {"2001:db8:2::1"}}};
  Strings byIndex = {"v0", "v1", "v2", "v3"};
  std::sort(byIndex.begin(), byIndex.end(), [](const std::string& a, const std::string& b) {
    return if_nametoindex(a.c_str()) < if_nametoindex(b.c_str());
  });
  ASSERT_LT(if_nametoindex("v3"), if_nametoindex("v2")) << "name order would pass unnoticed";
  auto expected = [&byIndex](const std::map<std::string, Strings>& per) {
    Strings out;
    for (const std::string& name : byIndex) {
      if (const auto it = per.find(name); it != per.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
      }
    }
    return out;
  };
  // v2 and v3 are down and still count.
  EXPECT_EQ(live.ThisFirewallAddrs("ip"), expected(v4));
  EXPECT_EQ(live.ThisFirewallAddrs("ip6"), expected(v6));
  EXPECT_EQ(live.ThisFirewallAddrs("inet"), Strings{});
  EXPECT_EQ(live.ThisFirewallAddrs(""), Strings{});
}

TEST_F(LiveIfaceResolverTest, LongAddressListsSpanSeveralKernelReplies) {
  std::string batch;
  for (int i = 0; i < 400; ++i) {
    batch += fmt::format("addr add 10.50.{}.{}/16 dev v3\n", i / 250, i % 250 + 1);
    batch += fmt::format("addr add 2001:db8:50::{:x}/64 dev v3 nodad\n", i + 1);
  }
  RunOptions o;
  o.argv = {"ip", "-batch", "-"};
  o.stdinData = batch;
  const RunResult r = runProcess(o);
  ASSERT_FALSE(r.error) << r.err;

  const Strings v4 = live.IfaceAddrs("v3", "ip");
  ASSERT_EQ(v4.size(), 401u);
  EXPECT_EQ(v4.front(), "10.40.0.1");
  EXPECT_EQ(v4.back(), "10.50.1.150");
  const Strings v6 = live.IfaceAddrs("v3", "ip6");
  ASSERT_EQ(v6.size(), 400u);
  EXPECT_EQ(v6.front(), "2001:db8:50::190");  // newest first
  EXPECT_EQ(live.ThisFirewallAddrs("ip").size(), 2u + 401u + 1u);
}

// Questions that differ only in the operation, the interface or the family
// keep their own answers; asking again reaches the wrapped resolver no more.
TEST(CachingIfaceResolver, AsksEachQuestionOnce) {
  test::CountingResolver inner;
  inner.addrs["eth0"]["ip"] = {"192.0.2.1"};
  inner.addrs["eth0"]["ip6"] = {"2001:db8::1"};
  inner.addrs["eth1"]["ip"] = {"198.51.100.1"};
  inner.nets["eth0"]["ip"] = {"192.0.2.0/24"};
  inner.firewall["ip"] = {"192.0.2.1", "198.51.100.1"};
  const test::FakeResolver plain = inner;  // the same tables, uncounted
  const CachingIfaceResolver cache(inner);
  using Ask = std::function<Strings(const IfaceResolver&)>;
  const std::pair<const char*, Ask> questions[] = {
      {"addrs eth0 ip", [](auto& r) { return r.IfaceAddrs("eth0", "ip"); }},
      {"addrs eth0 ip6", [](auto& r) { return r.IfaceAddrs("eth0", "ip6"); }},
      {"addrs eth1 ip", [](auto& r) { return r.IfaceAddrs("eth1", "ip"); }},
      {"networks eth0 ip", [](auto& r) { return r.IfaceNetworks("eth0", "ip"); }},
      {"networks eth1 ip", [](auto& r) { return r.IfaceNetworks("eth1", "ip"); }},
      {"unknown interface", [](auto& r) { return r.IfaceAddrs("eth9", "ip"); }},
      {"firewall ip", [](auto& r) { return r.ThisFirewallAddrs("ip"); }},
      {"firewall ip6", [](auto& r) { return r.ThisFirewallAddrs("ip6"); }},
      {"firewall, empty family", [](auto& r) { return r.ThisFirewallAddrs(""); }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, ask] : questions) {
      EXPECT_EQ(ask(cache), ask(plain))
          << name << ", round " << round;
    }
  }
  EXPECT_EQ(inner.calls, static_cast<int>(std::size(questions)));
}

TEST(UsableForRules, LinkLocalAddressesAreLeftOut) {
  const std::pair<const char*, bool> cases[] = {
      {"169.254.0.1", false}, {"169.254.255.255", false}, {"169.253.255.255", true},
      {"fe80::1", false},     {"febf::1", false},         {"fec0::1", true},
      {"224.0.0.251", false}, {"224.0.1.1", true},        {"ff02::1", false},
      {"ff12::1", false},     {"ff05::1", true},          {"::ffff:169.254.1.1", false},
      {"127.0.0.1", true},    {"::1", true},              {"192.0.2.1", true},
      {"2001:db8::1", true},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<net::IP> ip = net::parseIP(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(usableForRules(*ip), want) << text;
  }
}

TEST(GuardNets, LanNetworksReducedAroundThePrivateRanges) {
  const Strings priv = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  struct Case {
    const char* name;
    Strings lan;
    Strings discovered;
    Strings admin;
  };
  const Case cases[] = {
      {"default LAN", {"172.30.30.0/24"}, {"172.30.30.0/24"}, priv},
      {"LAN outside the private ranges",
       {"100.64.10.0/24"},
       {"100.64.10.0/24"},
       {"10.0.0.0/8", "100.64.10.0/24", "172.16.0.0/12", "192.168.0.0/16"}},
      {"no LAN networks", {}, {}, priv},
      {"IPv6 LAN networks are ignored", {"fd00:1::/64", "2001:db8::/48"}, {}, priv},
      {"overlaps and duplicates",
       {"192.168.1.0/24", "10.1.0.0/16", "192.168.0.0/24", "10.1.0.0/16", "fd00::/8"},
       {"10.1.0.0/16", "192.168.0.0/23"},
       priv},
      {"mapped network in IPv4 form",
       {"::ffff:198.51.100.0/120"},
       {"198.51.100.0/24"},
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "198.51.100.0/24"}},
      {"everything", {"0.0.0.0/0"}, {"0.0.0.0/0"}, {"0.0.0.0/0"}},
  };
  for (const Case& c : cases) {
    std::vector<net::IPNet> nets;
    for (const std::string& s : c.lan) {
      net::CIDR cidr;
      ASSERT_FALSE(net::parseCIDR(s, cidr)) << s;
      nets.push_back(cidr.net);
    }
    nets.push_back(net::IPNet{});  // an absent entry is skipped
    EXPECT_EQ(guardDiscoveredNetsV4(nets), c.discovered) << c.name;
    EXPECT_EQ(adminGuardNetsV4(nets), c.admin) << c.name;
  }
}

}  // namespace
}  // namespace zyt::firewall
