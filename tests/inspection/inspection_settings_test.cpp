#include "inspection/inspection_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "model/config_store.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/process.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt::inspection {
namespace {

// Compared as objects, whatever the order of their keys.
using Json = nlohmann::json;

using Calls = std::vector<std::vector<std::string>>;
using test::kConfig;

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write(kConfig, R"({"firewall":{}})");
    stand.add("systemctl", "inactive\n", 3);
    stand.add("squid", "");
    stand.prependToPath();
  }
  test::Response put(const Json& body) {
    return api.call("PUT", "/api/firewall/inspection", body.dump());
  }
  Json putOK(const Json& body) {
    const auto res = put(body);
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body);
  }

  test::TempRoot root;
  test::StandIns stand;
  test::SignedInCaller api;
};

TEST_F(InspectionTest, RefusedSavesChangeNothing) {
  const std::string before = root.read(kConfig);
  const std::string path = "/api/firewall/inspection";
  const std::vector<test::RefusalCase> cases = {
      {"extension", "PUT", path, R"({"file_filter":{"blocked_extensions":["exe","a/b"]}})", 400,
       "invalid blocked extension: a/b"},
      {"media type", "PUT", path, R"({"file_filter":{"blocked_mimes":["text"]}})", 400,
       "invalid blocked media type: text"},
      {"body", "PUT", path, R"({"av":[]})", 400, "invalid body"},
      {"method", "POST", path, "{}", 405, "method not allowed"},
      {"session", "GET", path, "", 401, "not authenticated", false},
      {"bind method", "GET", "/api/firewall/identity/test-bind", "", 405, "method not allowed"},
      {"bind body", "POST", "/api/firewall/identity/test-bind", "[", 400, "invalid body"},
  };
  test::expectRefusals(api, cases, [&] { EXPECT_EQ(root.read(kConfig), before); });
}

TEST_F(InspectionTest, BindPasswordIsKeptButNeverShown) {
  Json rec = {{"identity",
                      {{"enabled", true},
                       {"ldap_url", "ldap://dir"},
                       {"ldap_bind_user", "cn=agent"},
                       {"ldap_bind_pass", "s3cret"}}},
                     {"qos", {{"pipes", {{{"id", "p"}, {"name", "slow"}}}}}}};
  const Json saved = putOK(rec);
  EXPECT_FALSE(saved["config"]["identity"].contains("ldap_bind_pass"));
  EXPECT_EQ(saved["av"], Json::object());  // off before and after
  EXPECT_EQ(saved["file_filter"]["enabled"], false);
  EXPECT_EQ(firewall::readFirewallConfigV2().inspection.identity.ldap_bind_pass, "s3cret");

  // Sent back as the GET shows it, without the password and the pipes.
  Json shown = Json::parse(api.call("GET", "/api/firewall/inspection").body);
  EXPECT_FALSE(shown["identity"].contains("ldap_bind_pass"));
  shown.erase("qos");
  putOK(shown);
  auto stored = firewall::readFirewallConfigV2().inspection;
  EXPECT_EQ(stored.identity.ldap_bind_pass, "s3cret");
  EXPECT_TRUE(stored.qos.pipes.isNil());
  EXPECT_EQ(root.read(kConfig).find("s3cret") != std::string::npos, true);

  // Without a bind user the password goes.
  shown["identity"]["ldap_bind_user"] = "";
  putOK(shown);
  EXPECT_EQ(firewall::readFirewallConfigV2().inspection.identity.ldap_bind_pass, "");
}

TEST_F(InspectionTest, AntivirusSwitch) {
  // None of the antivirus programs is on this machine.
  Json rec = {{"av", {{"enabled", true}}}};
  Json r = putOK(rec);
  EXPECT_EQ(r["av"], Json::parse(R"j({"enabled":true,"scanning":false,
      "error":"antivirus packages are not installed (zyt-clamav)"})j"));
  EXPECT_TRUE(firewall::readFirewallConfigV2().inspection.av.enabled);
  EXPECT_TRUE(stand.calls("systemctl").empty());

  stand.add("c-icap", "");
  stand.addScript("systemctl", R"(case "$1" in is-active) echo active;; esac)");
  root.write(kCIcapConf, "ServerName x", 0640);
  root.write(kCIcapExtras, "Service avscan\n");
  root.write("/var/lib/clamav/main.cld", "");
  r = putOK(rec);
  EXPECT_EQ(r["av"], Json::parse(R"j({"enabled":true,"clamd_running":true,
      "cicap_running":true,"signature_db":false,"scanning":false,
      "note":"AV is not scanning yet: ClamAV needs its signature database (freshclam can take several minutes on first run)"})j"));
  const std::string conf =
      "ServerName x\n# --- ZYT OS: load the ClamAV virus_scan service ---\n"
      "Include /etc/c-icap/zyt-extras.conf\n";
  EXPECT_EQ(root.read(kCIcapConf), conf);
  EXPECT_EQ(modeOf(root.path(kCIcapConf)), 0640u);
  Calls units;
  for (const char* u : {"clamav-freshclam", "clamav-daemon", "c-icap"}) {
    units.push_back({"enable", u});
    units.push_back({"restart", u});
  }
  units.push_back({"is-active", "clamav-daemon"});
  units.push_back({"is-active", "c-icap"});
  EXPECT_EQ(stand.calls("systemctl"), units);

  root.write("/var/lib/clamav/daily.cvd", "");
  r = putOK(rec);
  EXPECT_EQ(r["av"]["scanning"], true);
  EXPECT_FALSE(r["av"].contains("note"));
  EXPECT_EQ(root.read(kCIcapConf), conf);  // named once

  // Switching off stops nothing; staying off reports nothing.
  const size_t callsBefore = stand.calls("systemctl").size();
  EXPECT_EQ(putOK({{"av", {{"enabled", false}}}})["av"], Json::parse(R"({"enabled":false})"));
  EXPECT_EQ(putOK({{"av", {{"enabled", false}}}})["av"], Json::object());
  EXPECT_EQ(stand.calls("systemctl").size(), callsBefore);
}

TEST_F(InspectionTest, SubsystemsOnABareMachineAndTheCertificate) {
  const Json v = Json::parse(api.call("GET", "/api/firewall/subsystems").body);
  ASSERT_EQ(v.size(), 9u);
  const Json absent = Json::parse(R"({"installed":false,"running":false,"binary":""})");
  for (const char* k : {"app_control", "web_filter", "dns_filter", "file_filter", "av", "ssl_inspection"}) {
    EXPECT_EQ(v[k], absent) << k;
  }
  const Json builtin =
      Json::parse(R"j({"installed":true,"running":true,"binary":"(built-in)"})j");
  EXPECT_EQ(v["dlp"], builtin);
  EXPECT_EQ(v["identity"], builtin);
  EXPECT_EQ(v["qos"]["binary"], "/sbin/tc");
  EXPECT_EQ(v["qos"]["running"], true);

  root.write("/usr/sbin/squid", "#!/bin/sh\n", 0755);
  stand.addScript("systemctl", R"(echo active)");
  const Json w = Json::parse(api.call("GET", "/api/firewall/subsystems").body);
  EXPECT_EQ(w["web_filter"],
            Json::parse(R"({"installed":true,"running":true,"binary":"/usr/sbin/squid"})"));

  auto res = api.call("GET", "/api/firewall/ssl/ca-cert");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, test::errorReply("CA not generated yet"));
  root.write(kSSLCACert, "-----BEGIN CERTIFICATE-----\nAA==\n");
  res = api.call("GET", "/api/firewall/ssl/ca-cert");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "-----BEGIN CERTIFICATE-----\nAA==\n");
  EXPECT_EQ(res.header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=zyt-ca.crt");
}

TEST_F(InspectionTest, SeedsActOnlyOnListsNeverConfigured) {
  ASSERT_FALSE(seedBuiltinDLPPatterns());
  ASSERT_FALSE(seedDefaultInspectionConfig());
  auto in = firewall::readFirewallConfigV2().inspection;
  ASSERT_EQ(in.dlp.patterns.size(), 6u);
  EXPECT_EQ(in.dlp.patterns[4].action, "log");
  EXPECT_EQ(in.dns_filter.upstreams, (std::vector<std::string>{"9.9.9.9", "1.1.1.1"}));
  EXPECT_EQ(in.dns_filter.sinkhole, "0.0.0.0");
  EXPECT_EQ(in.av.icap_server, "icap://127.0.0.1:1344/avscan");

  root.write(kConfig, R"({"firewall":{"inspection":{"dlp":{"patterns":[]},
      "dns_filter":{"upstreams":[],"sinkhole":"10.0.0.1"},"av":{"icap_server":"icap://x/"}}}})");
  const std::string before = root.read(kConfig);
  ASSERT_FALSE(seedBuiltinDLPPatterns());
  ASSERT_FALSE(seedDefaultInspectionConfig());
  EXPECT_EQ(root.read(kConfig), before);
}

// A real directory server on loopback, with a recording wrapper around the
// real ldapsearch that notes what the password file looked like.
class TestBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    dir = root.path("/ldap");
    root.write("/ldap/db/.keep", "");
    root.write("/ldap/slapd.conf",
               "include /etc/ldap/schema/core.schema\nmodulepath /usr/lib/ldap\n"
               "moduleload back_mdb\npidfile " + dir + "/slapd.pid\ndatabase mdb\n"
               "suffix \"dc=example,dc=org\"\nrootdn \"cn=admin,dc=example,dc=org\"\n"
               "rootpw secret\ndirectory " + dir + "/db\n");
    RunOptions o;
    o.argv = {"/usr/sbin/slapd", "-f", dir + "/slapd.conf", "-h", url()};
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    ASSERT_FALSE(r.error) << r.out;
    stand.prependToPath();
  }
  void TearDown() override {
    std::string pid;
    if (root.exists("/ldap/slapd.pid")) {
      pid = root.read("/ldap/slapd.pid");
      ::kill(std::stoi(pid), SIGTERM);
      (void)test::waitUntil([&] { return !root.exists("/ldap/slapd.pid"); });
    }
  }
  static std::string url(int port = 3899) { return "ldap://127.0.0.1:" + std::to_string(port) + "/"; }

  Json bind(const std::string& target, const std::string& password) {
    const Json body = {{"url", target}, {"bind_dn", "cn=admin,dc=example,dc=org"},
                              {"password", password}};
    const auto res = api.call("POST", "/api/firewall/identity/test-bind", body.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body);
  }

  test::TempRoot root;
  test::StandIns stand;
  test::SignedInCaller api;
  std::string dir;
};

TEST_F(TestBindTest, GoodWrongAndUnreachable) {
  // The wrapper records, then the real tool runs with the same arguments.
  stand.addScript("ldapsearch",
                  "prev=\nfor a in \"$@\"; do if [ \"$prev\" = -y ]; then stat -c %a \"$a\" > " +
                      dir + "/mode; cp \"$a\" " + dir + "/seen; echo \"$a\" > " + dir +
                      "/path; fi; prev=$a; done\nexec /usr/bin/ldapsearch \"$@\"\n");
  ASSERT_TRUE(test::waitUntil([&] { return bind(url(), "secret")["ok"] == true; }))
      << "the directory never answered";
  const struct {
    const char* name;
    std::string url, password;
    bool ok;
    std::string inOutput;
  } cases[] = {
      {"good", url(), "secret", true, "result: 0 Success"},
      {"wrong password", url(), "wrong", false, "Invalid credentials (49)"},
      {"closed port", url(1), "secret", false, "Can't contact LDAP server"},
  };
  for (const auto& c : cases) {
    const Json r = bind(c.url, c.password);
    EXPECT_EQ(r["ok"], c.ok) << c.name;
    EXPECT_NE(r["output"].get<std::string>().find(c.inOutput), std::string::npos)
        << c.name << ": " << r["output"];
    EXPECT_EQ(root.read("/ldap/mode"), "600\n") << c.name;
    EXPECT_EQ(root.read("/ldap/seen"), c.password) << c.name;  // no line end
    std::string path = root.read("/ldap/path");
    path.pop_back();
    EXPECT_FALSE(fileExists(path)) << c.name;
  }
  for (const auto& call : stand.calls("ldapsearch")) {
    for (const auto& arg : call) {
      EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
      EXPECT_EQ(arg.find("wrong"), std::string::npos) << arg;
    }
  }
  std::vector<std::string> last = stand.calls("ldapsearch").back();
  ASSERT_EQ(last.size(), 11u);
  last[6] = "FILE";
  EXPECT_EQ(last, (std::vector<std::string>{"-x", "-H", url(1), "-D", "cn=admin,dc=example,dc=org",
                                            "-y", "FILE", "-b", "", "-s", "base"}));
}

TEST_F(TestBindTest, WithoutTheTool) {
  const auto saved = test::getEnv("PATH");
  test::setEnv("PATH", "/nonexistent");
  const Json r = bind(url(), "secret");
  test::setEnv("PATH", saved);
  EXPECT_EQ(r, Json::parse(R"({"ok":false,"error":"ldap-utils not installed",
                                      "hint":"apt-get install ldap-utils"})"));
}

}  // namespace
}  // namespace zyt::inspection
