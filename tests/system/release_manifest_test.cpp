#include "system/release_manifest.h"

#include <gtest/gtest.h>

#include "system/system_fixture.h"
#include "support/release_server.h"
#include "system/package_lock.h"
#include "platform/json_value.h"
#include "support/json_text.h"

namespace zyt::system {
namespace {

using test::ReleaseServer;

TEST(VersionLess, ComparesThreeNumericPositions) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"1.2.10", "1.10.0", true},
      {"1.10.0", "1.2.10", false},
      {"1.2.3-rc1", "1.2.3", false},
      {"1.2.3", "1.2.3-rc1", false},
      {"6.1.0-18-amd64", "5.10", false},
      {"5.10", "6.1.0", true},
      {"1.2", "1.2.1", true},
      {"1.2.3.9", "1.2.3.1", false},
      {"x", "1", true},
      {"1.2.3", "1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

class ManifestTest : public test::SystemRootTest {
 protected:
  void serveManifest(const json::Value& m) {
    server.serve("/manifest.json", {.status = 200, .body = m.dump()});
  }
  ReleaseServer server;
};

TEST_F(ManifestTest, StatusBeforeAnyCheckShowsTheVersionFile) {
  EXPECT_EQ(
      api.call("GET", "/api/system/updates").body,
      R"({"current_version":"0.0.0-dev","update_available":false,"install_in_progress":false})"
      "\n");
  root.write("/opt/zyt-os/VERSION", "");
  EXPECT_EQ(callJSON("GET", "/api/system/updates", 200)["current_version"], "");
  root.write("/opt/zyt-os/VERSION", " 1.4.0\n");
  EXPECT_EQ(currentBoxVersion(), "1.4.0");
}

TEST_F(ManifestTest, AGoodCheckCachesAndAFailedOneKeepsTheCache) {
  root.write("/opt/zyt-os/VERSION", "1.4.0\n");
  serveManifest(test::goodManifest("1.5.0", server.url("")));
  const json::Value ok = callJSON("POST", "/api/system/updates/check", 200);
  EXPECT_EQ(ok["latest_version"], "1.5.0");
  EXPECT_EQ(ok["update_available"], true);
  EXPECT_EQ(ok["manifest"]["tarball"]["size_bytes"], 10);
  EXPECT_FALSE(ok["manifest"].contains("schema_migrations"));

  auto m2 = test::goodManifest("1.6.0", server.url(""));
  m2["schema_version"] = 2;
  serveManifest(m2);
  EXPECT_EQ(callJSON("POST", "/api/system/updates/check", 502)["error"], "schema");
  json::Value st = callJSON("GET", "/api/system/updates", 200);
  EXPECT_EQ(st["last_check_error"], "unsupported manifest schema 2");
  EXPECT_EQ(st["update_available"], false);
  EXPECT_EQ(st["latest_version"], "1.5.0");
  EXPECT_EQ(st["manifest"]["current_version"], "1.5.0");

  // The same offer as installed, or a lower one, is no update.
  for (const char* v : {"1.4.0", "1.3.9"}) {
    serveManifest(test::goodManifest(v, server.url("")));
    EXPECT_EQ(callJSON("POST", "/api/system/updates/check", 200)["update_available"], false) << v;
  }
  EXPECT_EQ(callJSON("GET", "/api/system/updates/check", 405)["error"], "method not allowed");
}

TEST_F(ManifestTest, TransportAndBodyFailures) {
  const std::string big(600 << 10, ' ');
  struct Case {
    const char* name;
    ReleaseServer::Answer answer;
    std::string reply;     // prefix of the 502 error
    std::string recorded;  // prefix of last_check_error
  } cases[] = {
      {"404", {.status = 404}, "manifest http 404", "manifest http 404"},
      {"cut at 512 KiB",
       {.status = 200, .body = "{\"schema_version\":1," + big + "}"},
       "unexpected end of JSON input",
       "bad manifest json: unexpected end of JSON input"},
      {"redirect to http",
       {.status = 302, .location = "http://127.0.0.1:1/manifest.json"},
       "Get \"http://127.0.0.1:1/manifest.json\": unsupported protocol scheme \"http\"",
       "Get \"http://127.0.0.1:1/manifest.json\": unsupported protocol scheme \"http\""},
      {"fraction as integer",
       {.status = 200, .body = R"({"schema_version":1.5})"},
       "json: cannot unmarshal",
       "bad manifest json: json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    server.serve("/manifest.json", c.answer);
    const json::Value r = callJSON("POST", "/api/system/updates/check", 502);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.reply)) << c.name << ": " << r;
    const json::Value st = callJSON("GET", "/api/system/updates", 200);
    EXPECT_TRUE(st["last_check_error"].get<std::string>().starts_with(c.recorded))
        << c.name << ": " << st;
    EXPECT_FALSE(st.contains("manifest")) << c.name;
  }
}

TEST_F(ManifestTest, FieldsThatBecomePathsOrArgumentsAreChecked) {
  serveManifest(test::goodManifest("1.5.0", server.url("")));
  ASSERT_EQ(api.call("POST", "/api/system/updates/check").status, 200);
  struct Case {
    const char* pointer;
    json::Value value;
    std::string error;
  } cases[] = {
      {"/current_version", "1-to-../../../etc",
       R"(bad manifest: current_version: invalid version "1-to-../../../etc")"},
      {"/current_version", "", R"(bad manifest: current_version: invalid version "")"},
      {"/tarball/url", "http://example.net/a.tgz",
       "bad manifest: tarball.url: must be an https URL"},
      {"/tarball/minisign_sig_url", "file:///etc/passwd",
       "bad manifest: tarball.minisign_sig_url: must be an https URL"},
      {"/schema_migrations", test::parseJson(R"([{"id":"a","script_path":"m/../../x.sh"}])"),
       R"(bad manifest: schema_migrations[0].script_path: must not contain "..")"},
      {"/schema_migrations", test::parseJson(R"([{"id":"a","script_path":"/tmp/x.sh"}])"),
       "bad manifest: schema_migrations[0].script_path: must be relative"},
      {"/apt_packages",
       test::parseJson(R"([{"name":"--allow-unauthenticated","version":"1.0"}])"),
       R"(bad manifest: apt_packages[0].name: invalid package name "--allow-unauthenticated")"},
      {"/apt_packages", test::parseJson(R"([{"name":"nginx","version":"-o=x"}])"),
       R"(bad manifest: apt_packages[0].version: invalid package version "-o=x")"},
  };
  for (const auto& c : cases) {
    json::Value m = test::goodManifest("1.6.0", server.url(""));
    m[json::Value::json_pointer(c.pointer)] = c.value;
    serveManifest(m);
    EXPECT_EQ(callJSON("POST", "/api/system/updates/check", 502)["error"], c.error) << c.pointer;
    const json::Value st = callJSON("GET", "/api/system/updates", 200);
    EXPECT_EQ(st["last_check_error"], c.error);
    EXPECT_EQ(st["manifest"]["current_version"], "1.5.0") << "the refused one is never cached";
  }
}

}  // namespace
}  // namespace zyt::system
