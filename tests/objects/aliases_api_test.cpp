// The alias routes through the API's route table, in a network namespace of
// their own so that the quiet re-apply after each change loads into the real
// nft; URL tables come from a list server on loopback.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/config_store.h"
#include "objects/alias_resolution.h"
#include "support/list_server.h"
#include "objects/url_tables.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/tools.h"
#include "support/api_call.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

using firewall::FirewallConfigV2;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using test::kConfig;

// web is named by two rules (one of them twice) and by an exclusion of a
// third; spare only by an exclusion. bogons is built in and named by a rule.
std::string fixture(const test::ListServer& lists) {
  json::Value doc = test::parseJson(R"json({
    "firewall": {
      "version": 2,
      "rules": [
        {"id": "r1", "enabled": true, "position": 1, "action": "pass", "direction": "in",
         "protocol": "tcp", "source": {"kind": "alias", "name": "web"},
         "destination": {"kind": "alias", "name": "web"},
         "destination_port": {"kind": "alias", "name": "ports"}},
        {"id": "r2", "enabled": false, "position": 2, "action": "block", "direction": "in",
         "source": {"kind": "any"}, "destination": {"kind": "alias", "name": "web"}},
        {"id": "r3", "enabled": true, "position": 3, "action": "block", "direction": "in",
         "source": {"kind": "alias", "name": "bogons"}, "destination": {"kind": "any"},
         "exclude_source": {"kind": "alias", "name": "spare"},
         "exclude_destination": {"kind": "alias", "name": "web"}}
      ],
      "aliases": [
        {"id": "alias_builtin_bogons", "name": "bogons", "type": "network",
         "description": "IPv4 bogon networks (RFC-reserved, refreshed weekly)",
         "entries": ["10.0.0.0/8"], "builtin": true},
        {"id": "alias_builtin_sshlockout", "name": "sshlockout", "type": "host",
         "entries": [], "builtin": true},
        {"id": "alias_web", "name": "web", "type": "host", "entries": ["192.0.2.10"]},
        {"id": "alias_ports", "name": "ports", "type": "port", "entries": ["443"]},
        {"id": "alias_spare", "name": "spare", "type": "network", "entries": ["198.51.100.0/24"]},
        {"id": "alias_names", "name": "names", "type": "fqdn", "entries": ["a.example"]},
        {"id": "alias_later", "name": "later", "type": "fqdn", "entries": ["b.example"]},
        {"id": "alias_feed", "name": "feed", "type": "url_table", "entries": []},
        {"id": "alias_nourl", "name": "nourl", "type": "url_table", "entries": []}
      ]
    },
    "other": {"keep": true}
  })json");
  doc["firewall"]["aliases"][7]["entries"] = {lists.url("/feed"), "203.0.113.1"};
  return doc.dump(2);
}

class AliasesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    ASSERT_FALSE(mkdirAll(root.path("/tmp"), 01777));
    tools.add("unbound-control", "");
    tools.add("unbound-checkconf", "");
    tools.prependToPath();
    lists = std::make_unique<test::ListServer>();
    text = fixture(*lists);
    root.write(kConfig, text);
    objects::clearFqdnCache();
    // A table live from before the record of the applied policy: the first
    // re-apply takes the saved rules, so the edits below show in the kernel.
    ASSERT_FALSE(tools::run("nft", {"add", "table", "inet", "zyt_user"}).error);
  }
  test::Response call(const std::string& method, const std::string& target,
                         const std::string& body = "", bool signedIn = true) const {
    return api.call(method, target, body, signedIn);
  }
  json::Value stored(const std::string& id) const {
    const json::Value doc = test::parseJson(root.read(kConfig));
    for (const auto& a : doc["firewall"]["aliases"]) {
      if (a["id"] == id) return a;
    }
    return nullptr;
  }
  // The elements of a live set, as nft lists them in JSON ("" when absent).
  static std::string liveSet(const std::string& name) {
    const RunResult r = tools::run("nft", {"-j", "list", "set", "inet", "zyt_user", name});
    json::Value doc;
    if (r.error || json::parseWhole(r.out, doc)) return "";
    for (const auto& item : doc["nftables"]) {
      if (item.contains("set")) return item["set"].value("elem", json::Value::array()).dump();
    }
    return "";
  }

  test::TempRoot root;
  test::StandIns tools;
  std::unique_ptr<test::ListServer> lists;  // listens in the test's namespace
  test::SignedInCaller api;
  std::string text;
};

using test::errorReply;

TEST_F(AliasesApiTest, RefusalsInTheirOrderLeaveTheFileAsItWas) {
  lists->page("/empty", "<html><body>Welcome</body></html>\n");
  const std::string list = "/api/firewall/aliases";
  const std::string item = list + "/";
  const std::string nameMsg = "alias name must match ^[a-z][a-z0-9_]{0,30}$";
  const std::vector<test::RefusalCase> cases = {
      {"no session", "GET", list, "", 401, "not authenticated", false},
      {"no session on an item", "DELETE", item + "alias_web", "", 401, "not authenticated",
       false},
      {"other method on the list", "PATCH", list, "", 405, "method not allowed"},
      {"create: body", "POST", list, "{", 400, "invalid body"},
      {"create: wrong type", "POST", list, R"({"name":"x","entries":"a"})", 400, "invalid body"},
      {"create: name", "POST", list, R"({"name":"Web","type":"host"})", 400, nameMsg},
      {"create: type", "POST", list, R"({"name":"x","type":"hosts"})", 400,
       "invalid alias type \"hosts\""},
      {"create: entry", "POST", list, R"({"name":"x","type":"port","entries":["+80"]})", 400,
       "entry \"+80\" is not a valid port or range"},
      {"create validates before the name check", "POST", list,
       R"({"name":"web","type":"host","entries":["x"]})", 400, "entry \"x\" is not a valid IP"},
      {"create: duplicate", "POST", list, R"({"name":"web","type":"host"})", 409,
       "alias name already exists"},
      {"create: duplicate before the download", "POST", list,
       R"({"name":"feed","type":"url_table","entries":["http://127.0.0.1:1/"]})", 409,
       "alias name already exists"},
      {"create: list unreachable", "POST", list,
       R"({"name":"x","type":"url_table","entries":["http://127.0.0.1:1/l"]})", 502,
       "could not fetch URL table: http://127.0.0.1:1/l could not be reached: Get "
       "\"http://127.0.0.1:1/l\": dial tcp 127.0.0.1:1: connect: connection refused"},
      {"create: list missing", "POST", list,
       R"({"name":"x","type":"url_table","entries":[")" + lists->url("/nope") + R"("]})", 502,
       "could not fetch URL table: " + lists->url("/nope") +
           " responded HTTP 404 (not found — the path is wrong, or the list has been moved or "
           "retired)"},
      {"create: a website, not a list", "POST", list,
       R"({"name":"x","type":"url_table","entries":[")" + lists->url("/empty") + R"("]})", 400,
       "the URL returned no valid IPs or CIDRs — a url_table must point at a blocklist of "
       "addresses (one IP/CIDR per line), not at a website"},
      {"no id", "GET", item, "", 400, "missing alias id"},
      {"no id, any method", "PATCH", item, "", 400, "missing alias id"},
      {"unknown id", "GET", item + "nope", "", 404, "alias not found"},
      {"unknown id before the method", "PATCH", item + "nope", "", 404, "alias not found"},
      {"unknown id before the body", "PUT", item + "nope", "{", 404, "alias not found"},
      {"known id, other method", "PATCH", item + "alias_web", "", 405, "method not allowed"},
      {"replace: body", "PUT", item + "alias_web", "[1]", 400, "invalid body"},
      {"replace: built-in, even unchanged", "PUT", item + "alias_builtin_bogons",
       R"({"name":"bogons","type":"network","entries":["10.0.0.0/8"]})", 403,
       "built-in aliases are read-only"},
      {"replace: duplicate before validation", "PUT", item + "alias_web",
       R"({"name":"spare","type":"bad"})", 409, "alias name already exists"},
      {"replace: validates", "PUT", item + "alias_web", R"({"name":"web","type":"network",)"
       R"("entries":["192.0.2.10"]})", 400, "entry \"192.0.2.10\" is not a valid CIDR"},
      {"replace: stored addresses of a URL table", "PUT", item + "alias_feed",
       R"({"name":"feed","type":"url_table","entries":["http://x.example/l","10.1.2.3/33"]})",
       400, "entry \"10.1.2.3/33\" is not a valid IP or CIDR"},
      {"delete: built-in before the rule check", "DELETE", item + "alias_builtin_bogons", "", 403,
       "cannot delete built-in alias"},
      {"delete: in use, each rule once, exclusions counted", "DELETE", item + "alias_web", "",
       409, "alias \"web\" is used by 3 rule(s); update or remove them first"},
      {"delete: named only by an exclusion", "DELETE", item + "alias_spare", "", 409,
       "alias \"spare\" is used by 1 rule(s); update or remove them first"},
      {"refresh: method before the path", "GET", item + "nope/refresh", "", 405,
       "method not allowed"},
      {"refresh: unknown", "POST", item + "nope/refresh", "", 404, "alias not found"},
      {"refresh: a host alias", "POST", item + "alias_web/refresh", "", 400,
       "alias not refreshable"},
      {"refresh: sshlockout", "POST", item + "alias_builtin_sshlockout/refresh", "", 400,
       "alias not refreshable"},
      {"refresh: no URL", "POST", item + "alias_nourl/refresh", "", 400,
       "url_table needs a URL in first entry"},
      {"refresh: bogons reads only the refreshed copy", "POST",
       item + "alias_builtin_bogons/refresh", "", 500,
       "bogons file: open " + root.path("/var/lib/zyt/aliases/bogons.txt") +
           ": no such file or directory"},
      {"refresh: list missing", "POST", item + "alias_feed/refresh", "", 500,
       "fetch failed: " + lists->url("/feed") +
           " responded HTTP 404 (not found — the path is wrong, or the list has been moved or "
           "retired)"},
  };
  root.write("/usr/share/zyt/aliases/bogons.txt", "0.0.0.0/8\n");
  test::expectRefusals(api, cases,
                       [&] { EXPECT_EQ(root.read(kConfig), text) << "nothing written"; });
  // The refused website still left its body in the download cache.
  EXPECT_EQ(root.read("/var/lib/zyt/aliases/url-cache/x.txt"),
            "<html><body>Welcome</body></html>\n");
}

TEST_F(AliasesApiTest, ListAndCreate) {
  objects::storeFqdnCacheMember("names", {"192.0.2.1", "2001:db8::1"});
  const auto res = call("GET", "/api/firewall/aliases");
  ASSERT_EQ(res.status, 200);
  const FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(res.body, R"({"aliases":)" + json::marshal(cfg.aliases) +
                          R"(,"fqdn_resolved":{"later":0,"names":2},)"
                          R"("valid_types":["host","network","port","url_table"]})" + "\n");

  // fqdn and geo are accepted though not listed; a client's id and built-in
  // flag are not taken.
  for (const std::string body :
       {R"({"id":"mine","name":"cdn","type":"fqdn","entries":["cdn.example"],"builtin":true})",
        R"({"name":"countries","type":"geo","entries":["DE","fr"]})"}) {
    const auto made = call("POST", "/api/firewall/aliases", body);
    ASSERT_EQ(made.status, 201) << made.body;
    objects::Alias a;
    ASSERT_FALSE(json::unmarshal(made.body, a));
    EXPECT_TRUE(a.id.starts_with("alias_")) << a.id;
    EXPECT_NE(a.id, "alias_mine");
    EXPECT_EQ(made.body.find("builtin"), std::string::npos);
    EXPECT_EQ(json::marshal(firewall::readFirewallConfigV2().aliases.back()) + "\n", made.body);
  }

  // A URL table is fetched at once: the URL, then the addresses as listed.
  lists->page("/list", "# list\n203.0.113.0/24 ; ref\n203.0.113.0/24\nnoise\n2001:db8::/32\n");
  const auto feed = call("POST", "/api/firewall/aliases",
                         R"({"name":"drop","type":"url_table","description":"Drop list",)"
                         R"("entries":[")" + lists->url("/r/2") + R"(","stale"]})");
  ASSERT_EQ(feed.status, 201) << feed.body;
  EXPECT_EQ(test::parseJson(feed.body)["entries"],
            json::Value({lists->url("/r/2"), "203.0.113.0/24", "203.0.113.0/24", "2001:db8::/32"}));
  EXPECT_EQ(test::parseJson(root.read(kConfig))["other"], json::Value({{"keep", true}}));
}

// How many rules of the live user table carry a comment that begins with `id`.
int liveRules(const std::string& id) {
  const RunResult r = tools::run("nft", {"-j", "list", "table", "inet", "zyt_user"});
  json::Value doc;
  if (r.error || json::parseWhole(r.out, doc)) return 0;
  int n = 0;
  for (const auto& item : doc["nftables"]) {
    if (item.contains("rule") && item["rule"].value("comment", "").starts_with(id)) ++n;
  }
  return n;
}

TEST_F(AliasesApiTest, RenameReachesTheRulesAndTheirExclusions) {
  json::Value doc = test::parseJson(text);
  doc["firewall"]["rules"][2]["ip_version"] = "ipv4";
  root.write(kConfig, doc.dump(2));
  // A description alone changes no reference.
  auto res = call("PUT", "/api/firewall/aliases/alias_web",
                  R"({"name":"web","type":"host","description":"Web","entries":["192.0.2.10"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(firewall::readFirewallConfigV2().rules[0].source.name, "web");
  const int r3 = liveRules("r3");
  ASSERT_GT(r3, 0) << tools::run("nft", {"list", "table", "inet", "zyt_user"}).out;

  res = call("PUT", "/api/firewall/aliases/alias_web",
             R"({"id":"x","name":"www","type":"network","entries":["192.0.2.0/24"],)"
             R"("builtin":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"id":"alias_web","name":"www","type":"network","entries":["192.0.2.0/24"]})"
            "\n");
  const FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  EXPECT_EQ(cfg.aliases[2].name, "www") << "in place";
  EXPECT_EQ(cfg.rules[0].source.name, "www");
  EXPECT_EQ(cfg.rules[0].destination.name, "www");
  EXPECT_EQ(cfg.rules[1].destination.name, "www") << "disabled rules too";
  EXPECT_EQ(cfg.rules[2].exclude_destination->name, "www");
  EXPECT_EQ(cfg.rules[2].exclude_source->name, "spare");
  // The block rule that names it only in its exclusion is still loaded.
  EXPECT_EQ(liveRules("r3"), r3);
  EXPECT_NE(tools::run("nft", {"list", "table", "inet", "zyt_user"}).out.find("@alias_www_v4"),
            std::string::npos);
}

TEST_F(AliasesApiTest, RefreshesPerType) {
  // bogons from the refreshed copy.
  root.write("/var/lib/zyt/aliases/bogons.txt", "# v2\n0.0.0.0/8\n 100.64.0.0/10\n");
  auto res = call("POST", "/api/firewall/aliases/alias_builtin_bogons/refresh");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"refreshed":"bogons","entry_count":2})" "\n");
  EXPECT_EQ(stored("alias_builtin_bogons")["entries"], json::Value({"0.0.0.0/8", "100.64.0.0/10"}));

  // A URL table whose page has become empty keeps its URL alone.
  lists->page("/feed", "\n# nothing today\n");
  res = call("POST", "/api/firewall/aliases/alias_feed/refresh");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"refreshed":"feed","entry_count":1})" "\n");
  EXPECT_EQ(stored("alias_feed")["entries"], json::Value({lists->url("/feed")}));

  // An FQDN alias is resolved (nothing answers here) and nothing is saved.
  const std::string before = root.read(kConfig);
  res = call("POST", "/api/firewall/aliases/alias_names/refresh");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"refreshed":"names","resolved_ips":0})" "\n");
  EXPECT_EQ(root.read(kConfig), before);
}

TEST_F(AliasesApiTest, EveryChangeIsLiveAtOnce) {
  const auto put = [this](const std::string& body) {
    const auto res = call("PUT", "/api/firewall/aliases/alias_spare", body);
    EXPECT_EQ(res.status, 200) << res.body;
  };
  // spare becomes the source of an enabled rule.
  json::Value doc = test::parseJson(text);
  doc["firewall"]["rules"][0]["source"]["name"] = "spare";
  doc["firewall"]["rules"][1]["destination"]["name"] = "spare";
  root.write(kConfig, doc.dump(2));

  // Overlapping intervals are reduced before nft sees them.
  put(R"({"name":"spare","type":"network","entries":["10.0.0.0/8","10.1.0.0/16","10.0.0.0/7"]})");
  EXPECT_EQ(liveSet("alias_spare_v4"),
            R"([{"prefix":{"addr":"10.0.0.0","len":7}}])");
  // Another type, narrower contents.
  put(R"({"name":"spare","type":"host","entries":["192.0.2.7","192.0.2.8"]})");
  EXPECT_EQ(liveSet("alias_spare_v4"), R"(["192.0.2.7","192.0.2.8"])");
  // A rename: the rule follows and the set takes the new name.
  put(R"({"name":"edge","type":"host","entries":["192.0.2.7"]})");
  EXPECT_EQ(liveSet("alias_spare_v4"), "");
  EXPECT_EQ(liveSet("alias_edge_v4"), R"(["192.0.2.7"])");
  EXPECT_EQ(firewall::readFirewallConfigV2().rules[0].source.name, "edge");

  // A delete refused while rules name it leaves the live set in place.
  const auto res = call("DELETE", "/api/firewall/aliases/alias_spare");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, errorReply("alias \"edge\" is used by 3 rule(s); update or remove them "
                                "first"));
  EXPECT_EQ(liveSet("alias_edge_v4"), R"(["192.0.2.7"])");
}

}  // namespace
}  // namespace zyt::objects
