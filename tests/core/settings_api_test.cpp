#include "core/settings_api.h"

#include <gtest/gtest.h>

#include "http_helpers.h"
#include "platform/config_file.h"
#include "support/temp_root.h"
#include "platform/json_value.h"

namespace zyt::core {
namespace {

using test::kConfig;

struct Peer {
  std::string name;
  std::string key;
  static constexpr std::string_view jsonName = "Peer";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("name", &Peer::name),
                      json::field("key", &Peer::key, json::kSecret)};
  }
};

// A section of its own: one settings record with a secret, at any depth.
struct Demo {
  std::string name;
  std::string token;
  int64_t port = 0;
  json::Slice<Peer> peers;
  std::optional<Peer> primary;
  static constexpr std::string_view jsonName = "Demo";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("name", &Demo::name),
                      json::field("token", &Demo::token, json::kSecret),
                      json::field("port", &Demo::port),
                      json::field("peers", &Demo::peers, json::kOmitEmpty),
                      json::field("primary", &Demo::primary, json::kOmitEmpty)};
  }
};

struct DemoFile {
  Demo demo;
  static constexpr std::string_view jsonName = "DemoFile";
  static constexpr auto jsonFields() { return json::Fields{json::field("demo", &DemoFile::demo)}; }
};

Error readDemo(Demo& out) {
  json::Value doc;
  if (auto err = config::readDocument(doc)) return err;
  DemoFile f;
  if (auto err = json::decodeValue(doc, f)) return err;
  out = f.demo;
  return {};
}

config::UpdateResult<Demo> updateDemo(const std::function<config::Outcome(Demo&)>& change) {
  return config::update<Demo>(
      readDemo,
      [](const Demo& d) {
        return config::writeSection("demo", [&](json::Writer& w) { json::encodeTo(w, d); });
      },
      change);
}

SettingsRules<Demo, Demo> demoRules() {
  SettingsRules<Demo, Demo> rules;
  rules.read = readDemo;
  rules.update = updateDemo;
  rules.record = [](Demo& d) -> Demo& { return d; };
  rules.validate = [](const Demo& d) {
    return d.port < 0 ? Error("port must not be negative") : Error();
  };
  return rules;
}

class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write(kConfig, R"({"demo":{"name":"n","token":"s3cret","port":1},"other":true})");
    cookie = std::string(kSessionCookie) + "=" + sessions.create("admin", "superadmin");
    SettingsRules<Demo, Demo> rules = demoRules();
    rules.afterSave = [this](const SavedSettings<Demo, Demo>& s,
                             json::Writer&) -> std::optional<api::Failure> {
      saved.push_back(s.written.port);
      return std::nullopt;
    };
    router.add(settingsRoutes("/api/demo", rules));
  }
  httplib::Response call(const std::string& method, const std::string& body = "",
                         bool signedIn = true, const std::string& path = "/api/demo") {
    httplib::Response res;
    std::vector<std::pair<std::string, std::string>> headers;
    if (signedIn) headers.emplace_back("Cookie", cookie);
    router.serve(test::makeRequest(method, path, body, headers), res);
    return res;
  }
  Demo stored() const {
    Demo d;
    EXPECT_FALSE(readDemo(d));
    return d;
  }
  test::TempRoot root;
  SessionStore sessions;
  Router router{sessions};
  std::string cookie;
  std::vector<int64_t> saved;
};

TEST_F(SettingsRoutesTest, ReadAndSaveWithoutShowingTheSecret) {
  auto res = call("GET");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"name\":\"n\",\"port\":1}\n");

  // Keys the body leaves out keep their values: the secret survives a save
  // of what the reply showed.
  res = call("PUT", R"({"name":"m","port":2})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"name\":\"m\",\"port\":2}\n");
  EXPECT_EQ(stored().token, "s3cret");
  EXPECT_EQ(saved, std::vector<int64_t>{2});

  res = call("PUT",
             R"({"token":"fresh","peers":[{"name":"p","key":"k1"}],"primary":{"key":"k2"}})");
  EXPECT_EQ(res.body, R"({"name":"m","port":2,"peers":[{"name":"p"}],"primary":{"name":""}})"
                      "\n");
  EXPECT_EQ(stored().token, "fresh");
  const std::string file = root.read(kConfig);
  EXPECT_NE(file.find("\"key\": \"k1\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"token\": \"fresh\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"other\": true"), std::string::npos) << file;
}

TEST_F(SettingsRoutesTest, RefusalsChangeNothing) {
  const std::string before = root.read(kConfig);
  struct Case {
    std::string method, body;
    bool signedIn;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "", false, 401, "{\"error\":\"not authenticated\"}\n"},
      {"PUT", R"({"port":3})", false, 401, "{\"error\":\"not authenticated\"}\n"},
      {"POST", "", true, 405, "{\"error\":\"method not allowed\"}\n"},
      {"PUT", "", true, 400, "{\"error\":\"invalid body\"}\n"},
      {"PUT", R"({"port":"3"})", true, 400, "{\"error\":\"invalid body\"}\n"},
      {"PUT", R"({"port":-1})", true, 400, "{\"error\":\"port must not be negative\"}\n"},
  };
  for (const Case& c : cases) {
    const auto res = call(c.method, c.body, c.signedIn);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(res.body, c.reply) << c.method << " " << c.body;
    EXPECT_EQ(root.read(kConfig), before);
  }
  EXPECT_TRUE(saved.empty());
}

TEST_F(SettingsRoutesTest, UnreadableFileIsNeverReplacedNorShownAsTheDefaults) {
  root.write(kConfig, R"({"demo":{"port":"x"}})");
  for (const char* method : {"PUT", "GET"}) {
    const auto res = call(method, R"({"port":3})");
    EXPECT_EQ(res.status, 500) << method;
    EXPECT_NE(res.body.find("port"), std::string::npos) << method << ": " << res.body;
  }
  EXPECT_EQ(root.read(kConfig), R"({"demo":{"port":"x"}})");
}

// The shape of a save that does more than store: the body replaces the
// record, the stored secret is kept, live figures join the GET, and the
// work after the write adds its keys or turns the reply into a failure.
TEST_F(SettingsRoutesTest, ReplacingSaveWithWorkAfterTheWrite) {
  SettingsRules<Demo, Demo> rules = demoRules();
  rules.validate = [](Demo& d) {
    if (d.port == 0) d.port = 80;
    return d.port < 0 ? Error("port must not be negative") : Error();
  };
  rules.replaceWhole = true;
  rules.keep = [](Demo& next, const Demo& stored) { next.token = stored.token; };
  rules.moreKeys = [](json::Writer& w) {
    w.key("live");
    w.integer(7);
  };
  rules.answerSaved = true;
  std::vector<std::string> seen;  // before -> stored, and the file at that moment
  rules.afterSave = [&](const SavedSettings<Demo, Demo>& s,
                        json::Writer& w) -> std::optional<api::Failure> {
    Demo onDisk;
    EXPECT_FALSE(readDemo(onDisk));
    seen.push_back(s.before.name + "->" + s.stored.name + " file " + onDisk.name);
    if (s.stored.name == "fail") return api::Failure(502, "apply failed");
    w.key("applied");
    w.boolean(true);
    return std::nullopt;
  };
  router.add(settingsRoutes("/api/demo2", rules));
  auto call2 = [&](const std::string& method, const std::string& body = "") {
    return call(method, body, true, "/api/demo2");
  };

  auto res = call2("GET");
  EXPECT_EQ(res.body, "{\"name\":\"n\",\"port\":1,\"live\":7}\n");

  res = call2("PUT", R"({"name":"m","peers":[{"name":"p","key":"k"}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"saved\":true,\"applied\":true}\n");
  Demo d = stored();
  EXPECT_EQ(d.name, "m");
  EXPECT_EQ(d.port, 80);  // completed by the check
  EXPECT_EQ(d.token, "s3cret");
  ASSERT_EQ(d.peers.size(), 1u);

  // A whole replace: what the body leaves out is gone, not kept.
  res = call2("PUT", R"({"name":"k","port":2})");
  EXPECT_EQ(res.body, "{\"saved\":true,\"applied\":true}\n");
  EXPECT_TRUE(stored().peers.empty());

  const std::string before = root.read(kConfig);
  res = call2("PUT", R"({"name":"x","port":-1})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"port must not be negative\"}\n");
  EXPECT_EQ(root.read(kConfig), before);

  // The failure of the work after the write is the reply; the write stays.
  res = call2("PUT", R"({"name":"fail","port":3})");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "{\"error\":\"apply failed\"}\n");
  EXPECT_EQ(stored().name, "fail");
  EXPECT_EQ(stored().token, "s3cret");

  EXPECT_EQ(seen, (std::vector<std::string>{"n->m file m", "m->k file k", "k->fail file fail"}));
}

TEST(NewId, PrefixAndStrictlyIncreasingStamps) {
  std::string last;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newId("zone_");
    ASSERT_TRUE(id.starts_with("zone_"));
    const std::string digits = id.substr(5);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    if (!last.empty()) {
      EXPECT_GT(std::stoll(digits), std::stoll(last.substr(5)));
    }
    last = id;
  }
}

}  // namespace
}  // namespace zyt::core
