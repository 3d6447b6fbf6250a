#include "vpn/ovpn_render.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/process.h"
#include "support/temp_root.h"
#include "support/text_match.h"
#include "vpn/ovpn_pki_store.h"

namespace zyt::vpn {
namespace {

OVPNClient client(const char* name, const char* ip, bool enabled = true, bool revoked = false) {
  OVPNClient c;
  c.id = name;
  c.name = name;
  c.static_ip = ip;
  c.enabled = enabled;
  c.revoked = revoked;
  return c;
}

// openvpn's own option parser over a written file; it exits 0 on files it
// cannot open, so only unknown options and wrong parameter counts fail.
std::string preflight(const test::TempRoot& root, const std::string& text) {
  const std::string path = root.dir() + "/check.conf";
  root.write("/check.conf", text, 0600);
  RunOptions o;
  o.argv = {"openvpn", "--config", path, "--show-ciphers"};
  o.combinedOutput = true;
  auto r = runProcess(o);
  return r.exitCode == 0 ? "" : r.out;
}

TEST(OvpnRender, DefaultServerFileLineByLine) {
  test::TempRoot root;
  OVPNConfig c = defaultOVPNConfig();
  const std::string pki = ovpnPKIDir(), run = root.path("/run/openvpn-server"), st = ovpnStateDir();
  const std::string want =
      "# Managed by zyt-api — do not edit by hand.\n"
      "# Changes here are overwritten the next time the OpenVPN page is saved.\n"
      "port 1194\nproto udp\nmultihome\ndev ovpns0\ndev-type tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
      "ifconfig-pool-persist " + st + "/ipp.txt\nclient-config-dir " + st + "/ccd\n"
      "ca " + pki + "/ca.crt\ncert " + pki + "/server.crt\nkey " + pki + "/server.key\ndh none\n"
      "tls-crypt " + pki + "/tls-crypt.key\ncrl-verify " + pki + "/crl.pem\ntls-server\nremote-cert-tls client\n"
      "tls-version-min 1.2\nauth SHA256\ndata-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n"
      "data-ciphers-fallback AES-256-GCM\nkeepalive 10 120\nreneg-sec 3600\nmax-clients 50\npersist-key\n"
      "persist-tun\nexplicit-exit-notify 1\nstatus " + run + "/status-" + c.instance + ".log 5\n"
      "status-version 3\nmanagement " + run + "/" + c.instance + ".sock unix\nverb 3\n"
      "push \"redirect-gateway def1 bypass-dhcp\"\npush \"dhcp-option DNS 10.8.0.1\"\n"
      "push \"block-outside-dns\"\n";
  EXPECT_EQ(renderOVPNServerConf(c), want);
  // Instances that are not names never reach a path.
  EXPECT_EQ(ovpnConfPathFor("../x"), root.path("/etc/openvpn/server/zytvpn.conf"));
}

// Every variant the settings allow must pass openvpn's own parser, server
// file and profile alike.
TEST(OvpnRender, VariantsPassOpenvpnsParser) {
  if (lookPath("openvpn").empty()) GTEST_SKIP() << "no openvpn";
  test::TempRoot root;
  struct Case {
    const char* name;
    std::function<void(OVPNConfig&)> edit;
  };
  const std::vector<Case> cases = {
      {"defaults", [](OVPNConfig&) {}},
      {"tap tcp", [](OVPNConfig& c) { c.dev_type = "tap"; c.protocol = "tcp"; }},
      {"net30 tls-auth", [](OVPNConfig& c) { c.topology = "net30"; c.tls_mode = "tls-auth"; }},
      {"none compress", [](OVPNConfig& c) { c.tls_mode = "none"; c.compression = true; c.tls_version_min = "1.3"; }},
      {"pushes", [](OVPNConfig& c) {
         c.push.dns = {"9.9.9.9", "2620:fe::fe"};
         c.push.search_domain = "corp.example";
         c.push.routes = {"192.168.50.0/24", "172.16.0.0/12"};
         c.client_to_client = true;
         c.duplicate_cn = true;
       }},
      {"fixed addresses", [](OVPNConfig& c) {
         c.clients = {client("Laptop 1", "10.8.0.254"), client("b", "10.8.0.100")};
       }},
  };
  for (const auto& tc : cases) {
    OVPNConfig c = defaultOVPNConfig();
    c.server_cert.cn = "My VPN";
    c.endpoint = "vpn.example.org";
    tc.edit(c);
    EXPECT_EQ(preflight(root, renderOVPNServerConf(c)), "") << tc.name;
    const std::string profile =
        renderOVPNClientProfile("CA\n", "CERT\n", "KEY\n", "STATIC\n", c, client("Laptop 1", ""));
    EXPECT_EQ(preflight(root, profile), "") << tc.name << "\n" << profile;
  }
}

// Stored values that were never validated (a restored file) must not add
// directives to a file read by a root daemon.
TEST(OvpnRender, UnsafeValuesLeaveTheirLineOut) {
  const std::string inject = "\nscript-security 2\nup /bin/sh";
  struct Case {
    const char* name;
    std::function<void(OVPNConfig&)> edit;
    const char* gone;  // a line prefix that must be absent
  };
  const std::vector<Case> cases = {
      {"dev_type", [&](OVPNConfig& c) { c.dev_type = "tun" + inject; }, "dev-type"},
      {"topology", [&](OVPNConfig& c) { c.topology = "subnet" + inject; }, "topology"},
      {"auth", [&](OVPNConfig& c) { c.auth = "SHA256" + inject; }, "auth "},
      {"cipher", [&](OVPNConfig& c) { c.data_ciphers = {"AES-256-GCM", "AES-128-GCM" + inject}; }, "data-ciphers"},
      {"endpoint", [&](OVPNConfig& c) { c.endpoint = "vpn.example.org" + inject; }, "remote "},
      {"server cn", [&](OVPNConfig& c) { c.server_cert.cn = "x" + inject; }, "verify-x509-name"},
      {"dns", [&](OVPNConfig& c) { c.push.dns = {"9.9.9.9\"" + inject}; }, "push \"dhcp-option DNS"},
      {"domain", [&](OVPNConfig& c) { c.push.search_domain = "a.example" + inject; }, "push \"dhcp-option DOMAIN"},
      {"device", [&](OVPNConfig& c) { c.device = "tun0" + inject; }, "dev tun0"},
  };
  for (const auto& tc : cases) {
    OVPNConfig c = defaultOVPNConfig();
    tc.edit(c);
    for (const std::string& text : {renderOVPNServerConf(c),
                                    renderOVPNClientProfile("", "", "", "", c, client("x\nup /bin/sh", ""))}) {
      EXPECT_FALSE(test::contains(text, "script-security")) << tc.name << "\n" << text;
      EXPECT_FALSE(test::contains(text, "\nup ")) << tc.name;
      EXPECT_FALSE(test::contains("\n" + text, std::string("\n") + tc.gone)) << tc.name;
    }
  }
}

TEST(OvpnRender, ServerFileEdges) {
  test::TempRoot root;
  OVPNConfig c = defaultOVPNConfig();
  c.dev_type = "tap";
  c.tls_mode = "tls-auth";
  c.push.dns = {"9.9.9.9", "not-an-address", " 1.1.1.1 "};
  std::string text = renderOVPNServerConf(c);
  EXPECT_FALSE(test::contains(text, "topology"));
  EXPECT_TRUE(test::contains(text, "\nserver 10.8.0.0 255.255.255.0\n"));
  EXPECT_TRUE(test::contains(text, "\ntls-auth " + ovpnTLSCryptPath() + " 0\n"));
  EXPECT_TRUE(test::contains(text, "push \"dhcp-option DNS 9.9.9.9\"\npush \"dhcp-option DNS 1.1.1.1\"\n"));
  EXPECT_FALSE(test::contains(text, "not-an-address"));

  c = defaultOVPNConfig();
  c.tunnel_net = "10.8.0.0";
  c.tls_mode = "none";
  text = renderOVPNServerConf(c);
  EXPECT_FALSE(test::contains(text, "\nserver "));
  EXPECT_FALSE(test::contains(text, "tls-crypt"));
  EXPECT_FALSE(test::contains(text, "tls-auth"));
}

// openvpn hands a pool address to a second client even while a client-config
// file pushes it to the first: fixed addresses take the pool off them.
TEST(OvpnRender, PoolAvoidsFixedAddresses) {
  test::TempRoot root;
  OVPNConfig c = defaultOVPNConfig();
  c.clients = {client("a", "10.8.0.2"), client("b", "10.8.0.200"), client("off", "10.8.0.100", false)};
  std::string text = renderOVPNServerConf(c);
  EXPECT_TRUE(test::contains(text, "\nserver 10.8.0.0 255.255.255.0 nopool\nifconfig-pool 10.8.0.3 10.8.0.199 255.255.255.0\n"))
      << text;
  // A tie goes to the lower run; the broadcast address is never handed out.
  c.tunnel_net = "10.8.0.0/29";
  c.clients = {client("a", "10.8.0.4")};
  text = renderOVPNServerConf(c);
  EXPECT_TRUE(test::contains(text, "\nifconfig-pool 10.8.0.2 10.8.0.3 255.255.255.248\n")) << text;
  // Revoked, disabled or net30 clients have no fixed address in effect.
  c.topology = "net30";
  EXPECT_TRUE(test::contains(renderOVPNServerConf(c), "\nserver 10.8.0.0 255.255.255.248\n"));
}

TEST(OvpnRender, ProfileLinesAndBlocks) {
  OVPNConfig c = defaultOVPNConfig();
  c.server_cert.cn = "My VPN";
  c.tls_mode = "tls-auth";
  const std::string cert = "Certificate:\n    Data: ...\n-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n\n";
  const std::string text = renderOVPNClientProfile("CA\n", cert, "KEY", "STATIC\n\n", c, client("Laptop 1", ""));
  EXPECT_TRUE(test::contains(text, "# Client: Laptop 1\n"));
  EXPECT_TRUE(test::contains(text, "\nremote CHANGE-ME-firewall-public-address 1194\n"));
  EXPECT_TRUE(test::contains(text, "\nverify-x509-name \"My VPN\" name\n"));
  EXPECT_TRUE(test::contains(text, "\nverb 3\n\n<ca>\nCA\n</ca>\n<cert>\n-----BEGIN CERTIFICATE-----\nAAA\n"
                        "-----END CERTIFICATE-----\n</cert>\n<key>\nKEY\n</key>\n"
                        "<tls-auth>\nSTATIC\n</tls-auth>\nkey-direction 1\n"))
      << text;
  EXPECT_FALSE(test::contains(text, "Data: ..."));
  c.tls_mode = "none";
  const std::string none = renderOVPNClientProfile("CA", cert, "KEY", "", c, client("x", ""));
  EXPECT_FALSE(test::contains(none, "<tls-"));
  EXPECT_FALSE(test::contains(none, "key-direction"));
}

TEST(OvpnRender, ClientConfigDirectory) {
  test::TempRoot root;
  const std::string dir = ovpnCCDDir();
  ASSERT_FALSE(mkdirAll(dir, 0755));
  ASSERT_FALSE(writeFile(dir + "/stray", "x", 0644));
  ASSERT_FALSE(writeFile(dir + "/old", "ifconfig-push 10.8.0.9 255.255.255.0\n", 0644));
  OVPNConfig c = defaultOVPNConfig();
  c.clients = {client("Laptop 1", "10.8.0.254"), client("old", "10.8.0.9", true, true), client("off", "10.8.0.8", false),
               client("pool", ""), client("..", "10.8.0.7")};
  ASSERT_FALSE(ovpnWriteCCDFiles(c));
  std::vector<std::string> names;
  ASSERT_FALSE(readDir(dir, names));
  EXPECT_EQ(names, std::vector<std::string>{"Laptop 1"});
  EXPECT_EQ(root.read("/var/lib/zyt/openvpn/ccd/Laptop 1"),
            "# Managed by zyt-api — do not edit by hand.\nifconfig-push 10.8.0.254 255.255.255.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/Laptop 1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  c.topology = "net30";
  ASSERT_FALSE(ovpnWriteCCDFiles(c));
  ASSERT_FALSE(readDir(dir, names));
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace zyt::vpn
