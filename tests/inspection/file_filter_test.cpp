// The file-type filter judged by the real Squid parser through a PATH
// wrapper, and the malware-hash refresh against an export on loopback.
#include "inspection/file_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/config_store.h"
#include "support/list_server.h"
#include "inspection/ips_fixture.h"
#include "inspection/malware_hashes.h"
#include "platform/text.h"
#include "support/api_call.h"
#include "support/json_text.h"
#include "support/step_failures.h"
#include "support/netns.h"
#include "platform/json_value.h"

namespace zyt::inspection {
namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST(FileFilterPatternsTest, OnlyPlainExtensionsAndMediaTypesBecomeLines) {
  struct Case {
    std::string in, ext;  // ext empty: refused
  };
  const std::vector<Case> exts = {
      {"*.EXE", "\\.exe(\\?.*)?$"}, {".exe", "\\.exe(\\?.*)?$"}, {" exe ", "\\.exe(\\?.*)?$"},
      {"tar.gz", "\\.tar\\.gz(\\?.*)?$"}, {"my_file-x", "\\.my_file-x(\\?.*)?$"},
      {"\"e x\\e\"", "\\.exe(\\?.*)?$"}, {"exe|.*", ""}, {"a(", ""}, {"gz.", ""}, {"a..b", ""},
      {std::string(33, 'a'), ""}, {"é", ""},
  };
  for (const Case& c : exts) {
    const auto got = extensionPattern(c.in);
    EXPECT_EQ(got.value_or(""), c.ext) << c.in;
  }
  EXPECT_EQ(normaliseExt("*.EXE"), "exe");
  EXPECT_EQ(normaliseExt("*"), "");
  const std::vector<Case> mimes = {
      {"image/svg+xml", "image/svg\\+xml"}, {" Application/X-MSDownload ", "application/x-msdownload"},
      {"application/vnd.ms-excel", "application/vnd\\.ms-excel"}, {"image/*", "image/"},
      {"image", ""}, {"image/", ""}, {"*/*", ""}, {"text/html|.*", ""}, {"a/b/c", ""},
      {"text/ html", ""},
  };
  for (const Case& c : mimes) EXPECT_EQ(mediaTypePattern(c.in).value_or(""), c.ext) << c.in;
}

class FileFilterTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The service's own "squid -k parse" reaches a test main configuration
    // that includes the generated file.
    root.write("/etc/squid/squid.conf",
               "http_port 127.0.0.1:3128\ninclude " + root.path("/etc/squid/conf.d/zyt-file-filter.conf") +
                   "\nhttp_access deny all\n");
    ASSERT_FALSE(mkdirAll(root.path("/etc/squid/conf.d"), 0755));
    useRealSquid();
  }
  void useRealSquid() {
    tools.addScript("squid", "exec /usr/sbin/squid \"$@\" -f " +
                                 test::shellQuote(root.path("/etc/squid/squid.conf")));
  }
  void configure(bool enabled, const std::string& exts, const std::string& mimes) const {
    writeConfig(R"({"version": 2, "inspection": {"file_filter": {"enabled": )" +
                std::string(enabled ? "true" : "false") + R"(, "blocked_extensions": )" + exts +
                R"(, "blocked_mimes": )" + mimes + "}}}");
  }
  std::string include() const { return root.read("/etc/squid/conf.d/zyt-file-filter.conf"); }
  test::SignedInCaller api;
};

TEST_F(FileFilterTest, RendersChecksAndReloads) {
  configure(true, R"(["*.EXE", ".exe", "exe", "*", "exe|.*"])", R"(["Image/SVG+xml", "bad"])");
  const auto r = api.call("POST", "/api/firewall/file-filter/apply");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"enabled":true,"blocked_extensions":3,"blocked_mime_types":1,)"
                    R"("applied":true,"scope":"plain HTTP only (enable SSL inspection to cover )"
                    R"x(HTTPS downloads)"})x"
                    "\n");
  EXPECT_EQ(root.read("/etc/zyt/filter/squid-blocked-exts.txt"),
            "# Managed by zyt-api — blocked download extensions.\n"
            "\\.exe(\\?.*)?$\n\\.exe(\\?.*)?$\n\\.exe(\\?.*)?$\n");
  EXPECT_EQ(root.read("/etc/zyt/filter/squid-blocked-mimes.txt"),
            "# Managed by zyt-api — blocked response Content-Types.\nimage/svg\\+xml\n");
  EXPECT_EQ(include(),
            "# Managed by zyt-api — file download filter. Do not edit by hand.\n"
            "# Cleartext HTTP only: on a bumped/undecrypted HTTPS flow Squid sees\n"
            "# neither the URL path nor the response Content-Type.\n"
            "acl zyt_blocked_exts url_regex -i \"" +
                root.path("/etc/zyt/filter/squid-blocked-exts.txt") +
                "\"\n"
                "http_access deny zyt_blocked_exts\n"
                "deny_info http://zyt-firewall.lan/blocked.html zyt_blocked_exts\n"
                "acl zyt_blocked_mimes rep_mime_type -i \"" +
                root.path("/etc/zyt/filter/squid-blocked-mimes.txt") +
                "\"\n"
                "http_reply_access deny zyt_blocked_mimes\n");
  EXPECT_EQ(tools.calls("squid"), (Calls{{"-k", "parse"}}));
  EXPECT_EQ(tools.calls("systemctl"), (Calls{{"reload", "squid"}}));
  EXPECT_TRUE(logged("file filter: extension \"exe|.*\" skipped"));
  EXPECT_TRUE(logged("file filter: media type \"bad\" skipped"));
  EXPECT_EQ(api.call("GET", "/api/firewall/file-filter/apply", "", false).status, 401);
}

// A write that a browser marks as sent from another origin is refused before
// the handler runs, on every write method; same-origin pages and clients
// that send none of these headers are served.
TEST_F(FileFilterTest, CrossOriginWritesAreRefusedBeforeTheHandler) {
  configure(true, R"(["exe"])", "[]");
  tools.add("squid", "");
  const std::string exts = "/etc/zyt/filter/squid-blocked-exts.txt";
  const std::string cookie = test::sessionCookie();
  const test::Headers crossOrigin[] = {
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}},  // the agent's page on another port
      {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1"}, {"Host", "127.0.0.1"}},
      {{"Origin", "http://evil.example"}, {"Host", "fw.lan"}},
      {{"Origin", "http://fw.lan:8089"}, {"Host", "fw.lan"}},
      {{"Origin", "https://fw.lan"}, {"Host", "fw.lan:80"}},
      {{"Origin", "null"}, {"Host", "fw.lan"}},
      {{"Origin", "https://fw.lan"}, {"Host", "fw.lan"}, {"X-Forwarded-Host", "other.lan"}},
      {{"Origin", "https://fw.lan"}},  // nothing to compare it with
  };
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (const auto& headers : crossOrigin) {
      SCOPED_TRACE(method + " " + headers.front().first + ": " + headers.front().second);
      test::Headers h = headers;
      h.emplace_back("Cookie", cookie);
      const auto r = test::callApi(method, "/api/firewall/file-filter/apply", "", h);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, test::errorReply("cross-origin request refused"));
      EXPECT_FALSE(root.exists(exts));
      EXPECT_EQ(test::apiBodyLimit(method, "/api/firewall/file-filter/apply", h), size_t{64} << 10);
    }
  }
  EXPECT_TRUE(tools.calls("squid").empty());

  const test::Headers served[] = {
      {},
      {{"Sec-Fetch-Site", "same-origin"}},
      {{"Sec-Fetch-Site", "none"}},  // typed into the address bar
      {{"Origin", "https://FW.lan"}, {"Host", "fw.lan:443"}},
      {{"Origin", "http://[fd00::1]:8443"}, {"Host", "[fd00::1]:8443"}},
      {{"Origin", "https://fw.lan"}, {"Host", "127.0.0.1:8080"}, {"X-Forwarded-Host", "fw.lan"}},
      {{"Origin", "https://fw.lan"}, {"Host", "127.0.0.1:8080"},
       {"X-Forwarded-Host", "fw.lan, inner.proxy"}},
  };
  for (const auto& headers : served) {
    SCOPED_TRACE(headers.empty() ? "no headers" : headers.front().second);
    test::Headers h = headers;
    h.emplace_back("Cookie", cookie);
    const auto r = test::callApi("POST", "/api/firewall/file-filter/apply", "", h);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(root.exists(exts));
    ASSERT_FALSE(removeFile(root.path(exts)));
  }
  // Reads pass whatever page asked.
  EXPECT_EQ(test::callApi("GET", "/api/firewall/inspection", "",
                          {{"Sec-Fetch-Site", "cross-site"}, {"Cookie", cookie}})
                .status,
            200);
}

// Actions answer 405 to GET and HEAD, so a link or an image cannot start them.
TEST_F(FileFilterTest, ActionsRefuseGetAndHead) {
  configure(true, R"(["exe"])", "[]");
  for (const char* path : {"/api/firewall/file-filter/apply", "/api/firewall/malware-hashes/refresh",
                           "/api/system/packages/check"}) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      const auto r = api.call(method, path);
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.body, test::errorReply("method not allowed"));
    }
  }
  EXPECT_FALSE(root.exists("/etc/zyt/filter/squid-blocked-exts.txt"));
  EXPECT_FALSE(root.exists("/var/lib/suricata/hashes"));
  EXPECT_TRUE(tools.calls("squid").empty());
  EXPECT_TRUE(tools.calls("apt-get").empty());
}

TEST_F(FileFilterTest, ADisabledFilterKeepsOnlyTheHeadersAndIsStillApplied) {
  configure(false, R"(["exe"])", R"(["image/png"])");
  tools.failOn("systemctl", {"reload", "squid"}, "not running\n");  // a restart follows
  FileFilterResult res = applyFileFilter(firewall::readFirewallConfigV2());
  EXPECT_EQ(res.blocked_extensions, 0);
  EXPECT_EQ(res.blocked_mime_types, 0);
  EXPECT_EQ(res.applied, true);
  EXPECT_EQ(json::marshal(res.warnings),
            R"([{"step":"systemctl reload squid","error":"exit status 1","output":"not running"}])");
  EXPECT_EQ(text::split(include(), "\n").size(), 4u);
  EXPECT_EQ(tools.calls("systemctl"), (Calls{{"reload", "squid"}, {"restart", "squid"}}));

  // Neither loads it: Squid runs the rules it had.
  tools.add("systemctl", "", 1);
  res = applyFileFilter(firewall::readFirewallConfigV2());
  EXPECT_FALSE(res.applied);
  EXPECT_EQ(res.error, "squid did not load the file-filter config: systemctl reload squid: exit status 1; "
                       "systemctl restart squid: exit status 1");
}

// Every tool the apply runs, failing in turn: the reply says applied only
// with the failed step named.
TEST_F(FileFilterTest, EveryToolTheApplyRunsDecidesItsReply) {
  configure(true, R"(["exe"])", "[]");
  const auto applyReply = [&] {
    return test::parseJson(api.call("POST", "/api/firewall/file-filter/apply").body);
  };
  ASSERT_EQ(applyReply()["applied"], true);
  const auto calls = test::recordedCalls(tools, {"squid", "systemctl"});
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.text());
    test::StandIns failing;
    test::failOnly(failing, {"squid", "systemctl"}, call);
    const json::Value reply = applyReply();
    EXPECT_EQ(test::judgeReply(reply, reply.value("applied", false), call), "");
  }
}

TEST_F(FileFilterTest, ARefusedIncludeIsRevertedAndAMissingSquidIsNoted) {
  configure(true, R"(["exe"])", "[]");
  tools.add("squid", "FATAL: Bungled\n", 1);
  FileFilterResult res = applyFileFilter(firewall::readFirewallConfigV2());
  EXPECT_EQ(res.error, "squid rejected the file-filter config, reverted: exit status 1: "
                       "FATAL: Bungled");
  EXPECT_FALSE(res.applied);
  EXPECT_EQ(include(), "# reverted: config test failed\n");
  EXPECT_NE(root.read("/etc/zyt/filter/squid-blocked-exts.txt").find("exe"), std::string::npos);
  EXPECT_TRUE(tools.calls("systemctl").empty());

  test::StandIns bare;
  bare.prependToPath();
  test::setEnv("PATH", bare.dir() + ":/usr/bin:/bin");
  res = applyFileFilter(firewall::readFirewallConfigV2());
  EXPECT_EQ(res.note, "squid is not installed; file filtering is inactive");
  EXPECT_EQ(res.blocked_extensions, 1);
}

class MalwareHashTest : public EngineFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    EngineFixture::SetUp();
    serverPtr = std::make_unique<test::ListServer>();
    setMalwareHashFeedURL(server().url("/export/txt/sha256/recent/"));
    root.write("/var/lib/suricata/rules/zyt-hash.rules", "old rule\n");
    root.write("/var/lib/suricata/hashes/malware.sha256", "old list\n");
  }
  test::ListServer& server() { return *serverPtr; }
  std::unique_ptr<test::ListServer> serverPtr;  // listens inside the namespace
  test::SignedInCaller api;
};

TEST_F(MalwareHashTest, KeepsValidDigestsAndWritesTheRule) {
  const std::string a(64, 'a'), upper = std::string(63, 'B') + "C";
  server().page("/export/txt/sha256/recent/",
              "# header\n\n\"" + a + "\"\r\n" + upper + "\n" + std::string(63, 'a') + "\n" +
                  std::string(63, 'a') + "g\n" + a + "\n" + std::string(64, 'D') + "\r\n" +
                  std::string(64, 'e') + " \r\n");
  writeConfig(R"({"version": 2, "ips": {"enabled": true, "mode": "ips"}})");
  const auto r = api.call("POST", "/api/firewall/malware-hashes/refresh");
  EXPECT_EQ(r.body, R"({"ok":true,"hashes":5,"action":"drop","scope":"plain HTTP only )"
                    R"x((enable SSL inspection to cover HTTPS downloads)"})x"
                    "\n");
  const std::string lower = std::string(63, 'b') + "c";
  EXPECT_EQ(root.read("/var/lib/suricata/hashes/malware.sha256"), a + "\n" + lower + "\n" + a + "\n" +
                                                                      std::string(64, 'd') + "\n" +
                                                                      std::string(64, 'e') + "\n");
  EXPECT_EQ(root.read("/var/lib/suricata/rules/zyt-hash.rules"), hashRuleFile("drop"));
  EXPECT_NE(hashRuleFile("drop").find("drop http any any -> any any (msg:\"ZYT Known malware file "
                                      "(SHA256 match)\"; filesha256:/var/lib/suricata/hashes/"
                                      "malware.sha256; classtype:trojan-activity; sid:9300001; "
                                      "rev:1;)\n"),
            std::string::npos);
  EXPECT_EQ(tools.calls("suricatasc"), (Calls{{"-c", "reload-rules"}}));

  writeConfig(R"({"version": 2, "ips": {"mode": ""}})");
  EXPECT_NE(api.call("POST", "/api/firewall/malware-hashes/refresh").body.find("\"action\":\"alert\""),
            std::string::npos);
}

TEST_F(MalwareHashTest, FailuresLeaveBothFilesAlone) {
  struct Case {
    const char* name;
    std::string path;  // the feed's path on the server
    std::string message;
  };
  server().page("/empty", "# nothing\n" + std::string(63, 'a') + "\n");
  server().page("/missing", "", 404);
  const std::vector<Case> cases = {
      {"no digest", "/empty", "hash feed contained no usable SHA256 entries"},
      {"status", "/missing", "hash feed download: http 404"},
      {"ftp redirect", "/to-ftp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setMalwareHashFeedURL(server().url(c.path));
    json::Value reply;
    ASSERT_FALSE(json::parseWhole(api.call("POST", "/api/firewall/malware-hashes/refresh").body, reply));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.message.empty() ? "hash feed download: "
                                                                                : c.message));
    EXPECT_EQ(root.read("/var/lib/suricata/rules/zyt-hash.rules"), "old rule\n");
    EXPECT_EQ(root.read("/var/lib/suricata/hashes/malware.sha256"), "old list\n");
  }
  EXPECT_TRUE(tools.calls("suricatasc").empty());
}

}  // namespace
}  // namespace zyt::inspection
