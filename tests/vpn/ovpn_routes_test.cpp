// The OpenVPN settings, authority, client and status routes over the API's
// own route table, with the real openvpn checking every file it is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "model/config_store.h"
#include "ovpn_test_host.h"
#include "platform/config_file.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "support/api_call.h"
#include "support/json_text.h"
#include "support/text_match.h"
#include "vpn/ovpn_ca.h"
#include "vpn/ovpn_clients.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/api/ovpn_clients_api.h"
#include "vpn/api/ovpn_status_api.h"
#include "vpn/wireguard.h"
#include "vpn/vpn_firewall_rules.h"
#include "fake_host.h"
#include "platform/text.h"

namespace zyt::vpn {
namespace {

using namespace std::chrono_literals;

class OvpnRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lookPath("openvpn").empty() || !fileExists("/dev/net/tun")) GTEST_SKIP() << "no openvpn or tun";
    if (!host.inNetns) GTEST_SKIP();
  }
  void makeCA(const std::string& body = "{}") {
    auto res = api.call("POST", "/api/vpn/openvpn/pki", body);
    ASSERT_EQ(res.status, 200) << res.body;
  }
  json::Value createClient(const std::string& body, int status = 200) {
    auto res = api.call("POST", "/api/vpn/openvpn/clients", body);
    EXPECT_EQ(res.status, status) << body << " -> " << res.body;
    return test::parseJson(res.body);
  }
  std::vector<std::string> clientFiles() const {
    std::vector<std::string> names;
    (void)readDir(ovpnClientDir(), names);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string config() const { return host.root.read("/etc/zyt/config.json"); }

  OvpnTestHost host;
  zyt::test::SignedInCaller api;
};

TEST_F(OvpnRoutes, SettingsSaveRefusesThenApplies) {
  const std::string before = config();
  const std::vector<zyt::test::RefusalCase> refusals = {
      {"not an object", "PUT", "/api/vpn/openvpn", "[1]", 400, "invalid body"},
      {"wrong type", "PUT", "/api/vpn/openvpn", R"({"port":"1194"})", 400, "invalid body"},
      {"reserved port", "PUT", "/api/vpn/openvpn", R"({"port":443})", 400,
       "port 443 is already used by the admin web interface (HTTPS) — choose another, or the appliance may fail to "
       "come up after a reboot"},
      {"raw auth", "PUT", "/api/vpn/openvpn", R"({"auth":"SHA256\nscript-security 2"})", 400,
       "auth \"SHA256\\nscript-security 2\" is not supported — use SHA256, SHA384 or SHA512"},
      {"enabled without authority", "PUT", "/api/vpn/openvpn", R"({"enabled":true})", 400,
       "generate the certificate authority first — a server with no certificates cannot accept a single client"},
      {"method", "DELETE", "/api/vpn/openvpn", "", 405, "method not allowed"},
      {"no session", "GET", "/api/vpn/openvpn", "", 401, "not authenticated", false},
  };
  zyt::test::expectRefusals(api, refusals, [&] { EXPECT_EQ(config(), before); });

  // Disabled it saves; the server-owned keys come from the stored settings whatever the body says.
  auto res = api.call("PUT", "/api/vpn/openvpn",
                      R"({"ca":{"created":true,"cn":"forged"},"tls_key_created":true,"clients":[{"id":"x","name":"x"}],)"
                      R"("server_cert":{"created":true,"cn":"forged"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = test::parseJson(res.body);
  EXPECT_EQ(v["config"]["ca"]["created"], false);
  EXPECT_EQ(v["config"]["server_cert"]["cn"], "");
  EXPECT_EQ(v["config"]["tls_key_created"], false);
  EXPECT_EQ(v["config"]["clients"], json::Value::array());
  EXPECT_EQ(v["config"]["port"], 1194);  // defaults filled
  EXPECT_EQ(v["applied"]["state"], "down");
  EXPECT_EQ(v["reserved_ports"].size(), 5u);
  EXPECT_EQ(v["supported_ciphers"][2], "CHACHA20-POLY1305");
  EXPECT_EQ(v["has_ca"], false);
  EXPECT_FALSE(v.contains("warning"));
  EXPECT_TRUE(readVPNConfig().openvpn.clients.empty());

  // With an authority but no static key only tls_mode "none" may be enabled.
  makeCA();
  ASSERT_FALSE(removeFile(ovpnTLSCryptPath()));
  res = api.call("PUT", "/api/vpn/openvpn", R"({"enabled":true})");
  EXPECT_EQ(test::parseJson(res.body)["error"],
            "the tls-crypt key is missing — regenerate the PKI, or set tls_mode to \"none\"");
  EXPECT_FALSE(readVPNConfig().openvpn.enabled);
  res = api.call("PUT", "/api/vpn/openvpn", R"({"enabled":true,"tls_mode":"none"})");
  ASSERT_EQ(res.status, 200) << res.body;
  v = test::parseJson(res.body);
  EXPECT_EQ(v["applied"]["state"], "up") << res.body;
  EXPECT_EQ(v["service"]["active"], "active");
  EXPECT_EQ(v["firewall"]["rules_changed"], true);
  ASSERT_TRUE(waitForText(host.serverLog("zytvpn"), "Initialization Sequence Completed", 10s));

  // Compression, and two managed rules the administrator deleted while the server was on:
  // both warnings, compression first. The rename stops the old instance first.
  ASSERT_FALSE(firewall::updateFirewallConfig([](firewall::FirewallConfigV2& fw) {
                 std::erase_if(fw.rules, [](const auto& r) { return r.id == kRuleDNS || r.id == kRuleICMP; });
                 return config::write();
               }).error);
  res = api.call("PUT", "/api/vpn/openvpn", R"({"enabled":true,"tls_mode":"none","compression":true,"instance":"second"})");
  ASSERT_EQ(res.status, 200) << res.body;
  v = test::parseJson(res.body);
  const std::string warning = v.value("warning", "");
  EXPECT_EQ(warning.rfind("compression is enabled. VORACLE (2018) makes TLS traffic inside a compressed VPN partially "
                          "recoverable by an attacker who can observe it; leave it off unless a specific client "
                          "requires it. ", 0),
            0u) << warning;
  EXPECT_TRUE(test::contains(warning, "rule_vpn_openvpn_dns")) << warning;
  EXPECT_TRUE(test::contains(warning, "rule_vpn_icmp_gateway")) << warning;
  const auto calls = host.bin.calls("systemctl");
  const auto stopOld = std::find(calls.begin(), calls.end(), std::vector<std::string>{"stop", "openvpn-server@zytvpn"});
  const auto startNew = std::find(calls.begin(), calls.end(), std::vector<std::string>{"restart", "openvpn-server@second"});
  ASSERT_NE(stopOld, calls.end());
  EXPECT_LT(stopOld, startNew);
  EXPECT_FALSE(host.root.exists("/etc/openvpn/server/zytvpn.conf"));
  EXPECT_EQ(v["applied"]["state"], "up") << res.body;

  auto got = test::parseJson(api.call("GET", "/api/vpn/openvpn").body);
  EXPECT_EQ(got["config"]["instance"], "second");
  EXPECT_EQ(got["has_ca"], true);
  EXPECT_EQ(got["has_tls_key"], false);
}

TEST_F(OvpnRoutes, AuthorityReplaceInvalidatesEveryClient) {
  FakeHost fake;
  const std::string noCA = zyt::test::errorReply("no certificate authority has been created yet");
  auto ca = api.call("GET", "/api/vpn/openvpn/ca.crt");
  EXPECT_EQ(ca.status, 404);
  EXPECT_EQ(ca.body, noCA);

  // The stored endpoint names the server when the request has none.
  ASSERT_EQ(api.call("PUT", "/api/vpn/openvpn", R"({"endpoint":"vpn.example.org"})").status, 200);
  makeCA(R"({"cn":"Office CA"})");
  RunOptions o;
  o.argv = {"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", ovpnServerCertPath()};
  o.combinedOutput = true;
  EXPECT_TRUE(test::contains(runProcess(o).out, "DNS:vpn.example.org")) << runProcess(o).out;

  ca = api.call("GET", "/api/vpn/openvpn/ca.crt");
  EXPECT_EQ(ca.status, 200);
  std::string pem;
  ASSERT_FALSE(readFile(ovpnCACertPath(), pem));
  EXPECT_EQ(ca.body, pem);
  EXPECT_EQ(ca.header("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(ca.header("Content-Disposition"), "attachment; filename=\"zyt-openvpn-ca.crt\"");
  EXPECT_EQ(ca.header("Cache-Control"), "no-store");

  std::vector<std::string> ids;
  for (const char* n : {"a", "b", "c"}) ids.push_back(createClient(std::string(R"({"name":")") + n + "\"}")["client"].value("id", ""));
  const auto saved = vpn::host().ovpnNow;
  fake.set(&Host::ovpnNow, [] { return int64_t{1765000000} * 1'000'000'000; });
  ASSERT_EQ(api.call("POST", "/api/vpn/openvpn/clients/revoke?id=" + ids[0]).status, 200);
  fake.set(&Host::ovpnNow, saved);
  ASSERT_EQ(readVPNConfig().openvpn.clients[0].revoked_at, "2025-12-06T05:46:40Z");

  const std::string before = config();
  auto refused = api.call("POST", "/api/vpn/openvpn/pki", R"({"cn":"New CA"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, zyt::test::errorReply(std::string(errOVPNCAExists) + " Send confirm_replace=true to proceed."));
  EXPECT_EQ(config(), before);
  std::string still;
  ASSERT_FALSE(readFile(ovpnCACertPath(), still));
  EXPECT_EQ(still, pem);

  auto replaced = api.call("POST", "/api/vpn/openvpn/pki", R"({"cn":"New CA","confirm_replace":true})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  json::Value r = test::parseJson(replaced.body);
  auto invalidated = r["invalidated_clients"].get<std::vector<std::string>>();
  std::sort(invalidated.begin(), invalidated.end());
  EXPECT_EQ(invalidated, ids);
  EXPECT_EQ(r["ca"]["cn"], "New CA");
  EXPECT_NE(r.value("warning", ""), "");
  const auto clients = readVPNConfig().openvpn.clients;
  ASSERT_EQ(clients.size(), 3u);
  for (const auto& c : clients) {
    EXPECT_TRUE(c.revoked && !c.enabled) << c.name;
    EXPECT_FALSE(c.revoked_at.empty());
  }
  EXPECT_EQ(clients[0].revoked_at, "2025-12-06T05:46:40Z");

  // Those clients' certificates went with the old authority: they delete all the same.
  auto del = api.call("DELETE", "/api/vpn/openvpn/clients?id=" + ids[1]);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(test::parseJson(del.body)["clients"], 2);
  // Revoking one again cannot: the index no longer knows it.
  auto rv = api.call("POST", "/api/vpn/openvpn/clients/revoke?id=" + ids[2]);
  EXPECT_EQ(rv.status, 500);
  EXPECT_EQ(rv.body, zyt::test::errorReply("no issued certificate found for client \"" + ids[2] + "\""));

  json::Value view = test::parseJson(api.call("GET", "/api/vpn/openvpn/pki").body);
  EXPECT_EQ(view["has_ca"], true);
  EXPECT_EQ(view["ca"]["cn"], "New CA");
  EXPECT_EQ(view["crl"]["revoked_count"], 0);
  EXPECT_FALSE(view.contains("health_error")) << view.dump();
  EXPECT_EQ(api.call("PUT", "/api/vpn/openvpn/pki", "{}").status, 405);
  EXPECT_EQ(api.call("POST", "/api/vpn/openvpn/pki", "[]").body, zyt::test::errorReply("invalid body"));
}

TEST_F(OvpnRoutes, ClientsCreateDownloadRevokeDelete) {
  const std::string before = config();
  const std::vector<zyt::test::RefusalCase> noAuthority = {
      {"no authority", "POST", "/api/vpn/openvpn/clients", R"({"name":"Laptop 1"})", 400,
       "create the certificate authority before adding clients"},
      {"bad name", "POST", "/api/vpn/openvpn/clients", R"({"name":"a/b"})", 400,
       "client name must be 1-63 characters of letters, digits, spaces, dot, underscore or hyphen"},
      {"body", "POST", "/api/vpn/openvpn/clients", R"({"valid_days":"1"})", 400, "invalid body"},
  };
  zyt::test::expectRefusals(api, noAuthority, [&] { EXPECT_EQ(config(), before); });
  makeCA();
  const auto emptyDir = clientFiles();

  const std::string laptop =
      createClient(R"({"name":"  Laptop 1 ","valid_days":1095,"email":"a@b.c"})")["client"].value("id", "");
  const std::string afterLaptop = config();
  const std::vector<zyt::test::RefusalCase> refusals = {
      {"live duplicate", "POST", "/api/vpn/openvpn/clients", R"({"name":"LAPTOP 1"})", 400,
       "a client named \"LAPTOP 1\" already exists"},
      {"too long", "POST", "/api/vpn/openvpn/clients", R"({"name":"x","valid_days":1096})", 400,
       "valid_days must be between 1 and 1095 (about three years) — a client certificate is a remote-access "
       "credential and 1096 days outlives the certificate authority itself, so the profile would stop working long "
       "before its stated expiry"},
      {"outside the tunnel", "POST", "/api/vpn/openvpn/clients", R"({"name":"x","static_ip":"10.9.0.5"})", 400,
       "client \"x\" has fixed address 10.9.0.5, which is outside the tunnel subnet 10.8.0.0/24"},
      {"server address", "POST", "/api/vpn/openvpn/clients", R"({"name":"x","static_ip":"10.8.0.1"})", 400,
       "client \"x\" has fixed address 10.8.0.1, which is the network, broadcast or server address of 10.8.0.0/24"},
      {"not dotted", "POST", "/api/vpn/openvpn/clients", R"({"name":"x","static_ip":"10.8.0.05"})", 400,
       "client \"x\" has an invalid fixed address \"10.8.0.05\""},
      {"missing id", "DELETE", "/api/vpn/openvpn/clients", "", 400, "missing id"},
      {"unknown id", "DELETE", "/api/vpn/openvpn/clients?id=nope", "", 404, "client not found"},
      {"unknown revoke", "POST", "/api/vpn/openvpn/clients/revoke?id=../x", "", 404, "client not found"},
      {"revoke method", "GET", "/api/vpn/openvpn/clients/revoke?id=" + laptop, "", 405, "method not allowed"},
      {"unknown profile", "GET", "/api/vpn/openvpn/clients/profile", "", 404, "client not found"},
      {"kill no session", "POST", "/api/vpn/openvpn/clients/kill?id=" + laptop, "", 401, "not authenticated", false},
      {"clients method", "PUT", "/api/vpn/openvpn/clients", "{}", 405, "method not allowed"},
  };
  zyt::test::expectRefusals(api, refusals, [&] { EXPECT_EQ(config(), afterLaptop); });
  // A refused address leaves no certificate behind, and the name is free again.
  EXPECT_EQ(clientFiles().size(), emptyDir.size() + 2) << text::join(clientFiles(), " ");
  const json::Value x = createClient(R"({"name":"x","static_ip":"10.8.0.254"})");
  EXPECT_EQ(x["client"]["static_ip"], "10.8.0.254");
  EXPECT_TRUE(test::contains(x.value("profile", ""), "<tls-crypt>"));
  EXPECT_TRUE(test::contains(x.value("note", ""), "this profile contains the client's private key."));

  auto list = test::parseJson(api.call("GET", "/api/vpn/openvpn/clients").body);
  EXPECT_EQ(list["clients"].size(), 2u);
  EXPECT_EQ(list["clients"][0]["name"], "Laptop 1");
  EXPECT_EQ(list["clients"][0]["email"], "a@b.c");
  EXPECT_EQ(list["tunnel_net"], "10.8.0.0/24");
  EXPECT_EQ(list["next_free_ip"], "10.8.0.253");

  // The download, logged with the account.
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  auto prof = api.call("GET", "/api/vpn/openvpn/clients/profile?id=" + laptop);
  auto inl = api.call("GET", "/api/vpn/openvpn/clients/profile?id=" + laptop + "&format=inline");
  setLogSink(nullptr);
  ASSERT_EQ(prof.status, 200) << prof.body;
  EXPECT_EQ(prof.header("Content-Type"), "application/x-openvpn-profile");
  EXPECT_EQ(prof.header("Content-Disposition"), "attachment; filename=\"Laptop-1.ovpn\"");
  EXPECT_EQ(prof.header("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(prof.header("Pragma"), "no-cache");
  EXPECT_TRUE(test::contains(prof.body, "<key>\n-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(inl.header("Content-Type"), "application/json");
  EXPECT_EQ(inl.header("Pragma"), "no-cache");
  EXPECT_EQ(test::parseJson(inl.body)["profile"], prof.body);
  EXPECT_EQ(test::parseJson(inl.body)["name"], "Laptop 1");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(test::contains(lines[0], "openvpn: profile for client \"Laptop 1\" (" + laptop + ") downloaded by admin at "));

  // Without a static key, a "none" server still hands out profiles.
  VPNConfig section = readVPNConfig();
  section.openvpn.tls_mode = "none";
  section.openvpn.clients[1].enabled = false;
  ASSERT_FALSE(writeVPNConfig(section));
  ASSERT_FALSE(removeFile(ovpnTLSCryptPath()));
  prof = api.call("GET", "/api/vpn/openvpn/clients/profile?id=" + laptop);
  EXPECT_EQ(prof.status, 200) << prof.body;
  EXPECT_FALSE(test::contains(prof.body, "<tls-"));
  EXPECT_EQ(api.call("GET", "/api/vpn/openvpn/clients/profile?id=" + x["client"].value("id", "")).body,
            zyt::test::errorReply("this client is disabled — enable it before downloading its profile"));

  // Revoked twice, the same serial; then its profile is refused and the name is free.
  auto r1 = test::parseJson(api.call("POST", "/api/vpn/openvpn/clients/revoke?id=" + laptop).body);
  auto r2 = test::parseJson(api.call("POST", "/api/vpn/openvpn/clients/revoke?id=" + laptop).body);
  EXPECT_EQ(r1["serial_hex"], r2["serial_hex"]);
  EXPECT_EQ(r1["killed"], false);
  EXPECT_FALSE(r1.contains("kill_error"));
  // The three refused creations were revoked too, keeping the index in step with the list.
  EXPECT_EQ(r2["crl"]["revoked_count"], 4);
  auto refusedProfile = api.call("GET", "/api/vpn/openvpn/clients/profile?id=" + laptop);
  EXPECT_EQ(refusedProfile.status, 403);
  EXPECT_EQ(refusedProfile.body,
            zyt::test::errorReply("this client has been revoked — its profile can no longer connect"));
  createClient(R"({"name":"laptop 1"})");

  // The server is off: the deletion contacts nothing.
  auto del = api.call("DELETE", "/api/vpn/openvpn/clients?id=" + laptop);
  EXPECT_EQ(del.body, "{\"deleted\":\"" + laptop + "\",\"revoked\":true,\"killed\":false,\"clients\":2}\n");
  EXPECT_FALSE(fileExists(ovpnClientCertPath(laptop)));
  EXPECT_EQ(api.call("POST", "/api/vpn/openvpn/clients/kill?id=" + x["client"].value("id", "")).body,
            "{\"killed\":false}\n");
}

// A revoked or deleted client's fixed address stays given while its
// client-config file does: a file that cannot be removed is a warning of
// the reply, on both routes.
TEST_F(OvpnRoutes, AStaleClientConfigIsAWarningOfRevokeAndDelete) {
  makeCA();
  const std::string id = createClient(R"({"name":"x","static_ip":"10.8.0.254"})")["client"].value("id", "");
  const std::string file = ovpnCCDDir() + "/x";
  ASSERT_TRUE(fileExists(file));
  // Something removeFile cannot take away in its place.
  ASSERT_FALSE(removeFile(file));
  ASSERT_FALSE(mkdirAll(file + "/held", 0755));
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/vpn/openvpn/clients/revoke?id=" + id},
           {"DELETE", "/api/vpn/openvpn/clients?id=" + id}}) {
    const auto res = api.call(method, target);
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    const json::Value reply = test::parseJson(res.body);
    ASSERT_EQ(reply["warnings"].size(), 1u) << target << ": " << res.body;
    EXPECT_EQ(reply["warnings"][0]["step"], "client configs");
    EXPECT_TRUE(test::contains(reply["warnings"][0].value("error", ""), file)) << res.body;
  }
  EXPECT_TRUE(readVPNConfig().openvpn.clients.empty());
  EXPECT_TRUE(fileExists(file + "/held"));
}

// A revocation that cannot be recorded keeps the client, so no working
// certificate is left without a record.
TEST(OvpnClientDelete, RevocationFirstThenKillAndFiles) {
  OVPNClient a, b;
  a.id = "a";
  a.name = "A";
  b.id = "b";
  b.name = "B";
  b.revoked = true;
  const json::Slice<OVPNClient> list{a, b};
  std::vector<std::string> steps;
  auto ops = [&](bool revokeFails, bool issued) {
    OVPNDeleteOps o;
    o.revoke = [&steps, revokeFails](std::string_view id, std::string&) {
      steps.push_back("revoke " + std::string(id));
      return revokeFails ? Error("disk full") : Error();
    };
    o.deleteFiles = [&steps](std::string_view id) { steps.push_back("files " + std::string(id)); };
    o.disconnect = [&steps](std::string_view name) {
      steps.push_back("kill " + std::string(name));
      return OVPNKillOutcome{false, "ERROR: common name 'A' not found"};
    };
    o.issued = [issued](std::string_view) { return issued; };
    return o;
  };
  auto r = ovpnDeleteClient(list, "a", ops(true, true));
  EXPECT_EQ(r.failure, FailureKind::Internal);
  EXPECT_EQ(r.clients.size(), 2u);
  EXPECT_EQ(steps, (std::vector<std::string>{"revoke a"}));
  EXPECT_EQ(ovpnDeleteReply(r, -1),
            "{\"error\":\"the certificate could NOT be revoked (disk full), so it has not been deleted. Deleting it now "
            "would leave a working certificate in the wild with no record of it, and the firewall could never revoke "
            "it again. Fix the certificate ledger (" + ovpnIndexPath() + ") or free disk space, then try again.\","
            "\"revoke_error\":\"disk full\",\"deleted\":false}");

  steps.clear();
  r = ovpnDeleteClient(list, "a", ops(false, true));
  EXPECT_EQ(steps, (std::vector<std::string>{"revoke a", "kill A", "files a"}));
  ASSERT_EQ(r.clients.size(), 1u);
  EXPECT_EQ(r.clients[0].id, "b");
  EXPECT_EQ(ovpnDeleteReply(r, 1), "{\"deleted\":\"a\",\"revoked\":true,\"killed\":false,"
                                   "\"kill_error\":\"ERROR: common name 'A' not found\",\"clients\":1}");

  // Revoked already and unknown to the index: nothing to revoke. A live one unknown to it still must be.
  steps.clear();
  r = ovpnDeleteClient(list, "b", ops(true, false));
  EXPECT_EQ(r.failure, std::nullopt);
  EXPECT_EQ(steps, (std::vector<std::string>{"kill B", "files b"}));
  steps.clear();
  EXPECT_EQ(ovpnDeleteClient(list, "a", ops(true, false)).failure, FailureKind::Internal);
  EXPECT_EQ(ovpnDeleteClient(list, "", ops(false, true)).failure, FailureKind::NotFound);
}

TEST(OvpnClientHelpers, ProfileNamesAndValidity) {
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"Laptop 1", "Laptop-1.ovpn"}, {"host.", "host.ovpn"}, {"-.a..b_c.-", "a..b_c.ovpn"},
           {"caf\xc3\xa9 1", "caf--1.ovpn"}, {"a\xe9" "b", "a-b.ovpn"}, {"\xc3\xa9", "client.ovpn"},
           {"", "client.ovpn"}}) {
    EXPECT_EQ(ovpnProfileFilename(name), file) << name;
  }
  struct Case {
    int64_t requested, settings, want;
    const char* asked;  // in the refusal
  };
  for (const Case& tc : std::vector<Case>{{0, 0, 365, ""}, {-5, 400, 400, ""}, {1095, 10, 1095, ""},
                                          {1096, 10, 0, "1096 days"}, {0, 2000, 0, "2000 days"}}) {
    int64_t got = 0;
    const Error err = ovpnClampClientValidDays(tc.requested, tc.settings, got);
    EXPECT_EQ(err ? 0 : got, tc.want) << tc.requested;
    EXPECT_EQ(err && test::contains(err.message(), tc.asked), *tc.asked != '\0') << err.message();
  }
  constexpr int64_t kDay = 86400LL * 1'000'000'000LL;
  const auto now = *text::parseRFC3339("2026-01-01T00:00:00Z");
  EXPECT_EQ(ovpnDaysUntil("2026-03-31T23:00:00Z", now), 89);
  EXPECT_EQ(ovpnDaysUntil("2025-12-30T12:00:00Z", now), -1);
  EXPECT_EQ(ovpnDaysUntil("2026-01-01T23:59:59Z", now), 0);
  EXPECT_EQ(ovpnDaysUntil("not a time", now + 5 * kDay), 0);
}

// The status view without a live server: the unit's state, the journal
// under its deadline, and the status file that is not there.
class OvpnStatusRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/etc/zyt/config.json", "{}\n", 0600);
    bin.add("journalctl", "2026-12-15T10:00:00+0000 h openvpn[1]: Exiting due to fatal error\n\n");
    bin.add("systemctl", "inactive\n", 3);
    bin.prependToPath();
    VPNConfig cfg = defaultVPNConfig();
    cfg.openvpn.enabled = true;
    OVPNClient r;
    r.id = "r";
    r.name = "old";
    r.revoked = true;
    cfg.openvpn.clients = {r, OVPNClient{.id = "l", .name = "live"}};
    ASSERT_FALSE(writeVPNConfig(cfg));
  }
  json::Value status() {
    auto res = api.call("GET", "/api/vpn/openvpn/status");
    EXPECT_EQ(res.status, 200);
    return test::parseJson(res.body);
  }
  zyt::test::TempRoot root;
  zyt::test::StandIns bin;
  zyt::test::SignedInCaller api;
};

TEST_F(OvpnStatusRoute, NotRunningRunningAndExpiry) {
  FakeHost fake;
  json::Value v = status();
  EXPECT_EQ(v["error"], "openvpn-server@zytvpn is not running (inactive)");
  EXPECT_EQ(v["journal"], json::Value::array({"2026-12-15T10:00:00+0000 h openvpn[1]: Exiting due to fatal error"}));
  EXPECT_EQ(v["total_clients"], 2);
  EXPECT_EQ(v["revoked_count"], 1);
  EXPECT_EQ(v["clients"], json::Value::array());
  EXPECT_EQ(v["service"]["enabled"], "inactive");
  EXPECT_FALSE(v.contains("ca"));
  EXPECT_FALSE(v.contains("crl"));
  EXPECT_TRUE(v["firewall"].contains("listen_rule_present"));

  // A journal that never answers costs the view its deadline, not the request.
  bin.addScript("journalctl", "sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  v = status();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // well before the journal would answer
  EXPECT_EQ(v["journal"], json::Value::array());

  // Running: the status file is read, or its absence reported.
  bin.add("systemctl", "active\n");
  v = status();
  const std::string path = ovpnStatusPathFor("zytvpn");
  EXPECT_EQ(v["error"], "the server is running but its status file could not be read (" + path + "): open " + path +
                            ": no such file or directory");
  EXPECT_FALSE(v.contains("journal"));
  root.write("/run/openvpn-server/status-zytvpn.log",
             "HEADER\tCLIENT_LIST\tCommon Name\tReal Address\tVirtual Address\n"
             "CLIENT_LIST\tLIVE\t198.51.100.2:1\t10.8.0.3\nEND\n");
  v = status();
  EXPECT_EQ(v["connected_count"], 1);
  EXPECT_EQ(v["clients"][0]["client_id"], "l");
  EXPECT_FALSE(v.contains("error"));

  // An authority in its last 90 days, and an expired revocation list.
  const auto saved = host().ovpnNow;
  OVPNPKIResult pki;
  ASSERT_FALSE(ovpnGeneratePKI({.valid_days = 100}, pki));
  fake.set(&Host::ovpnNow, [saved] { return saved() + 40LL * 86400 * 1'000'000'000; });
  v = status();
  fake.set(&Host::ovpnNow, saved);
  EXPECT_EQ(v["ca"]["days_left"], 59) << v.dump();
  EXPECT_EQ(v["ca"]["expiring_soon"], true);
  EXPECT_EQ(v["crl"]["expired"], false);
  EXPECT_FALSE(v.contains("crl_warning"));
  fake.set(&Host::ovpnNow, [saved] { return saved() + 101LL * 86400 * 1'000'000'000; });
  v = status();
  fake.set(&Host::ovpnNow, saved);
  EXPECT_EQ(v["ca"]["days_left"], -1) << v.dump();
  EXPECT_EQ(v["crl"]["expired"], true) << v.dump();
  EXPECT_TRUE(test::contains(v.value("crl_warning", ""), "the certificate revocation list has EXPIRED.")) << v.dump();
}

}  // namespace
}  // namespace zyt::vpn
