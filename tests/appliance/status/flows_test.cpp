#include "appliance/status/flows.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/upstream_dns.h"
#include "support/wait.h"
#include "platform/text.h"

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
  const auto doc = test::parseJson(res.body);
  EXPECT_EQ(doc["total_flows"], 4);
  EXPECT_EQ(doc["total_bytes"], 10200 + 150 + 100 + 2);
  EXPECT_EQ(doc["acct_enabled"], true);
  EXPECT_EQ(doc["flows"][0]["app"], "example.org");  // resolver name wins
  EXPECT_EQ(doc["flows"][3]["app"], "Web");          // then the classifier
  EXPECT_EQ(doc["proto_counts"], test::parseJson(R"({"tcp":2,"udp":2})"));
  EXPECT_EQ(doc["top_ports"][0]["key"], "443");
  EXPECT_EQ(doc["top_talkers"][0]["key"], "10.0.0.5");
  EXPECT_EQ(doc["ndpi_apps"], test::parseJson(R"([{"key":"TLS","bytes":9,"flows":0}])"));

  const auto dns = test::parseJson(api.call("GET", "/api/traffic/flows?port=53&proto=UDP").body);
  ASSERT_EQ(dns["total_flows"], 1);  // the source port is not compared
  EXPECT_EQ(dns["flows"][0]["src_ip"], "10.0.0.8");

  const auto none = test::parseJson(api.call("GET", "/api/traffic/flows?ip=%20203.0.113.1%20").body);
  EXPECT_EQ(none["total_flows"], 0);
  EXPECT_EQ(none["acct_enabled"], false);
  EXPECT_EQ(test::parseJson(api.call("GET", "/api/traffic/flows?ip=10.0.0.1").body)["total_flows"], 1);

  for (const char* q : {"limit=0", "limit=-5", "limit=5001", "limit=abc", "limit=2"}) {
    const auto d = test::parseJson(api.call("GET", std::string("/api/traffic/flows?") + q).body);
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
  const auto doc = test::parseJson(api.call("GET", "/api/traffic/flows").body);
  EXPECT_EQ(doc["total_flows"], 1);
  EXPECT_EQ(doc["flows"][0]["app"], "HTTPS/TLS");
  EXPECT_TRUE(doc["ndpi_apps"].is_null());
}

// A UDP socket bound to `addr`:`port` (0: any port); -1 on failure.
int udpSocket(const std::string& addr, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool sendTo(int fd, const std::string& addr, int port, const std::string& data) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(data.size());
}

// Asks the resolver at 127.0.0.1:`port` for the A record of `name`; the
// number of answers, or -1 when there was no answer or an error.
int queryA(int port, const std::string& name) {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (const std::string& label : text::split(name, ".")) q += static_cast<char>(label.size()) + label;
  q += std::string("\x00\x00\x01\x00\x01", 5);
  const int fd = udpSocket("127.0.0.1", 0);
  if (fd < 0 || !sendTo(fd, "127.0.0.1", port, q)) return -1;
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n < 12 || (buf[3] & 0x0f) != 0) return -1;
  return (static_cast<uint8_t>(buf[6]) << 8) | static_cast<uint8_t>(buf[7]);
}

// A real resolver on loopback, forwarding to the namespace's DNS server, and
// a connection table with accounting on, filled by datagrams in the
// namespace; nothing but the classifier's file is a fixture.
class FlowsLive : public test::UpstreamDnsTest {
 protected:
  void SetUp() override {
    test::UpstreamDnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    resetDNSCacheForTest();
    if (writeFile("/proc/sys/net/netfilter/nf_conntrack_acct", "1\n", 0644))
      GTEST_SKIP() << "no connection tracking";
    // Connections are tracked once a loaded rule asks for their state.
    const RunResult nft = test::runTool(
        {"nft", "-f", "-"},
        "table inet zyt_flows_test {\n chain out {\n  type filter hook output priority 0;\n"
        "  ct state new counter\n }\n}\n");
    ASSERT_FALSE(nft.error) << test::describe(nft);
    localAddress("192.0.2.53");
    startDns("192.0.2.53");
    localAddress("192.0.2.10");  // a.test, as the server answers
    startResolver();
  }
  void TearDown() override {
    if (resolver_ > 0) {
      ::kill(resolver_, SIGTERM);
      ::waitpid(resolver_, nullptr, 0);
    }
    test::UpstreamDnsTest::TearDown();
  }

  void startResolver() {
    const std::string conf = root.path("/etc/unbound/test.conf");
    root.write("/etc/unbound/test.conf",
               fmt::format("server:\n  interface: 127.0.0.1\n  port: {}\n  do-daemonize: no\n"
                           "  username: \"\"\n  chroot: \"\"\n  directory: \"{}\"\n  pidfile: \"\"\n"
                           "  use-syslog: no\n  do-ip6: no\n  do-not-query-localhost: no\n"
                           "  module-config: \"iterator\"\n  local-zone: \"test.\" nodefault\n"
                           // The server's answers carry a TTL of 0.
                           "  cache-min-ttl: 300\n"
                           "remote-control:\n  control-enable: yes\n  control-interface: {}\n"
                           "forward-zone:\n  name: \".\"\n  forward-addr: 192.0.2.53\n",
                           kResolverPort, root.path("/etc/unbound"), root.path("/etc/unbound/ctl")));
    progs.addScript("unbound-control", "exec /usr/sbin/unbound-control -c " + test::shellQuote(conf) +
                                           " \"$@\"");
    progs.prependToPath();
    std::vector<std::string> args = {"unbound", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&resolver_, "unbound", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "unbound: " << errnoText(rc);
    ASSERT_TRUE(test::waitUntil([] { return !test::runTool({"unbound-control", "status"}).error; }))
        << "unbound does not answer its control socket";
  }

  static constexpr int kResolverPort = 5390;
  test::TempRoot root;
  test::StandIns progs;
  test::SignedInCaller api;
  pid_t resolver_ = -1;
};

TEST_F(FlowsLive, RealTableAndResolverCache) {
  ASSERT_EQ(queryA(kResolverPort, "a.test"), 1) << "no answer from unbound";
  // Three 100-byte datagrams to a.test:443 and one 50-byte reply.
  const int server = udpSocket("192.0.2.10", 443);
  const int client = udpSocket("127.0.0.1", 40443);
  ASSERT_GE(server, 0);
  ASSERT_GE(client, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendTo(client, "192.0.2.10", 443, std::string(100, 'x')));
  char buf[200];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::recv(server, buf, sizeof buf, 0), 100);
  ASSERT_TRUE(sendTo(server, "127.0.0.1", 40443, std::string(50, 'y')));
  ASSERT_EQ(::recv(client, buf, sizeof buf, 0), 50);
  ::close(server);
  ::close(client);

  const auto check = [&](const std::string& source) {
    const auto res = api.call("GET", "/api/traffic/flows?ip=192.0.2.10");
    ASSERT_EQ(res.status, 200) << source << ": " << res.body;
    const auto doc = test::parseJson(res.body);
    ASSERT_EQ(doc["total_flows"], 1) << source << ": " << res.body;
    const auto& f = doc["flows"][0];
    EXPECT_EQ(f["proto"], "udp") << source;
    EXPECT_EQ(f["src_ip"], "127.0.0.1") << source;
    EXPECT_EQ(f["src_port"], 40443) << source;
    EXPECT_EQ(f["dst_port"], 443) << source;
    EXPECT_EQ(f["tx_packets"], 3) << source;
    EXPECT_EQ(f["tx_bytes"], 3 * 128) << source;  // IP and UDP headers included
    EXPECT_EQ(f["rx_bytes"], 78) << source;
    EXPECT_EQ(f["app"], "a.test") << source;  // from the resolver's cache
    EXPECT_EQ(doc["acct_enabled"], true) << source;
  };
  check("conntrack -L");
  // The kernel's own listing, when the tool fails.
  progs.add("conntrack", "", 1);
  ASSERT_FALSE(mkdirAll(root.path("/proc/net"), 0755));
  ASSERT_EQ(::symlink("/proc/net/nf_conntrack", root.path("/proc/net/nf_conntrack").c_str()), 0);
  check("/proc/net/nf_conntrack");
}

}  // namespace
}  // namespace zyt::appliance
