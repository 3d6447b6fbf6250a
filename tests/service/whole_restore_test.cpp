// The whole appliance through its own routes: every section configured as an
// administrator would, backed up, restored into a fresh root by a second
// service, and the same files found there byte for byte.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "appliance/backup.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/program_process.h"
#include "service/service_fixture.h"

namespace zyt {
namespace {

namespace fs = std::filesystem;
using test::run;

// The image's own section rides along in the configuration file.
constexpr const char* kConfig = R"({"firewall": {"version": 2},
  "system": {"appliance_name": "Edge-1", "image": {"build": "2026.12.1"}}})";

constexpr const char* kKeaConf = R"({"Dhcp4": {"interfaces-config": {"interfaces": ["zlan0"]},
  "lease-database": {"type": "memfile", "persist": false},
  "valid-lifetime": 4000,
  "subnet4": [{"id": 1, "subnet": "192.168.50.0/24",
    "pools": [{"pool": "192.168.50.100 - 192.168.50.200"}],
    "option-data": [{"name": "routers", "data": "192.168.50.1"}]}]}})";

struct Step {
  std::string method, path, body;
};

class WholeApplianceRestore : public test::SystemTest {
 protected:
  WholeApplianceRestore() : SystemTest(kConfig, "90", "zyt-whole-restore") {}

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    for (const char* cmd : {"ip link add zlan0 type veth peer name zlan0p",
                            "ip link add zwan0 type veth peer name zwan0p",
                            "ip addr add 192.168.50.1/24 dev zlan0",
                            "ip addr add 192.0.2.2/24 dev zwan0", "ip link set zlan0 up",
                            "ip link set zlan0p up", "ip link set zwan0 up", "ip link set zwan0p up"}) {
      ASSERT_FALSE(run({"sh", "-c", cmd}).error) << cmd;
    }
    // What the image lays down beside the service's own files.
    writeImage(root_);
    tools_.add("squid", "");
  }

  static void writeImage(const test::TempRoot& root) {
    root.write("/etc/zyt/interfaces.conf",
               "WAN_IF=zwan0\nLAN_IF=zlan0\nLAN_NETWORK=192.168.50.0/24\n");
    root.write("/etc/kea/kea-dhcp4.conf", kKeaConf, 0640);
    root.write("/etc/nftables.conf", "#!/usr/sbin/nft -f\ntable inet zyt {\n  chain input {\n    type filter hook input priority 0;\n  }\n}\n", 0755);
    root.write("/etc/network/interfaces.d/lan",
               "auto zlan0\nallow-hotplug zwan0\niface zlan0 inet static\n    address 192.168.50.1/24\n"
               "iface zwan0 inet dhcp\n");
    root.write("/etc/systemd/system/zyt-api.service",
               "[Unit]\nDescription=ZYT OS API\n[Service]\nExecStart=\n"
               "ExecStart=/opt/zyt-os/packages/zytd/zyt-api\nRestart=always\n");
    root.write("/etc/systemd/system/zyt-ui-dev.service", "[Unit]\nDescription=ZYT OS UI\n");
    root.write("/opt/zyt-os/scripts/zyt-dhcp-apply.sh", "#!/bin/sh\nexit 0\n", 0755);
    ASSERT_FALSE(mkdirAll(root.path("/etc/unbound/unbound.conf.d"), 0755));
  }

  // Sends each step and wants a 2xx reply.
  void configure(const test::ApiProcess& api, const std::vector<Step>& steps) {
    test::HttpClient c("127.0.0.1", api.port());
    c.setReadTimeout(std::chrono::seconds(60));
    const test::HttpHeaders session = {{"Cookie", signIn(api.port())}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.method + " " + s.path);
      const auto r = s.method == "PUT"    ? c.put(s.path, session, s.body, "application/json")
                     : s.method == "POST" ? c.post(s.path, session, s.body, "application/json")
                                          : c.get(s.path, session);
      ASSERT_TRUE(r);
      EXPECT_GE(r->status, 200) << r->body;
      EXPECT_LT(r->status, 300) << r->body << "\n" << api.log();
    }
  }
};

TEST_F(WholeApplianceRestore, EverySectionComesBackByteForByteInAFreshRoot) {
  std::string archive;
  std::map<std::string, std::string> before;
  {
    test::ApiProcess api(env_);
    ASSERT_TRUE(api.start()) << api.log();
    const std::vector<Step> steps = {
        {"PUT", "/api/interfaces",
         R"({"interfaces":{"zlan0":{"role":"lan","label":"LAN"},"zwan0":{"role":"wan","label":"Uplink"}}})"},
        {"POST", "/api/firewall/aliases",
         R"({"name":"web_servers","type":"host","entries":["192.168.50.10","192.168.50.11"],"description":"Web"})"},
        {"POST", "/api/firewall/zones", R"({"name":"guest","trust":"untrusted","description":"Visitors"})"},
        {"POST", "/api/firewall/services", R"({"name":"game","protocol":"tcp/udp","ports":"27015-27030,3478"})"},
        {"POST", "/api/firewall/service-groups", R"({"name":"edge","members":["https","game","dns"]})"},
        {"POST", "/api/firewall/schedules",
         R"({"name":"after hours","windows":[{"days":[1,2,3,4,5],"start_time":"22:00","end_time":"06:00"}]})"},
        {"POST", "/api/firewall/rule-groups", R"({"name":"web","description":"Web rules"})"},
        {"PUT", "/api/firewall/rules",
         R"({"rules":[{"id":"no_telnet","enabled":true,"position":10,"action":"block","direction":"in",
             "ip_version":"ipv4","protocol":"tcp","source":{"kind":"any"},"destination":{"kind":"any"},
             "destination_port":{"kind":"single","port":23},"description":"no telnet"}]})"},
        {"POST", "/api/firewall/nat",
         R"({"enabled":true,"kind":"dnat","protocol":"tcp","interface":"zwan0","source":{"kind":"any"},
             "destination":{"kind":"any"},"dest_port":"8443","translated_address":"192.168.50.10",
             "translated_port":"443","auto_firewall_rule":true,"description":"web"})"},
        {"POST", "/api/firewall/gateways", R"({"name":"wan2","interface":"zwan0","next_hop_ip":"192.0.2.1"})"},
        {"POST", "/api/firewall/static-routes",
         R"({"enabled":true,"destination":"10.1.0.0/16","gateway":"192.0.2.1"})"},
        {"PUT", "/api/firewall/dns-security", R"({"block_doh":true,"block_dot":true})"},
        {"PUT", "/api/firewall/dos", R"({"enabled":true,"attacks":[{"type":"syn_flood","source_applied":true}]})"},
        {"PUT", "/api/firewall/threat-intel",
         R"({"enabled":false,"allowlist":["192.0.2.0/24"],"blocklist":["bad.example"]})"},
        {"PUT", "/api/firewall/sni-ja3", R"({"enabled":false,"sni_override_block":["bad.example"]})"},
        {"PUT", "/api/filter/lists", R"({"kind":"dns","items":["ads.example","tracker.example"]})"},
        {"PUT", "/api/filter/lists", R"({"kind":"http","items":["example.com/ads"]})"},
        {"PUT", "/api/filter/categories", R"({"enabled":["gambling"]})"},
        {"PUT", "/api/dhcp/pool",
         R"({"pool_from":"192.168.50.100","pool_to":"192.168.50.199","gateway":"192.168.50.1","dns":"1.1.1.1","lease_ttl":3600})"},
        // Values at the edge of what the editors take must come back too.
        {"PUT", "/api/dhcp/reservations",
         R"({"reservations":[{"mac":"AA:BB:CC:00:00:01 ","ip":"192.168.50.20","hostname":" Büro printer "}]})"},
        {"POST", "/api/vpn/wireguard/keypair", ""},
        // A running tunnel: its network is the host's when the restore is checked.
        {"PUT", "/api/vpn/wireguard",
         R"({"enabled":true,"listen_port":51820,"address":"10.10.0.1/24","endpoint":"vpn.example.net",
             "dns":[" 10.10.0.1 "],"split_tunnel":true,"routes":["192.168.50.0/24"," 10.1.0.0/16"]})"},
        {"POST", "/api/vpn/wireguard/peers", R"({"name":"laptop"})"},
        {"POST", "/api/vpn/wireguard/peers", R"({"name":"phone","use_preshared_key":true})"},
        {"POST", "/api/vpn/openvpn/pki", "{}"},
        {"PUT", "/api/vpn/openvpn",
         R"({"port":1194,"tunnel_net":"10.8.0.0/24","endpoint":"vpn.example.net",
             "push":{"dns":["10.8.0.1"],"routes":["192.168.50.0/24"]}})"},
        {"POST", "/api/vpn/openvpn/clients",
         R"({"name":"Laptop 1","email":"Jürgen <j@example.com>","static_ip":"10.8.0.10"})"},
    };
    ASSERT_NO_FATAL_FAILURE(configure(api, steps));
    // The inspection settings as shown are what a save takes.
    test::HttpClient c("127.0.0.1", api.port());
    const test::HttpHeaders session = {{"Cookie", signIn(api.port())}};
    auto shown = c.get("/api/firewall/inspection", session);
    ASSERT_TRUE(shown && shown->status == 200);
    auto saved = c.put("/api/firewall/inspection", session, shown->body, "application/json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;

    auto backup = c.get("/api/system/backup", session);
    ASSERT_TRUE(backup && backup->status == 200);
    archive = backup->body;
    api.stop();
    before = test::backedUpFiles(root_);
  }
  const std::string config = root_.read("/etc/zyt/config.json");
  EXPECT_TRUE(before.count("etc/unbound/unbound.conf.d/zyt-vpn.conf"));
  // The tunnel's network is the host's while the restore is checked, as on
  // the appliance itself (the systemd stand-ins bring no tunnel up).
  if (run({"ip", "link", "show", "wg0"}).error) {
    ASSERT_FALSE(run({"sh", "-c", "ip link add wg0 type veth peer name wg0p && ip addr add 10.10.0.1/24 dev wg0 && ip link set wg0 up"})
                     .error);
  }
  ASSERT_NE(run({"ip", "-4", "-o", "addr", "show", "dev", "wg0"}).out.find("10.10.0.1/24"), std::string::npos);
  for (const char* section : {"\"firewall\"", "\"interfaces\"", "\"vpn\"", "\"system\"", "\"peers\"", "\"clients\""})
    EXPECT_NE(config.find(section), std::string::npos) << section;

  // A fresh appliance of the same image: only the administrator, and the
  // service's own start. The image's files no page writes stay its own.
  test::TempRoot fresh;
  ASSERT_NO_FATAL_FAILURE(writeImage(fresh));
  fresh.write("/etc/zyt/admin.json", root_.read("/etc/zyt/admin.json"), 0600);
  fresh.write("/etc/zyt/config.json", R"({"firewall": {"version": 2}})", 0640);
  ASSERT_FALSE(mkdirAll(fresh.path("/var/lib/zyt"), 0755));
  ASSERT_FALSE(mkdirAll(fresh.path("/tmp"), 01777));
  std::map<std::string, std::string> env = env_;
  env["ZYT_ROOT"] = fresh.dir();
  test::ApiProcess second(env);
  ASSERT_TRUE(second.start()) << second.log();
  test::HttpClient c("127.0.0.1", second.port());
  c.setReadTimeout(std::chrono::seconds(60));
  const test::HttpHeaders session = {{"Cookie", signIn(second.port())}};
  auto restored = c.upload("/api/system/restore", session,
                           {{"backup", archive, "backup.tgz", "application/gzip"}});
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200) << restored->body;
  EXPECT_FALSE(test::parseJson(restored->body).contains("warnings")) << restored->body;
  // The wizard is closed: a request without a session sets nothing up.
  auto state = c.get("/api/setup/state", {});
  ASSERT_TRUE(state);
  EXPECT_EQ(test::parseJson(state->body)["completed"], true) << state->body;
  auto setup = c.post("/api/setup/complete", {},
                      R"({"hostname":"gw9","timezone":"UTC","wan_interface":"zwan0","lan_interface":"zlan0",
                          "lan_ip":"192.168.77.1","lan_prefix":24})",
                      "application/json");
  ASSERT_TRUE(setup);
  EXPECT_NE(setup->status, 202) << setup->body;
  // The tunnel's file is the restored section's.
  std::string wgConf;
  EXPECT_FALSE(readFile(fresh.path("/etc/wireguard/wg0.conf"), wgConf));
  for (const char* name : {"laptop", "phone"}) EXPECT_NE(wgConf.find(name), std::string::npos) << wgConf;
  // No OpenVPN key material came with it, and the pages say so.
  auto pki = c.get("/api/vpn/openvpn/pki", session);
  ASSERT_TRUE(pki && pki->status == 200);
  const auto pkiView = test::parseJson(pki->body);
  EXPECT_EQ(pkiView["has_ca"], false);
  EXPECT_EQ(pkiView["ca"]["created"], false) << pki->body;
  const std::string restoredClient =
      test::parseJson(config)["vpn"]["openvpn"]["clients"][0]["id"].get<std::string>();
  auto profile = c.get("/api/vpn/openvpn/clients/profile?id=" + restoredClient, session);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 409) << profile->body;
  EXPECT_NE(profile->body.find("re-issue"), std::string::npos) << profile->body;
  second.stop();

  // Back on the first appliance, what came after the backup goes with its
  // restore: a WireGuard peer, an OpenVPN client's certificate, a filter list.
  {
    std::map<std::string, std::string> first = env_;
    first["ZYT_ROOT"] = root_.dir();
    test::ApiProcess api(first);
    ASSERT_TRUE(api.start()) << api.log();
    test::HttpClient c1("127.0.0.1", api.port());
    c1.setReadTimeout(std::chrono::seconds(60));
    const test::HttpHeaders s1 = {{"Cookie", signIn(api.port())}};
    auto peer = c1.post("/api/vpn/wireguard/peers", s1, R"({"name":"latecomer"})", "application/json");
    ASSERT_TRUE(peer && peer->status == 200) << (peer ? peer->body : "");
    auto client = c1.post("/api/vpn/openvpn/clients", s1, R"({"name":"late"})", "application/json");
    ASSERT_TRUE(client && client->status == 200) << (client ? client->body : "");
    const std::string lateId = test::parseJson(client->body)["client"]["id"].get<std::string>();
    auto list = c1.put("/api/filter/lists", s1, R"({"kind":"sni","items":["late.example"]})", "application/json");
    ASSERT_TRUE(list && list->status == 200) << (list ? list->body : "");
    std::string wgBefore;
    ASSERT_FALSE(readFile(root_.path("/etc/wireguard/wg0.conf"), wgBefore));
    ASSERT_NE(wgBefore.find("latecomer"), std::string::npos);

    auto back = c1.upload("/api/system/restore", s1, {{"backup", archive, "backup.tgz", "application/gzip"}});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->status, 200) << back->body;
    EXPECT_FALSE(test::parseJson(back->body).contains("warnings")) << back->body;
    std::string wgAfter;
    ASSERT_FALSE(readFile(root_.path("/etc/wireguard/wg0.conf"), wgAfter));
    EXPECT_EQ(wgAfter.find("latecomer"), std::string::npos) << wgAfter;
    EXPECT_NE(wgAfter.find("laptop"), std::string::npos) << wgAfter;
    EXPECT_FALSE(fileExists(root_.path("/etc/zyt/filter/sni_blocklist.json")));
    auto lists = c1.get("/api/filter/lists?kind=sni", s1);
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->body.find("late.example"), std::string::npos) << lists->body;
    // The late client's certificate no longer passes the authority.
    const std::string pki = root_.path("/var/lib/zyt/openvpn");
    const auto verify = run({"sh", "-c", "cat " + pki + "/pki/ca.crt " + pki + "/pki/crl.pem > " + pki +
                                             "/chain.pem && openssl verify -crl_check -CAfile " + pki +
                                             "/chain.pem " + pki + "/pki/clients/" + lateId + ".crt 2>&1"});
    EXPECT_TRUE(verify.error) << verify.out;
    EXPECT_NE(verify.out.find("revoked"), std::string::npos) << verify.out;
    api.stop();
  }

  const auto after = test::backedUpFiles(fresh);
  std::vector<std::string> names, restoredNames;
  for (const auto& [name, content] : before) names.push_back(name);
  for (const auto& [name, content] : after) restoredNames.push_back(name);
  EXPECT_EQ(restoredNames, names);
  for (const auto& [name, content] : before) {
    const auto it = after.find(name);
    if (it != after.end()) {
      EXPECT_EQ(it->second, content) << name;
    }
  }
}

// What a save takes, a restore takes: the values the restore would refuse,
// or that would break a client file, are refused by the save itself.
TEST_F(WholeApplianceRestore, WhatTheRestoreWouldRefuseNoSaveStores) {
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  ASSERT_NO_FATAL_FAILURE(configure(
      api, {{"PUT", "/api/vpn/wireguard",
             R"({"listen_port":51820,"address":"10.10.0.1/24","routes":["10.1.0.0/16","10.2.0.0/16"]})"}}));
  test::HttpClient c("127.0.0.1", api.port());
  const test::HttpHeaders session = {{"Cookie", signIn(api.port())}};
  const std::string wg = R"({"listen_port":51820,"address":"10.10.0.1/24",)";
  const struct {
    const char* name;
    std::string method, path, body, error;
  } cases[] = {
      {"hostname with a tab", "PUT", "/api/dhcp/reservations",
       R"({"reservations":[{"mac":"aa:bb:cc:00:00:01","ip":"192.168.50.20","hostname":"a\tb"}]})",
       "invalid hostname: \"a\\tb\""},
      {"hostname with a line feed", "PUT", "/api/dhcp/reservations",
       R"({"reservations":[{"mac":"aa:bb:cc:00:00:01","ip":"192.168.50.20","hostname":"a\nb"}]})",
       "invalid hostname: \"a\\nb\""},
      {"e-mail with a line feed", "POST", "/api/vpn/openvpn/clients", R"({"name":"laptop","email":"a@b.c\nx"})",
       "email must not contain line breaks or other control characters"},
      // Joined by line feeds this is the stored list, so it once went unchecked.
      {"two routes in one entry", "PUT", "/api/vpn/wireguard", wg + R"("routes":["10.1.0.0/16\n10.2.0.0/16"]})",
       "split-tunnel route \"10.1.0.0/16\\n10.2.0.0/16\" is not a network in CIDR form, e.g. 192.168.1.0/24"},
      {"empty route", "PUT", "/api/vpn/wireguard", wg + R"("routes":[""]})",
       "split-tunnel route \"\" is not a network in CIDR form, e.g. 192.168.1.0/24"},
      {"empty resolver", "PUT", "/api/vpn/wireguard", wg + R"("routes":["10.1.0.0/16","10.2.0.0/16"],"dns":[""]})",
       "dns entry \"\" is not an IP address"},
  };
  const std::string config = root_.read("/etc/zyt/config.json");
  const std::string kea = root_.read("/etc/kea/kea-dhcp4.conf");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.method == "PUT" ? c.put(k.path, session, k.body, "application/json")
                               : c.post(k.path, session, k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(test::parseJson(r->body)["error"], k.error) << r->body;
    EXPECT_EQ(root_.read("/etc/zyt/config.json"), config);
    EXPECT_EQ(root_.read("/etc/kea/kea-dhcp4.conf"), kea);
  }
  // And what was saved comes back through a restore of its own backup.
  auto backup = c.get("/api/system/backup", session);
  ASSERT_TRUE(backup && backup->status == 200);
  auto restored = c.upload("/api/system/restore", session,
                           {{"backup", backup->body, "b.tgz", "application/gzip"}});
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 200) << restored->body;
}

}  // namespace
}  // namespace zyt
