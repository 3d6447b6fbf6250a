// Editors of one list at once: the GET of a whole list tags what it read,
// and a PUT carrying a tag that no longer matches is refused with 412 and
// writes nothing, on every list a PUT replaces whole.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/routes.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/firewall_builders.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

constexpr const char* kKea = R"({"Dhcp4": {"interfaces-config": {"interfaces": ["zlan0"]},
  "subnet4": [{"id": 1, "subnet": "192.168.50.0/24",
    "pools": [{"pool": "192.168.50.100 - 192.168.50.200"}],
    "reservations": [{"hw-address": "aa:bb:cc:00:00:01", "ip-address": "192.168.50.20"}]}]}})";

std::string rule(const std::string& id) { return test::ruleJSON(id, "", "block"); }

class WholeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
    root.write("/etc/zyt/config.json", R"({"firewall": {"version": 2, "rules": []}})");
    root.write("/etc/unbound/zyt-fqdn-alias-block.conf", "server:\n");
    root.write("/etc/kea/kea-dhcp4.conf", kKea);
    root.write("/opt/zyt-os/scripts/zyt-dhcp-apply.sh", "#!/bin/sh\nexit 0\n", 0755);
    for (const char* tool : {"unbound-control", "unbound-checkconf", "chown", "systemctl", "squid"}) {
      stand.add(tool, "");
    }
    stand.prependToPath();
  }
  test::TempRoot root;
  test::StandIns stand;
  test::SignedInCaller api;
  const std::string cookie = test::sessionCookie();

  test::Response call(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& ifMatch = "") {
    test::Headers h = {{"Cookie", cookie}};
    if (!ifMatch.empty()) h.emplace_back("If-Match", ifMatch);
    return test::callApi(method, path, body, h);
  }
};

struct ListCase {
  const char* get;  // the list's GET; its PUT is on the same path
  // Two bodies, each a change of the stored list.
  std::string first, second;
};

const std::vector<ListCase>& listCases() {
  static const std::vector<ListCase> cases = {
      {"/api/firewall/rules", R"({"rules":[)" + rule("one") + "]}",
       R"({"rules":[)" + rule("one") + "," + rule("two") + "]}"},
      {"/api/dhcp/reservations",
       R"({"reservations":[{"mac":"aa:bb:cc:00:00:02","ip":"192.168.50.21"}]})",
       R"({"reservations":[{"mac":"aa:bb:cc:00:00:03","ip":"192.168.50.22"}]})"},
      {"/api/interfaces", R"({"interfaces":{"zlan0":{"role":"lan"}}})",
       R"({"interfaces":{"zlan0":{"role":"lan"},"zwan0":{"role":"wan"}}})"},
      {"/api/filter/lists", R"({"kind":"dns","items":["one.example"]})",
       R"({"kind":"sni","items":["two.example"]})"},
      {"/api/filter/categories", R"({"enabled":["gambling"]})", R"({"enabled":["adult"]})"},
      {"/api/firewall/url-categories", R"({"categories":[{"id":"ads_oisd","enabled":true}]})",
       R"({"categories":[{"id":"ads_tarnwell","enabled":true}]})"},
      {"/api/firewall/inspection", R"({"file_filter":{"blocked_extensions":["exe"]}})",
       R"({"file_filter":{"blocked_extensions":["scr"]}})"},
      {"/api/firewall/threat-intel", R"({"blocklist":["one.example"]})",
       R"({"blocklist":["two.example"]})"},
      {"/api/firewall/sni-ja3", R"({"sni_override_block":["one.example"]})",
       R"({"sni_override_allow":["two.example"]})"},
      {"/api/firewall/dos", R"({"enabled":true})", R"({"enabled":false})"},
      {"/api/firewall/ssl-inspect", R"({"bypass_list":["one.example"]})",
       R"({"bypass_list":["two.example"]})"},
      {"/api/firewall/dns-security", R"({"block_doh":true})", R"({"block_dot":true})"},
  };
  return cases;
}

// The table above is every list whose PUT replaces it whole, and each such
// GET is tagged.
TEST(WholeLists, TheTableCoversEveryTaggedPut) {
  std::set<std::string> tagged, covered, gets;
  for (const core::Route& r : apiRoutes()) {
    if (r.method == "PUT" && r.wholeList) tagged.insert(r.pattern);
    if (r.method == "GET") gets.insert(r.pattern);
  }
  for (const ListCase& c : listCases()) covered.insert(c.get);
  EXPECT_EQ(tagged, covered);
  for (const std::string& p : tagged) EXPECT_TRUE(gets.contains(p)) << p;
}

TEST_F(WholeListTest, AStaleTagIsRefusedAndWritesNothing) {
  for (const ListCase& c : listCases()) {
    SCOPED_TRACE(c.get);
    const test::Response read = call("GET", c.get, "");
    ASSERT_EQ(read.status, 200) << read.body;
    const std::string tag = read.header("ETag");
    ASSERT_EQ(tag.size(), 34u) << tag;
    EXPECT_EQ(call("GET", c.get, "").header("ETag"), tag) << "the tag is of the stored list";

    const std::string before = root.read("/etc/zyt/config.json");
    for (const std::string& stale : std::vector<std::string>{"\"0123\"", "W/" + tag, "\"x\", \"y\""}) {
      const test::Response refused = call("PUT", c.get, c.first, stale);
      EXPECT_EQ(refused.status, 412) << stale;
      EXPECT_EQ(refused.body, test::errorReply(
                                  "the list was changed since it was read; read it again and retry"));
      EXPECT_EQ(call("GET", c.get, "").header("ETag"), tag) << "nothing written";
      EXPECT_EQ(root.read("/etc/zyt/config.json"), before);
    }
    const test::Response saved = call("PUT", c.get, c.first, "\"0123\", " + tag);
    ASSERT_LT(saved.status, 300) << saved.body;
    const std::string next = call("GET", c.get, "").header("ETag");
    EXPECT_NE(next, tag);
    EXPECT_EQ(call("PUT", c.get, c.second, tag).status, 412) << "the first save moved the tag on";
    EXPECT_EQ(call("GET", c.get, "").header("ETag"), next);
    // Without the header a save goes through as it always did.
    EXPECT_LT(call("PUT", c.get, c.second).status, 300);
    EXPECT_NE(call("GET", c.get, "").header("ETag"), next);
    EXPECT_LT(call("PUT", c.get, c.first, "*").status, 300);
  }
}

// Editors racing on one list, each reading it, adding an item of its own
// and saving with the tag it read: every addition is either kept or refused
// with 412, none is lost to another's save.
TEST_F(WholeListTest, ParallelEditorsLoseNoAddition) {
  const struct {
    const char* path;
    const char* key;
    std::function<json::Value(int)> item;
    std::function<std::string(const json::Value&)> name;
  } lists[] = {
      {"/api/firewall/rules", "rules",
       [](int i) {
         json::Value r;
         EXPECT_FALSE(json::parseWhole(rule("editor_" + std::to_string(i)), r));
         return r;
       },
       [](const json::Value& r) { return r["id"].get<std::string>(); }},
      {"/api/dhcp/reservations", "reservations",
       [](int i) {
         return json::Value{{"mac", "aa:bb:cc:00:01:" + std::string(i < 16 ? "0" : "") +
                                        fmt::format("{:x}", i)},
                            {"ip", "192.168.50." + std::to_string(30 + i)}};
       },
       [](const json::Value& r) { return r["ip"].get<std::string>(); }},
  };
  constexpr int kEditors = 32;
  for (const auto& list : lists) {
    SCOPED_TRACE(list.path);
    std::atomic<int> ready{0};
    std::vector<int> status(kEditors);
    std::vector<std::thread> editors;
    for (int i = 0; i < kEditors; ++i) {
      editors.emplace_back([&, i] {
        ++ready;
        while (ready < kEditors) std::this_thread::yield();
        const test::Response read = call("GET", list.path, "");
        json::Value doc;
        if (read.status != 200 || json::parseWhole(read.body, doc)) return;
        json::Value items = doc[list.key];
        items.push_back(list.item(i));
        json::Value body = json::Value::object();
        body[list.key] = items;
        status[i] = call("PUT", list.path, body.dump(), read.header("ETag")).status;
      });
    }
    for (auto& t : editors) t.join();
    std::set<std::string> kept, expected;
    json::Value doc;
    ASSERT_FALSE(json::parseWhole(call("GET", list.path, "").body, doc));
    for (const auto& item : doc[list.key]) kept.insert(list.name(item));
    int saved = 0;
    for (int i = 0; i < kEditors; ++i) {
      EXPECT_TRUE(status[i] == 200 || status[i] == 412) << i << ": " << status[i];
      if (status[i] == 200) {
        ++saved;
        EXPECT_TRUE(kept.contains(list.name(list.item(i)))) << "editor " << i << "'s addition lost";
      } else {
        EXPECT_FALSE(kept.contains(list.name(list.item(i)))) << "editor " << i << " refused, yet kept";
      }
    }
    EXPECT_GE(saved, 1);
  }
}

}  // namespace
}  // namespace zyt
