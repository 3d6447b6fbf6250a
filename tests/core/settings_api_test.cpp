#include "core/settings_api.h"

#include <gtest/gtest.h>

#include "http_helpers.h"
#include "platform/config_file.h"
#include "support/temp_root.h"

namespace zyt::core {
namespace {

constexpr const char* kConfig = "/etc/zyt/config.json";

struct Peer {
  std::string name;
  std::string key;
  static constexpr std::string_view jsonName = "Peer";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Peer::name),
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
    return std::tuple{json::field("name", &Demo::name),
                      json::field("token", &Demo::token, json::kSecret),
                      json::field("port", &Demo::port),
                      json::field("peers", &Demo::peers, json::kOmitEmpty),
                      json::field("primary", &Demo::primary, json::kOmitEmpty)};
  }
};

struct DemoFile {
  Demo demo;
  static constexpr std::string_view jsonName = "DemoFile";
  static constexpr auto jsonFields() { return std::tuple{json::field("demo", &DemoFile::demo)}; }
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

class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write(kConfig, R"({"demo":{"name":"n","token":"s3cret","port":1},"other":true})");
    cookie = std::string(kSessionCookie) + "=" + sessions.create("admin", "superadmin");
    SettingsRules<Demo, Demo> rules;
    rules.read = [] {
      Demo d;
      (void)readDemo(d);
      return d;
    };
    rules.update = updateDemo;
    rules.record = [](Demo& d) -> Demo& { return d; };
    rules.validate = [](const Demo& d) {
      return d.port < 0 ? Error("port must not be negative") : Error();
    };
    rules.afterSave = [this](const Demo& d) { saved.push_back(d.port); };
    router.add(settingsRoutes("/api/demo", rules));
  }
  httplib::Response call(const std::string& method, const std::string& body = "",
                         bool signedIn = true) {
    httplib::Response res;
    std::vector<std::pair<std::string, std::string>> headers;
    if (signedIn) headers.emplace_back("Cookie", cookie);
    router.serve(test::makeRequest(method, "/api/demo", body, headers), res);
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

TEST_F(SettingsRoutesTest, UnreadableFileIsNeverReplaced) {
  root.write(kConfig, R"({"demo":{"port":"x"}})");
  const auto res = call("PUT", R"({"port":3})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(root.read(kConfig), R"({"demo":{"port":"x"}})");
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
