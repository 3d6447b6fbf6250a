#include "appliance/status/flows.h"

#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::appliance {
namespace {

constexpr const char* kTool =
    "tcp 6 431999 ESTABLISHED src=10.0.0.5 dst=198.51.100.20 sport=50000 dport=443 packets=10 "
    "bytes=1200 src=198.51.100.20 dst=203.0.113.7 sport=443 dport=50000 packets=8 bytes=9000 "
    "[ASSURED] mark=0 use=1";

TEST(ParseConntrack, BothLineForms) {
  const std::string kernel = std::string("ipv4     2 ") + kTool;
  const auto flows = parseConntrack(std::string(kTool) + "\n" + kernel + "\n" +
                                    "ipv6 10 icmpv6 58 29 src=::1 dst=::2 type=128 code=0 id=1\n"
                                    "udp 17 29 src=10.0.0.5 dst=10.0.0.1 sport=5353 dport=53 "
                                    "[UNREPLIED] src=10.0.0.1 dst=10.0.0.5 sport=53 dport=5353\n"
                                    "tcp 6 1 SYN_SENT src=10.0.0.5 sport=1 dport=2\n"  // no dst
                                    "udp 17 29 src=10.0.0.6 dst=10.0.0.1 sport=1 dport=99 "
                                    "bytes=99999999999999999999 src=10.0.0.1 bytes=5\n"
                                    "conntrack v1.4.7 (conntrack-tools): 3 flow entries\n\n");
  ASSERT_EQ(flows.size(), 4u);
  for (int i : {0, 1}) {
    const Flow& f = flows[i];
    EXPECT_EQ(f.proto, "tcp");
    EXPECT_EQ(f.state, "ESTABLISHED");
    EXPECT_EQ(f.src_ip, "10.0.0.5");
    EXPECT_EQ(f.dst_ip, "198.51.100.20");
    EXPECT_EQ(f.src_port, 50000);
    EXPECT_EQ(f.dst_port, 443);
    EXPECT_EQ(f.tx_bytes, 1200);
    EXPECT_EQ(f.rx_bytes, 9000);
    EXPECT_EQ(f.bytes, 10200);
    EXPECT_EQ(f.tx_packets, 10);
    EXPECT_EQ(f.rx_packets, 8);
    EXPECT_EQ(f.app, "HTTPS/TLS");
  }
  EXPECT_EQ(flows[2].state, "");
  EXPECT_EQ(flows[2].app, "DNS");
  EXPECT_EQ(flows[3].tx_bytes, 0);  // too large for 64 bits
  EXPECT_EQ(flows[3].bytes, 5);
  EXPECT_EQ(flows[3].app, "UDP/other");
}

TEST(ParseConntrack, PortLabels) {
  EXPECT_EQ(appLabel("icmp", 443), "ICMP");
  EXPECT_EQ(appLabel("tcp", 465), "SMTP/Mail");
  EXPECT_EQ(appLabel("udp", 51820), "WireGuard");
  EXPECT_EQ(appLabel("sctp", 9), "TCP/other");
  EXPECT_EQ(appLabel("udp", 9), "UDP/other");
}

class FlowsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    resetDNSCacheForTest();
    progs.add("conntrack",
              std::string(kTool) + "\n" +
                  "udp 17 29 src=10.0.0.7 dst=10.0.0.1 sport=53 dport=5353 packets=1 bytes=100 "
                  "src=10.0.0.1 dst=10.0.0.7 packets=1 bytes=50\n"
                  "udp 17 29 src=10.0.0.8 dst=192.0.2.53 sport=40000 dport=53 packets=1 bytes=70 "
                  "src=192.0.2.53 dst=10.0.0.8 packets=1 bytes=30\n"
                  "tcp 6 100 ESTABLISHED src=10.0.0.8 dst=192.0.2.80 sport=40001 dport=80 "
                  "packets=1 bytes=1 src=192.0.2.80 dst=10.0.0.8 packets=1 bytes=1 [ASSURED]\n",
              0, "conntrack v1.4.7 (conntrack-tools): 4 flow entries have been shown.\n");
    progs.add("unbound-control",
              "example.org.\t300\tIN\tA\t198.51.100.20\nbad line\nx.\t1\tIN\tMX\t198.51.100.21\n");
    progs.prependToPath();
    root.write("/var/lib/zyt/ndpi-state.json",
               R"({"updated":1,"apps":[{"name":"Unknown","bytes":5},{"name":"TLS","bytes":9},)"
               R"({"name":"","bytes":1}],"ip_app":{"192.0.2.80":"Web","198.51.100.20":"Other"}})");
  }
  test::TempRoot root;
  test::StandIns progs;
  test::SignedInCaller api;
};

TEST_F(FlowsApi, LabelsFiltersAndTotals) {
  const auto res = api.call("GET", "/api/traffic/flows");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto doc = json::Value::parse(res.body);
  EXPECT_EQ(doc["total_flows"], 4);
  EXPECT_EQ(doc["total_bytes"], 10200 + 150 + 100 + 2);
  EXPECT_EQ(doc["acct_enabled"], true);
  EXPECT_EQ(doc["flows"][0]["app"], "example.org");  // resolver name wins
  EXPECT_EQ(doc["flows"][3]["app"], "Web");          // then the classifier
  EXPECT_EQ(doc["proto_counts"], json::Value::parse(R"({"tcp":2,"udp":2})"));
  EXPECT_EQ(doc["top_ports"][0]["key"], "443");
  EXPECT_EQ(doc["top_talkers"][0]["key"], "10.0.0.5");
  EXPECT_EQ(doc["ndpi_apps"], json::Value::parse(R"([{"key":"TLS","bytes":9,"flows":0}])"));

  const auto dns = json::Value::parse(api.call("GET", "/api/traffic/flows?port=53&proto=UDP").body);
  ASSERT_EQ(dns["total_flows"], 1);  // the source port is not compared
  EXPECT_EQ(dns["flows"][0]["src_ip"], "10.0.0.8");

  const auto none = json::Value::parse(api.call("GET", "/api/traffic/flows?ip=%20203.0.113.1%20").body);
  EXPECT_EQ(none["total_flows"], 0);
  EXPECT_EQ(none["acct_enabled"], false);
  EXPECT_EQ(json::Value::parse(api.call("GET", "/api/traffic/flows?ip=10.0.0.1").body)["total_flows"], 1);

  for (const char* q : {"limit=0", "limit=-5", "limit=5001", "limit=abc", "limit=2"}) {
    const auto d = json::Value::parse(api.call("GET", std::string("/api/traffic/flows?") + q).body);
    EXPECT_EQ(d["flows"].size(), q == std::string("limit=2") ? 2u : 4u) << q;
  }
  // The name cache is fresh for 10 s: one dump for all these requests.
  EXPECT_EQ(progs.calls("unbound-control").size(), 1u);
  EXPECT_EQ(api.call("GET", "/api/traffic/flows", "", false).status, 401);
}

TEST_F(FlowsApi, NeitherSourceReadable) {
  progs.add("conntrack", "", 1, "conntrack: no table\n");
  progs.add("cat", "", 1);
  const auto res = api.call("GET", "/api/traffic/flows");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, test::errorReply("could not read conntrack: exit status 1"));
}

TEST_F(FlowsApi, KernelFileWhenTheToolFails) {
  progs.add("conntrack", "", 1);
  root.write("/proc/net/nf_conntrack", std::string("ipv4 2 ") + kTool + "\n");
  root.write("/var/lib/zyt/ndpi-state.json", "not json");
  progs.add("unbound-control", "", 1);
  const auto doc = json::Value::parse(api.call("GET", "/api/traffic/flows").body);
  EXPECT_EQ(doc["total_flows"], 1);
  EXPECT_EQ(doc["flows"][0]["app"], "HTTPS/TLS");
  EXPECT_TRUE(doc["ndpi_apps"].is_null());
}

}  // namespace
}  // namespace zyt::appliance
