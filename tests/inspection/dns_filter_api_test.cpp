// The DNS content filter's routes through the API's route table, with
// stand-ins for the image's scripts and systemctl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspection/dns_filter.h"
#include "platform/text.h"
#include "platform/json_tape.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::inspection {
namespace {

constexpr const char* kDnsList = "/etc/zyt/filter/dns_blocklist.json";
constexpr const char* kCategories = "/etc/zyt/filter/categories.json";
constexpr const char* kApplyScript = "/opt/zyt-os/scripts/zyt-filter-apply.sh";
constexpr const char* kCategoriesScript = "/opt/zyt-os/scripts/zyt-filter-categories.sh";

class DnsFilterApiTest : public ::testing::Test {
 protected:
  void SetUp() override { tools.prependToPath(); }
  test::Response call(const std::string& method, const std::string& target,
                         const std::string& body = "") const {
    return api.call(method, target, body);
  }
  test::TempRoot root;
  test::StandIns tools;
  test::SignedInCaller api;
};

struct ListBody {
  std::string kind;
  std::vector<std::string> items;
  static constexpr std::string_view jsonName = "listBody";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("kind", &ListBody::kind), json::field("items", &ListBody::items)};
  }
};

// The flat reader of a save body takes only what the generic decoder would
// read the same way, and leaves everything else to it.
TEST(PlainListSave, AgreesWithTheGenericDecoderOrDeclines) {
  const struct {
    std::string body;
    bool plain;
  } cases[] = {
      {R"({"kind":"dns","items":["a.example"," B.example ","a.example"]})", true},
      {" {\n \"items\" : [ ] ,\t\"kind\":\"sni\" }\r\n", true},
      {R"({"kind":"http"})", true},
      {R"({})", true},
      {R"({"kind":"dns","items":["x.example"]} trailing [)", true},
      {R"({"kind":"dns","items":["x.example"]}{"kind":"sni"})", true},
      {R"({"kind":"dns","items":["a\u002eb"]})", true},
      {R"({"kind":"dns","items":["caf)" "\xc3\xa9" R"(.example"]})", true},
      {R"({"kind":"dns","items":["caf)" "\xe9" R"(.example"]})", false},
      {R"({"Kind":"dns","items":[]})", false},
      {R"({"kind":"dns","kind":"sni"})", false},
      {R"({"kind":"dns","items":null})", false},
      {R"({"kind":"dns","items":[1]})", false},
      {R"({"kind":"dns","items":["a",]})", false},
      {R"({"kind":"dns","other":1})", false},
      {R"({"kind":"dns","items":["a"])", false},
      {R"(["dns"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string kind = "unset";
    std::vector<std::string_view> items = {"unset"};
    json::Tape tape;
    const bool plain = decodePlainListSave(c.body, tape, kind, items);
    EXPECT_EQ(plain, c.plain) << c.body;
    if (!plain) {
      EXPECT_EQ(kind, "unset") << c.body;
      continue;
    }
    ListBody want;
    ASSERT_FALSE(json::decodeFirst(c.body, want)) << c.body;
    EXPECT_EQ(kind, want.kind) << c.body;
    EXPECT_EQ(std::vector<std::string>(items.begin(), items.end()), want.items) << c.body;
  }
}

TEST_F(DnsFilterApiTest, ListSaveCleansPerKindAndKeepsOrder) {
  const std::string long253 = std::string(249, 'a') + ".com";
  const std::string long254 = "a" + long253;
  struct Case {
    const char* kind;
    std::string items;
    std::string stored;
  } cases[] = {
      {"dns", R"([" Example.COM  ","example.com","bad_name.com","nodot","a.b"])",
       "[\n  \"example.com\",\n  \"a.b\"\n]"},
      {"http", R"(["example.com/ads","EXAMPLE.com:8080","x y.com","é.com"])",
       "[\n  \"example.com/ads\",\n  \"example.com:8080\"\n]"},
      {"sni", R"(["example.com/ads",".lead.com","trail.com."])", "[]"},
      {"dns", "[\"" + long253 + "\",\"" + long254 + "\"]", "[\n  \"" + long253 + "\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.items);
    const auto res = call("PUT", "/api/filter/lists",
                          std::string(R"({"kind":")") + c.kind + R"(","items":)" + c.items + "}");
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string file = std::string("/etc/zyt/filter/") + c.kind + "_blocklist.json";
    EXPECT_EQ(root.read(file), c.stored);
    json::Value stored;
    ASSERT_FALSE(json::parseWhole(c.stored, stored));
    EXPECT_EQ(res.body, R"({"saved":)" + std::to_string(stored.size()) + "}\n");
  }

  // No items at all empties the list; GET shows every kind.
  EXPECT_EQ(call("PUT", "/api/filter/lists", R"({"kind":"dns"})").body, "{\"saved\":0}\n");
  EXPECT_EQ(root.read(kDnsList), "[]");
  EXPECT_EQ(call("GET", "/api/filter/lists").body,
            "{\"dns\":[],\"http\":[\"example.com/ads\",\"example.com:8080\"],\"sni\":[]}\n");
}

TEST_F(DnsFilterApiTest, RefusalsWriteNothing) {
  root.write(kDnsList, "[\"keep.example\"]");
  root.write(kCategories, "{\"enabled\": [\"adult\"]}");
  const std::vector<test::RefusalCase> cases = {
      {"kind in upper case", "PUT", "/api/filter/lists", R"({"kind":"DNS","items":["a.b"]})", 400,
       "invalid kind"},
      {"no kind", "PUT", "/api/filter/lists", R"({"items":["a.b"]})", 400, "invalid kind"},
      {"items not strings", "PUT", "/api/filter/lists", R"({"kind":"dns","items":[1]})", 400,
       "invalid body"},
      {"lists by POST", "POST", "/api/filter/lists", "{}", 405, "method not allowed"},
      {"categories not a list", "PUT", "/api/filter/categories", R"({"enabled":"adult"})", 400,
       "invalid body"},
      {"apply by GET", "GET", "/api/filter/apply", "", 405, "method not allowed"},
      {"status signed out", "GET", "/api/filter/status", "", 401, "not authenticated", false},
  };
  test::expectRefusals(api, cases, [&] {
    EXPECT_EQ(root.read(kDnsList), "[\"keep.example\"]");
    EXPECT_EQ(root.read(kCategories), "{\"enabled\": [\"adult\"]}");
  });
}

TEST_F(DnsFilterApiTest, CategoriesShowStoredIdsAndSaveOnlyCatalogueOnes) {
  auto res = call("GET", "/api/filter/categories");
  ASSERT_EQ(res.status, 200);
  json::Value doc;
  ASSERT_FALSE(json::parseWhole(res.body, doc));
  ASSERT_EQ(doc["available"].size(), 7u);
  EXPECT_EQ(doc["available"][0].dump(),
            R"j({"description":"Curated general blocklist for ads + trackers + malware","id":"ads_oisd","label":"Ads & Trackers (OISD Big)"})j");
  EXPECT_EQ(doc["enabled"].dump(), "[]");
  EXPECT_TRUE(doc["status"].is_null());

  // Another writer's unknown id and extra key are shown as stored.
  root.write(kCategories, R"({"enabled":["crypto","adult"],"x":1})");
  root.write("/var/lib/zyt/filter/categories-status.json", R"({"adult":{"ok":true}})");
  ASSERT_FALSE(json::parseWhole(call("GET", "/api/filter/categories").body, doc));
  EXPECT_EQ(doc["enabled"].dump(), R"(["crypto","adult"])");
  EXPECT_EQ(doc["status"].dump(), R"({"adult":{"ok":true}})");

  res = call("PUT", "/api/filter/categories",
             R"({"enabled":["gambling","crypto","gambling","ads_oisd"]})");
  EXPECT_EQ(res.body, "{\"saved\":2}\n");
  EXPECT_EQ(root.read(kCategories), "{\n  \"enabled\": [\n    \"gambling\",\n    \"ads_oisd\"\n  ]\n}");
  EXPECT_FALSE(root.exists(std::string(kCategories) + ".tmp"));
}

TEST_F(DnsFilterApiTest, ScriptsAnswerWithTheirOutput) {
  struct Case {
    const char* name;
    const char* target;
    const char* script;
    std::string body;  // empty: not executable
    mode_t mode;
    int status;
    std::string timeKey, error, log;
  } cases[] = {
      {"apply succeeds", "/api/filter/apply", kApplyScript,
       "#!/bin/sh\necho applied; echo warn >&2\n", 0755, 200, "applied", "", "applied\nwarn\n"},
      {"apply fails", "/api/filter/apply", kApplyScript, "#!/bin/sh\necho broken\nexit 3\n", 0755,
       500, "", "exit status 3", "broken\n"},
      {"refresh not executable", "/api/filter/categories/refresh", kCategoriesScript,
       "#!/bin/sh\necho hi\n", 0644, 500, "", "", ""},
      {"refresh succeeds", "/api/filter/categories/refresh", kCategoriesScript,
       "#!/bin/sh\nprintf 'got \\377 lists'\n", 0755, 200, "refreshed", "", "got \xef\xbf\xbd lists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(c.script, c.body, c.mode);
    const auto res = call("POST", c.target);
    EXPECT_EQ(res.status, c.status) << res.body;
    json::Value doc;
    ASSERT_FALSE(json::parseWhole(res.body, doc)) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(doc["log"], c.log);
      int off = 0;
      EXPECT_TRUE(text::parseRFC3339(doc[c.timeKey].get<std::string>(), off).has_value())
          << doc[c.timeKey];
    } else if (!c.error.empty()) {
      EXPECT_EQ(doc["error"], c.error);
      EXPECT_EQ(doc["log"], c.log);
    } else {
      EXPECT_NE(doc["error"].get<std::string>().find("permission denied"), std::string::npos);
    }
  }
}

TEST_F(DnsFilterApiTest, StatusCountsAndServiceStates) {
  root.write(kDnsList, R"(["a.b","c.d"])");
  root.write("/etc/zyt/filter/sni_blocklist.json", "not json");
  root.write("/var/lib/zyt/filter/last-applied", "  2026-01-02T03:04:05Z\n");
  tools.addScript("systemctl",
                  "case \"$2\" in squid) echo active;; *) echo failed; exit 3;; esac");
  EXPECT_EQ(call("PUT", "/api/filter/status").body,
            R"({"counts":{"dns":2,"http":0,"sni":0},"last_applied":"2026-01-02T03:04:05Z",)"
            R"("services":{"squid":"active","unbound":"failed"}})" "\n");

  // A failing systemctl that prints nothing says nothing of the unit.
  tools.add("systemctl", "", 1);
  EXPECT_EQ(call("GET", "/api/filter/status").body,
            R"({"counts":{"dns":2,"http":0,"sni":0},"last_applied":"2026-01-02T03:04:05Z",)"
            R"("services":{"squid":"unknown","unbound":"unknown"}})" "\n");
}

}  // namespace
}  // namespace zyt::inspection
