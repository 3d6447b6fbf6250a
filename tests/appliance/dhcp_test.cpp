#include "appliance/dhcp.h"

#include <gtest/gtest.h>
#include <fmt/core.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/process.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::appliance {
namespace {

TEST(DHCPTexts, AddressAndMACChecksAndOrder) {
  for (const char* ok : {"10.0.0.1", "192.168.050.10", "255.255.255.255", "0.0.0.0"}) {
    EXPECT_TRUE(looksLikeIPv4(ok)) << ok;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "+1.1.1.1", "1.1.1.-1", " 1.1.1.1",
                          "1..1.1", "0001.1.1.1", "::1"}) {
    EXPECT_FALSE(looksLikeIPv4(bad)) << bad;
  }
  EXPECT_EQ(canonicalIPv4("192.168.050.010"), "192.168.50.10");
  EXPECT_TRUE(looksLikeMAC("aa:bb:cc:00:11:22"));
  for (const char* bad : {"AA:bb:cc:00:11:22", "aa-bb-cc-00-11-22", "aa:bb:cc:00:11:2", "aa:bb:cc:00:11:2g"}) {
    EXPECT_FALSE(looksLikeMAC(bad)) << bad;
  }
  EXPECT_TRUE(ipLess("10.0.0.9", "10.0.0.10"));
  EXPECT_FALSE(ipLess("10.0.0.10", "10.0.0.9"));
  EXPECT_FALSE(ipLess("10.0.0.9", "10.0.0.9"));
  EXPECT_TRUE(ipLess("10.0.0.9", "fe80::1"));  // byte-wise
}

constexpr const char* kKeaConf = R"({"Dhcp4": {"interfaces-config": {"interfaces": ["zlan0"]},
  "lease-database": {"type": "memfile", "persist": false},
  "valid-lifetime": 4000,
  "subnet4": [{"id": 1, "subnet": "192.168.50.0/24",
    "pools": [{"pool": "192.168.50.100 - 192.168.50.200"}],
    "option-data": [{"name": "routers", "data": "192.168.50.1"},
                    {"name": "ntp-servers", "data": "192.168.50.1"}],
    "reservations": [{"hw-address": "AA:BB:CC:00:00:01", "ip-address": "192.168.50.20", "hostname": "printer"}]}]}})";

TEST(DHCPLeaseView, LastRowDecidesAndNeighboursAndReservationsMerge) {
  test::TempRoot root;
  root.write("/etc/zyt/interfaces.conf", "LAN_IF=zlan0\nLAN_NETWORK=192.168.50.0/24\n");
  const int64_t now = 1'800'000'000;
  const std::string t = std::to_string(now + 600), past = std::to_string(now - 1);
  const std::string leases =
      "address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context\n"
      "192.168.50.10,AA:00:00:00:00:10,,3600," + t + ",1,0,0,ten,0,\n"
      // Ten fields, without the trailing user context, is still a row.
      "192.168.50.9,aa:00:00:00:00:09,,3600," + t + ",1,0,0,nine,0\n"
      // A lease, its renewal, and its release appended with lifetime 0.
      "192.168.50.11,aa:00:00:00:00:11,,3600," + t + ",1,0,0,gone,0,\n"
      "192.168.50.11,aa:00:00:00:00:11,,0," + past + ",1,0,0,gone,0,\n"
      "192.168.50.12,aa:00:00:00:00:12,,3600," + t + ",1,0,0,decl,0,\n"
      "192.168.50.12,aa:00:00:00:00:12,,3600," + t + ",1,0,0,decl,1,\n"
      // Holds the reserved MAC: listed once, as active and reserved.
      "192.168.50.20,aa:bb:cc:00:00:01,,3600," + t + ",1,0,0,printer,0,\n"
      "192.168.50.40,aa:00:00:00:00:40,,3600," + t + ",1,0,0,nine-fields\n"
      "short,row\n\n";
  const std::string neigh = R"([{"dst":"192.168.50.9","lladdr":"aa:00:00:00:00:09","state":["REACHABLE"]},
    {"dst":"192.168.50.30","lladdr":"AA:00:00:00:00:30","state":["STALE","PERMANENT"]},
    {"dst":"192.168.50.31","state":["FAILED"]},
    {"dst":"10.9.9.9","lladdr":"aa:00:00:00:00:99","state":["REACHABLE"]},
    {"dst":"fe80::1","lladdr":"aa:00:00:00:00:98","state":["REACHABLE"]}])";
  std::vector<DHCPReservation> res = {{"AA:BB:CC:00:00:01", "192.168.50.20", "printer"},
                                      {"aa:bb:cc:00:00:02", "192.168.50.21", "nas"}};
  const auto view = mergeDHCPLeases(res, leases, {neigh, "not json"}, now);
  std::vector<std::string> ips, states;
  for (const auto& l : view) {
    ips.push_back(l.ip);
    states.push_back(l.state);
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.50.9", "192.168.50.10", "192.168.50.20",
                                           "192.168.50.21", "192.168.50.30"}));
  EXPECT_EQ(states, (std::vector<std::string>{"active", "active", "active", "reserved", "arp-only"}));
  EXPECT_EQ(json::marshal(view[0]),
            R"({"ip":"192.168.50.9","mac":"aa:00:00:00:00:09","hostname":"nine","expires":")" +
                text::formatRFC3339((now + 600) * 1000000000LL) +
                R"(","remaining_s":600,"state":"active","reserved":false,"arp_status":"REACHABLE"})");
  EXPECT_EQ(view[1].mac, "aa:00:00:00:00:10");
  EXPECT_TRUE(view[2].reserved);
  EXPECT_EQ(json::marshal(view[3]),
            R"({"ip":"192.168.50.21","mac":"aa:bb:cc:00:00:02","hostname":"nas","expires":"","remaining_s":0,"state":"reserved","reserved":true})");
  EXPECT_EQ(view[4].arp_status, "STALE,PERMANENT");
  EXPECT_EQ(view[4].mac, "aa:00:00:00:00:30");
}

class DHCPApi : public ::testing::Test {
 protected:
  void SetUp() override {
    progs.addScript("systemctl", "echo inactive; exit 3");
    progs.add("chown", "");
    progs.prependToPath();
    root.write("/etc/kea/kea-dhcp4.conf", kKeaConf);
    root.write("/etc/zyt/interfaces.conf", "LAN_IF=zlan0\nLAN_NETWORK=192.168.50.0/24\n");
    root.write("/opt/zyt-os/scripts/zyt-dhcp-apply.sh", "#!/bin/sh\necho applied >> \"$0.log\"\n", 0755);
  }
  int applies() const {
    return root.exists("/opt/zyt-os/scripts/zyt-dhcp-apply.sh.log")
               ? static_cast<int>(text::split(root.read("/opt/zyt-os/scripts/zyt-dhcp-apply.sh.log"), "\n").size()) - 1
               : 0;
  }
  // Kea's own check of the written file; it needs the named interface.
  void expectKeaAccepts() const {
    RunOptions o;
    o.argv = {"kea-dhcp4", "-t", root.path("/etc/kea/kea-dhcp4.conf")};
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    EXPECT_FALSE(r.error) << r.out;
  }
  test::TempRoot root;
  test::StandIns progs;
  test::SignedInCaller api;
};

TEST_F(DHCPApi, StateShowsFirstSubnetAndKeptUnitText) {
  const auto res = api.call("GET", "/api/dhcp/state");
  ASSERT_EQ(res.status, 200);
  const auto doc = test::parseJson(res.body);
  EXPECT_EQ(doc["status"], "inactive");
  EXPECT_EQ(doc["subnet"], test::parseJson(R"({"subnet":"192.168.50.0/24","pool_from":"192.168.50.100",
      "pool_to":"192.168.50.200","gateway":"192.168.50.1","dns":"","lease_ttl":4000})"));
  EXPECT_EQ(doc["reservations"], test::parseJson(
      R"([{"mac":"aa:bb:cc:00:00:01","ip":"192.168.50.20","hostname":"printer"}])"));
  EXPECT_EQ(doc["leases"].size(), 1u);
  EXPECT_EQ(api.call("GET", "/api/dhcp/pool").status, 405);
  root.write("/etc/kea/kea-dhcp4.conf", "// comment\n{}");
  EXPECT_EQ(test::parseJson(api.call("GET", "/api/dhcp/state").body)["subnet"]["subnet"], "");
}

TEST_F(DHCPApi, RefusedEditsWriteNothingAndRunNoScript) {
  const std::string before = root.read("/etc/kea/kea-dhcp4.conf");
  const std::string pool = R"(,"gateway":"192.168.50.1","dns":"1.1.1.1","lease_ttl":3600})";
  test::expectRefusals(
      api,
      {{"body", "PUT", "/api/dhcp/reservations", "[", 400, "invalid body"},
       {"mac dash", "PUT", "/api/dhcp/reservations", R"({"reservations":[{"mac":"aa-bb-cc-00-00-01","ip":"192.168.50.5"}]})",
        400, "invalid MAC: aa-bb-cc-00-00-01"},
       {"ip", "PUT", "/api/dhcp/reservations", R"({"reservations":[{"mac":"aa:bb:cc:00:00:01","ip":"+1.1.1.1"}]})",
        400, "invalid IP: +1.1.1.1"},
       {"dup mac", "PUT", "/api/dhcp/reservations",
        R"({"reservations":[{"mac":"aa:bb:cc:00:00:01","ip":"192.168.50.5"},{"mac":"AA:BB:CC:00:00:01","ip":"192.168.50.6"}]})",
        400, "duplicate MAC: aa:bb:cc:00:00:01"},
       {"dup ip", "PUT", "/api/dhcp/reservations",
        R"({"reservations":[{"mac":"aa:bb:cc:00:00:01","ip":"192.168.50.5"},{"mac":"aa:bb:cc:00:00:02","ip":" 192.168.50.5"}]})",
        400, "duplicate IP: 192.168.50.5"},
       {"outside", "PUT", "/api/dhcp/reservations", R"({"reservations":[{"mac":"aa:bb:cc:00:00:01","ip":"10.0.0.5"}]})",
        400, "IP not in subnet: 10.0.0.5"},
       {"ttl type", "PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.10","pool_to":"192.168.50.20","lease_ttl":"x"})", 400, "invalid body"},
       {"pool ip", "PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.1000","pool_to":"192.168.50.20")" + pool, 400, "invalid IP in pool config"},
       {"no dns", "PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.10","pool_to":"192.168.50.20","gateway":"192.168.50.1","dns":"","lease_ttl":3600})", 400, "invalid IP in pool config"},
       {"ttl low", "PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.10","pool_to":"192.168.50.20","gateway":"192.168.50.1","dns":"1.1.1.1","lease_ttl":59})", 400, "lease TTL must be 60..2592000 seconds"},
       {"ttl high", "PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.10","pool_to":"192.168.50.20","gateway":"192.168.50.1","dns":"1.1.1.1","lease_ttl":2592001})", 400, "lease TTL must be 60..2592000 seconds"},
       {"reversed", "PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.30","pool_to":"192.168.50.20")" + pool, 400, "pool start after end"},
       {"pool outside", "PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.10","pool_to":"192.168.51.20")" + pool, 400, "pool outside subnet"},
       {"method", "POST", "/api/dhcp/reservations", "{}", 405, "method not allowed"}},
      [&] {
        EXPECT_EQ(root.read("/etc/kea/kea-dhcp4.conf"), before);
        EXPECT_EQ(applies(), 0);
      });
}

TEST_F(DHCPApi, EditsWriteWhatKeaAccepts) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  RunOptions o;
  o.argv = {"ip", "link", "add", "zlan0", "type", "veth", "peer", "name", "zlan0p"};
  ASSERT_FALSE(runProcess(o).error);

  auto res = api.call("PUT", "/api/dhcp/reservations",
                      R"({"reservations":[{"mac":"AA:BB:CC:00:00:09 ","ip":"192.168.050.9","hostname":" cam "},
                          {"mac":"aa:bb:cc:00:00:0a","ip":"192.168.50.10"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"saved\":2}\n");
  auto cfg = test::parseJson(root.read("/etc/kea/kea-dhcp4.conf"));
  auto& sub = cfg["Dhcp4"]["subnet4"][0];
  EXPECT_EQ(sub["reservations"], test::parseJson(R"([{"hostname":"cam","hw-address":"aa:bb:cc:00:00:09",
      "ip-address":"192.168.50.9"},{"hw-address":"aa:bb:cc:00:00:0a","ip-address":"192.168.50.10"}])"));
  EXPECT_EQ(sub["option-data"].size(), 2u);  // the NTP option stays
  expectKeaAccepts();

  res = api.call("PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.100","pool_to":"192.168.050.150",
      "gateway":"192.168.50.1","dns":"1.1.1.1","lease_ttl":3600})");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string text = root.read("/etc/kea/kea-dhcp4.conf");
  EXPECT_NE(text.find("{\n  \"Dhcp4\": {\n    \"interfaces-config\""), std::string::npos) << text;
  cfg = test::parseJson(text);
  EXPECT_EQ(cfg["Dhcp4"]["valid-lifetime"], 3600);
  EXPECT_EQ(cfg["Dhcp4"]["renew-timer"], 1800);
  EXPECT_EQ(cfg["Dhcp4"]["rebind-timer"], 3150);
  EXPECT_EQ(cfg["Dhcp4"]["subnet4"][0]["option-data"], test::parseJson(
      R"([{"data":"192.168.50.1","name":"routers"},{"data":"192.168.50.1, 1.1.1.1","name":"domain-name-servers"},
          {"data":"zyt.lan","name":"domain-name"}])"));
  EXPECT_EQ(cfg["Dhcp4"]["subnet4"][0]["pools"][0]["pool"], "192.168.50.100 - 192.168.50.150");
  expectKeaAccepts();

  // The list the state shows goes back unchanged.
  const auto state = test::parseJson(api.call("GET", "/api/dhcp/state").body)["subnet"];
  res = api.call("PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.100","pool_to":"192.168.50.150",
      "gateway":"192.168.50.1","dns":")" + state["dns"].get<std::string>() + R"(","lease_ttl":60})");
  ASSERT_EQ(res.status, 200) << res.body;
  cfg = test::parseJson(root.read("/etc/kea/kea-dhcp4.conf"));
  EXPECT_EQ(cfg["Dhcp4"]["subnet4"][0]["option-data"][1]["data"], "192.168.50.1, 1.1.1.1");
  EXPECT_EQ(cfg["Dhcp4"]["renew-timer"], 30);
  EXPECT_EQ(cfg["Dhcp4"]["rebind-timer"], 52);
  EXPECT_EQ(applies(), 3);
  EXPECT_EQ(progs.calls("chown").size(), 3u);

  // A failing script leaves the edit and returns its output.
  root.write("/opt/zyt-os/scripts/zyt-dhcp-apply.sh", "#!/bin/sh\necho 'kea says no'\nexit 2\n", 0755);
  res = api.call("PUT", "/api/dhcp/reservations", R"({"reservations":[]})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(test::parseJson(res.body), test::parseJson(R"({"error":"exit status 2","log":"kea says no\n"})"));
  EXPECT_TRUE(test::parseJson(root.read("/etc/kea/kea-dhcp4.conf"))["Dhcp4"]["subnet4"][0]["reservations"].empty());

  // A file Kea's group cannot read is not put live.
  progs.add("chown", "", 1, "chown: invalid group\n");
  const std::string before = root.read("/etc/kea/kea-dhcp4.conf");
  res = api.call("PUT", "/api/dhcp/pool", R"({"pool_from":"192.168.50.100","pool_to":"192.168.50.140",
      "gateway":"192.168.50.1","dns":"1.1.1.1","lease_ttl":60})");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_NE(res.body.find("chown root:_kea "), std::string::npos) << res.body;
  EXPECT_EQ(root.read("/etc/kea/kea-dhcp4.conf"), before);
  std::vector<std::string> left;
  ASSERT_FALSE(readDir(root.path("/etc/kea"), left));
  EXPECT_EQ(left, std::vector<std::string>{"kea-dhcp4.conf"});
}

// A disk that fills up under the edit leaves Kea's file as it was and no
// temporary file beside it.
TEST_F(DHCPApi, AFullDiskLeavesNoTemporaryFile) {
  const std::string dir = root.path("/etc/kea");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  }
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
  root.write("/etc/kea/kea-dhcp4.conf", kKeaConf);
  const std::string before = root.read("/etc/kea/kea-dhcp4.conf");
  std::string list;
  for (int i = 0; i < 200; ++i) {
    list += fmt::format(R"({}{{"mac":"aa:bb:cc:00:00:{:02x}","ip":"192.168.50.{}","hostname":"host-{}"}})",
                        i ? "," : "", i, i + 1, i);
  }
  const auto res = api.call("PUT", "/api/dhcp/reservations", R"({"reservations":[)" + list + "]}");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("no space left on device"), std::string::npos) << res.body;
  EXPECT_EQ(root.read("/etc/kea/kea-dhcp4.conf"), before);
  EXPECT_FALSE(root.exists("/etc/kea/kea-dhcp4.conf.tmp"));
  EXPECT_EQ(applies(), 0);
  ::umount2(dir.c_str(), MNT_DETACH);
}

TEST_F(DHCPApi, LeaseViewReadsTheKernelsNeighbours) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  for (const char* cmd : {"ip link add zlan0 type veth peer name zlan0p", "ip link set zlan0 up",
                                 "ip neigh add 192.168.50.30 lladdr AA:00:00:00:00:30 dev zlan0 nud permanent",
                                 "ip neigh add 192.168.50.20 lladdr aa:bb:cc:00:00:01 dev zlan0 nud permanent",
                                 "ip neigh add 10.9.9.9 lladdr aa:00:00:00:00:99 dev zlan0 nud permanent"}) {
    RunOptions o;
    o.argv = text::fields(cmd);
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    ASSERT_FALSE(r.error) << cmd << ": " << r.out;
  }
  const int64_t end = text::nowUnixNano() / 1000000000LL + 3600;
  root.write("/var/lib/kea/kea-leases4.csv",
             "address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context\n"
             "192.168.50.20,aa:bb:cc:00:00:01,,3600," + std::to_string(end) + ",1,0,0,printer,0,\n");
  const auto leases = test::parseJson(api.call("GET", "/api/dhcp/state").body)["leases"];
  ASSERT_EQ(leases.size(), 2u) << leases.dump();
  // A leased address the kernel also knows keeps its lease, with the kernel's state.
  EXPECT_EQ(leases[0]["ip"], "192.168.50.20");
  EXPECT_EQ(leases[0]["state"], "active");
  EXPECT_EQ(leases[0]["reserved"], true);
  EXPECT_EQ(leases[0]["arp_status"], "PERMANENT");
  // A neighbour without a lease; the one outside the LAN network is left out.
  EXPECT_EQ(leases[1], test::parseJson(R"({"ip":"192.168.50.30","mac":"aa:00:00:00:00:30","hostname":"",
      "expires":"","remaining_s":0,"state":"arp-only","reserved":false,"arp_status":"PERMANENT"})"));
}

}  // namespace
}  // namespace zyt::appliance
