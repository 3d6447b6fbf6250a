// The TLS-inspection authority judged by the real openssl and Squid's real
// certificate generator; the start-up repair of its key modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "inspection/ssl_ca.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/api_call.h"
#include "support/json_text.h"
#include "support/step_failures.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::inspection {
namespace {

constexpr const char* kCrt = "/var/lib/zyt/ssl-ca/zyt-ca.crt";
constexpr const char* kKey = "/var/lib/zyt/ssl-ca/zyt-ca.key";
constexpr const char* kDer = "/var/lib/zyt/ssl-ca/zyt-ca.der";
constexpr const char* kBundle = "/etc/squid/zyt-ssl-bump.pem";

RunResult tool(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = true;
  return runProcess(o);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SSLCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/etc/zyt/config.json", R"({"firewall":{"ssl_inspect":{"enabled":false}}})");
    ASSERT_FALSE(mkdirAll(root.path("/etc/squid"), 0755));
  }
  test::TempRoot root;
  test::SignedInCaller api;
};

TEST_F(SSLCATest, GenerationMakesAVerifiableAuthorityOnce) {
  EXPECT_EQ(api.call("GET", "/api/firewall/ssl-inspect/ca.pem").body,
            test::errorReply("CA not generated yet"));
  EXPECT_EQ(api.call("GET", "/api/firewall/ssl-inspect/generate-ca").status, 405);
  // A looser bundle left from before must not stay readable.
  root.write(kBundle, "old", 0644);
  test::StandIns squid;  // inspection is off: the proxy is not told
  squid.add("squid", "");
  squid.prependToPath();

  auto res = api.call("POST", "/api/firewall/ssl-inspect/generate-ca");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value reply;
  ASSERT_FALSE(json::parseWhole(res.body, reply));

  const std::string crt = root.path(kCrt);
  const RunResult text = tool({"openssl", "x509", "-in", crt, "-noout", "-text"});
  ASSERT_FALSE(text.error) << text.out;
  for (const char* want :
       {"Subject: C = IN, O = ZYT OS, OU = SSL Inspection, CN = ZYT OS Root CA",
        "Issuer: C = IN, O = ZYT OS, OU = SSL Inspection, CN = ZYT OS Root CA",
        "Public-Key: (4096 bit)", "sha256WithRSAEncryption",
        "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
        "X509v3 Basic Constraints: critical\n                CA:TRUE",
        "X509v3 Subject Key Identifier"}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  }
  EXPECT_FALSE(tool({"openssl", "verify", "-CAfile", crt, crt}).error);
  const RunResult back =
      tool({"openssl", "x509", "-inform", "der", "-in", root.path(kDer), "-outform", "pem"});
  EXPECT_EQ(back.out, root.read(kCrt));

  // Fingerprint and end date as openssl gives them, in the reply and the settings.
  std::string fp(text::trimSpace(
      tool({"openssl", "x509", "-in", crt, "-noout", "-fingerprint", "-sha256"}).out));
  fp = fp.substr(fp.find('=') + 1);
  std::erase(fp, ':');
  std::string end(text::trimSpace(tool({"openssl", "x509", "-in", crt, "-noout", "-enddate"}).out));
  end = end.substr(end.find('=') + 1);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(reply["fingerprint_sha256"], fp);
  EXPECT_EQ(reply["valid_until"], end);
  EXPECT_EQ(reply["download_der"], "/api/firewall/ssl-inspect/ca.der");
  json::Value cfg;
  ASSERT_FALSE(json::parseWhole(root.read("/etc/zyt/config.json"), cfg));
  EXPECT_EQ(cfg["firewall"]["ssl_inspect"]["cert_generated"], true);
  EXPECT_EQ(cfg["firewall"]["ssl_inspect"]["cert_fingerprint_sha256"], fp);
  EXPECT_EQ(cfg["firewall"]["ssl_inspect"]["bump_port"], 3130);
  EXPECT_EQ(cfg["firewall"]["ssl_inspect"]["log_level"], "summary");

  // Modes, the bundle's order, and a database Squid's user can use.
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt/ssl-ca")), 0700u);
  EXPECT_EQ(modeOf(root.path(kKey)), 0600u);
  EXPECT_EQ(modeOf(root.path(kBundle)), 0600u);
  EXPECT_EQ(root.read(kBundle), root.read(kCrt) + root.read(kKey));
  EXPECT_TRUE(root.read(kKey).starts_with("-----BEGIN PRIVATE KEY-----"));
  const std::string db = root.path("/var/lib/zyt/ssl-db");
  EXPECT_TRUE(fileExists(db + "/index.txt"));
  EXPECT_EQ(modeOf(db), 0700u);
  EXPECT_EQ(tool({"stat", "-c", "%U:%G", db + "/index.txt"}).out, "proxy:proxy\n");

  // Downloads of both forms.
  res = api.call("GET", "/api/firewall/ssl-inspect/ca.der");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, root.read(kDer));
  EXPECT_EQ(res.header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=zyt-ca.der");
  res = api.call("POST", "/api/firewall/ssl-inspect/ca.pem");
  EXPECT_EQ(res.body, root.read(kCrt));
  EXPECT_EQ(res.header("Content-Type"), "application/x-pem-file");

  // The second request, by the other path, changes nothing.
  const std::string key = root.read(kKey);
  const std::string config = root.read("/etc/zyt/config.json");
  res = api.call("POST", "/api/firewall/ssl/generate-ca");
  EXPECT_EQ(res.body, "{\"message\":\"CA already exists; skipping regeneration\",\"ok\":true}\n");
  EXPECT_EQ(root.read(kKey), key);
  EXPECT_EQ(root.read("/etc/zyt/config.json"), config);
  EXPECT_TRUE(squid.calls("squid").empty());
}

// What Squid asks its certificate generator for a site: a leaf for `host`
// signed with the bundle it was configured with.
std::string mintLeaf(const test::TempRoot& root, const std::string& host) {
  const std::string req = root.dir() + "/certgen-request";
  const std::string body = "host=" + host + "\n" + root.read(kBundle);
  root.write("/certgen-request", "new_certificate " + std::to_string(body.size()) + " " + body, 0600);
  const RunResult r = tool({"sh", "-c", "exec /usr/lib/squid/security_file_certgen -s \"$1\" -M 4MB <\"$2\"",
                            "certgen", root.path("/var/lib/zyt/ssl-db"), req});
  // It ends with a failing status once its input does; the answer counts.
  EXPECT_TRUE(r.out.starts_with("OK ")) << r.out.substr(0, 300);
  const auto begin = r.out.find("-----BEGIN CERTIFICATE-----");
  const std::string endLine = "-----END CERTIFICATE-----\n";
  const auto stop = r.out.find(endLine);
  if (begin == std::string::npos || stop == std::string::npos) return "";
  return r.out.substr(begin, stop + endLine.size() - begin);
}

bool signedBy(const test::TempRoot& root, const std::string& leaf, const std::string& caPem) {
  const std::string leafPath = root.dir() + "/leaf.pem";
  const std::string caPath = root.dir() + "/ca.pem";
  root.write("/leaf.pem", leaf, 0600);
  root.write("/ca.pem", caPem, 0600);
  return !tool({"openssl", "verify", "-CAfile", caPath, leafPath}).error;
}

TEST_F(SSLCATest, ANewAuthoritySignsSitesMintedUnderTheOldOne) {
  if (!fileExists("/usr/lib/squid/security_file_certgen")) GTEST_SKIP() << "no Squid certgen";
  root.write("/etc/zyt/config.json", R"({"firewall":{"ssl_inspect":{"enabled":true}}})");
  test::StandIns squid;
  squid.add("squid", "");
  squid.prependToPath();

  ASSERT_EQ(api.call("POST", "/api/firewall/ssl-inspect/generate-ca").status, 200);
  const std::string oldCA = root.read(kCrt);
  const std::string first = mintLeaf(root, "shop.example");
  ASSERT_TRUE(signedBy(root, first, oldCA)) << first;
  EXPECT_EQ(mintLeaf(root, "shop.example"), first);  // Squid's own lookup by name

  // Regenerated as the guide allows: the certificate removed, then generated.
  ASSERT_FALSE(removeFile(root.path(kCrt)));
  ASSERT_EQ(api.call("POST", "/api/firewall/ssl-inspect/generate-ca").status, 200);
  const std::string newCA = root.read(kCrt);
  ASSERT_NE(newCA, oldCA);
  const std::string again = mintLeaf(root, "shop.example");
  EXPECT_TRUE(signedBy(root, again, newCA)) << again;
  EXPECT_FALSE(signedBy(root, again, oldCA));

  const std::string db = root.path("/var/lib/zyt/ssl-db");
  EXPECT_EQ(modeOf(db), 0700u);
  EXPECT_EQ(tool({"stat", "-c", "%U:%G", db + "/index.txt"}).out, "proxy:proxy\n");
  EXPECT_FALSE(root.exists("/var/lib/zyt/ssl-db.new"));
  EXPECT_FALSE(root.exists("/var/lib/zyt/ssl-db.old"));
  // Each new key reaches the running proxy at once.
  EXPECT_EQ(squid.calls("squid"),
            (std::vector<std::vector<std::string>>{{"-k", "reconfigure"}, {"-k", "reconfigure"}}));
}

TEST_F(SSLCATest, OpensslFailuresAnswer500AndALaterRequestRetries) {
  test::StandIns tools;
  tools.prependToPath();
  tools.addScript("openssl", "echo \"no $1\"; [ \"$1\" = genrsa ] && [ -e \"$ZYT_ROOT/fail-req\" ] "
                             "&& exec /usr/bin/openssl \"$@\"; exit 1");
  auto res = api.call("POST", "/api/firewall/ssl-inspect/generate-ca");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, test::errorReply("key gen: exit status 1: no genrsa\n"));
  EXPECT_EQ(modeOf(root.path(kKey)), 0600u);
  root.write("/fail-req", "");
  res = api.call("POST", "/api/firewall/ssl/generate-ca");
  EXPECT_EQ(res.body, test::errorReply("cert gen: exit status 1: no req\n"));
  EXPECT_FALSE(root.exists(kCrt));
  EXPECT_TRUE(root.read("/etc/zyt/config.json").find("cert_generated") == std::string::npos);
}

// Every tool a generation runs with inspection on, failing in turn: the
// reply names the step it went on past, or it is a 500 and what Squid reads
// is as before (only a Squid that did not reload keeps the new authority on
// disk, for its next start).
TEST_F(SSLCATest, EveryToolTheGenerationRunsDecidesItsReply) {
  if (!fileExists("/usr/lib/squid/security_file_certgen")) GTEST_SKIP() << "no Squid certgen";
  root.write("/etc/zyt/config.json", R"({"firewall":{"ssl_inspect":{"enabled":true}}})");
  // The real tools behind the stand-ins; a short key keeps the table quick.
  const std::string openssl =
      "if [ \"$1\" = genrsa ]; then exec /usr/bin/openssl genrsa -out \"$3\" 1024; fi\n"
      "exec /usr/bin/openssl \"$@\"\n";
  const std::string chown = "exec /bin/chown \"$@\"\n";
  const auto generate = [&] {
    for (const char* p : {kCrt, kKey, kDer}) (void)removeFile(root.path(p));
    root.write(kBundle, "previous", 0600);
    return api.call("POST", "/api/firewall/ssl-inspect/generate-ca");
  };
  const std::vector<std::string> programs = {"openssl", "chown", "squid", "systemctl"};
  std::vector<test::ToolCall> calls;
  {
    test::StandIns ok;
    ok.addScript("openssl", openssl);
    ok.addScript("chown", chown);
    ok.add("squid", "");
    ok.add("systemctl", "");
    ok.prependToPath();
    const auto res = generate();
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_FALSE(test::parseJson(res.body).contains("warnings")) << res.body;
    calls = test::recordedCalls(ok, programs);
  }
  ASSERT_GE(calls.size(), 6u);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.text());
    test::StandIns failing;
    failing.addScript("openssl", openssl);
    failing.addScript("chown", chown);
    failing.add("squid", "");
    // A reconfigure that fails is made good by a restart, unless that fails too.
    failing.add("systemctl", "", call.program == "squid" ? 1 : 0);
    failing.failOn(call.program, call.args, "boom\n",
                   call.program == "openssl" ? openssl : call.program == "chown" ? chown : "exit 0\n");
    failing.prependToPath();
    const auto res = generate();
    const json::Value reply = test::parseJson(res.body);
    EXPECT_EQ(test::judgeReply(reply, res.status == 200 && reply.value("ok", false), call), "");
    if (res.status == 500 && call.program != "squid") {
      EXPECT_FALSE(root.exists(kCrt));
      EXPECT_EQ(root.read(kBundle), "previous");
    }
  }

  // A bundle that cannot be written: nothing of the new authority stays.
  for (const char* p : {kCrt, kKey, kDer}) (void)removeFile(root.path(p));
  (void)removeFile(root.path(kBundle));
  root.write(std::string(kBundle) + "/x", "");  // a directory where the file goes
  test::StandIns ok;
  ok.addScript("openssl", openssl);
  ok.add("squid", "");
  ok.prependToPath();
  const auto res = api.call("POST", "/api/firewall/ssl-inspect/generate-ca");
  EXPECT_EQ(res.status, 500);
  const std::string error = test::parseJson(res.body).value("error", "");
  EXPECT_TRUE(error.starts_with("squid bundle: ")) << res.body;
  // Not ours to clear away, and the reply says it stayed.
  EXPECT_NE(error.find("; not undone: "), std::string::npos) << res.body;
  EXPECT_FALSE(root.exists(kCrt));
  EXPECT_FALSE(root.exists(kKey));
  EXPECT_TRUE(ok.calls("squid").empty());
}

// A Squid that inspects and did not take the new authority: the next
// request tells it again, rather than answering that the authority exists.
TEST_F(SSLCATest, AReloadThatFailedIsTriedAgainByTheNextRequest) {
  if (!fileExists("/usr/lib/squid/security_file_certgen")) GTEST_SKIP() << "no Squid certgen";
  root.write("/etc/zyt/config.json", R"({"firewall":{"ssl_inspect":{"enabled":true}}})");
  const auto generate = [&](int squidStatus) {
    test::StandIns tools;
    tools.addScript("openssl",
                    "if [ \"$1\" = genrsa ]; then exec /usr/bin/openssl genrsa -out \"$3\" 1024; fi\n"
                    "exec /usr/bin/openssl \"$@\"\n");
    tools.addScript("chown", "exec /bin/chown \"$@\"\n");
    tools.add("squid", "boom\n", squidStatus);
    tools.add("systemctl", "", squidStatus);
    tools.prependToPath();
    auto res = api.call("POST", "/api/firewall/ssl-inspect/generate-ca");
    return std::pair{res, tools.calls("squid").size()};
  };
  auto [failed, told] = generate(1);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(test::parseJson(failed.body).value("error", "").starts_with("squid reload: ")) << failed.body;
  EXPECT_EQ(told, 1u);
  const std::string cert = root.read(kCrt);
  ASSERT_FALSE(cert.empty());

  auto [again, toldAgain] = generate(1);
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(toldAgain, 1u);

  auto [done, toldDone] = generate(0);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(test::parseJson(done.body).value("message", ""), "CA already exists; Squid reloaded with it");
  EXPECT_EQ(toldDone, 1u);
  EXPECT_EQ(root.read(kCrt), cert);  // the same authority, not a new one

  auto [after, toldAfter] = generate(0);
  EXPECT_EQ(test::parseJson(after.body).value("message", ""), "CA already exists; skipping regeneration");
  EXPECT_EQ(toldAfter, 0u);
}

TEST_F(SSLCATest, InstallGuideListsSixPlatforms) {
  const auto res = api.call("GET", "/api/firewall/ssl-inspect/install-guide");
  ASSERT_EQ(res.status, 200);
  json::Value doc;
  ASSERT_FALSE(json::parseWhole(res.body, doc));
  const auto& g = doc["guide"];
  std::string shape;
  for (const auto& p : g["platforms"]) {
    shape += p["name"].get<std::string>() + ":" + std::to_string(p["steps"].size()) + ";";
  }
  EXPECT_EQ(shape,
            "Windows (per-user):6;Windows (domain-wide via Group Policy):4;macOS:6;"
            "iOS / iPadOS:4;Android:5;Linux (system-wide CA store):3;");
  EXPECT_EQ(g["download_links"]["pem_for_linux_servers"], "/api/firewall/ssl-inspect/ca.pem");
  for (const char* key : {"intro", "pinned_apps_warning"}) EXPECT_TRUE(g[key].is_string());
  EXPECT_TRUE(g["verify"]["intro"].is_string());
}

TEST(RepairCAPermissionsTest, TightensKeyAndBundleAndLogsEach) {
  test::TempRoot root;
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    const std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  repairCAPermissions();  // no directory: nothing
  EXPECT_TRUE(lines.empty());

  root.write(kKey, "k", 0644);
  root.write(kBundle, "b", 0600);
  ASSERT_FALSE(chmodFile(root.path("/var/lib/zyt/ssl-ca"), 0755));
  repairCAPermissions();
  setLogSink(nullptr);
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt/ssl-ca")), 0700u);
  EXPECT_EQ(modeOf(root.path(kKey)), 0600u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ssl-ca: tightened " + root.path(kKey) +
                          " from 0644 to 0600 (private key must not be readable)"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace zyt::inspection
