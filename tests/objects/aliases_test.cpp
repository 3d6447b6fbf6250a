// Alias validation, the rename cascade and reference count, the built-in
// seed and the line lists it reads.
#include "objects/aliases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

using Strings = std::vector<std::string>;
using test::kConfig;

TEST(AliasValidation, FirstFailureInOrder) {
  const struct {
    std::string name, type;
    Strings entries;
    std::string error;  // "" when valid
  } cases[] = {
      {"Office", "host", {}, "alias name must match ^[a-z][a-z0-9_]{0,30}$"},
      {std::string(32, 'a'), "host", {}, "alias name must match ^[a-z][a-z0-9_]{0,30}$"},
      {"lan_2", "hostname", {}, "invalid alias type \"hostname\""},
      {"h", "host", {"192.0.2.1", "2001:db8::1"}, ""},
      {"h", "host", {"192.0.2.1", "192.0.2.0/24"}, "entry \"192.0.2.0/24\" is not a valid IP"},
      {"h", "host", {" 192.0.2.1"}, "entry \" 192.0.2.1\" is not a valid IP"},
      {"n", "network", {"10.0.0.0/8", "2001:db8::/32"}, ""},
      {"n", "network", {"10.0.0.1"}, "entry \"10.0.0.1\" is not a valid CIDR"},
      {"n", "network", {}, ""},
      {"p", "port", {"443", "1-65535", "80 - 90", "80-80"}, ""},
      {"p", "port", {"0"}, "entry \"0\" is not a valid port or range"},
      {"p", "port", {"65536"}, "entry \"65536\" is not a valid port or range"},
      {"p", "port", {"90-80"}, "entry \"90-80\" is not a valid port or range"},
      {"p", "port", {"0-10"}, "entry \"0-10\" is not a valid port or range"},
      {"p", "port", {"80-"}, "entry \"80-\" is not a valid port or range"},
      {"p", "port", {" 80"}, "entry \" 80\" is not a valid port or range"},
      // Atoi would take these; nft reads the first as an error, the second as octal.
      {"p", "port", {"+80"}, "entry \"+80\" is not a valid port or range"},
      {"p", "port", {"0080"}, "entry \"0080\" is not a valid port or range"},
      {"p", "port", {"80-0090"}, "entry \"80-0090\" is not a valid port or range"},
      {"f", "fqdn", {"example.com", "localhost"}, "entry \"localhost\" is not a valid FQDN"},
      {"g", "geo", {"de", "DEU"}, "entry \"DEU\" is not a valid 2-letter country code"},
      {"u", "url_table", {}, "url_table requires URL as first entry"},
      {"u", "url_table", {"HTTPS://lists.example/x"}, "url_table first entry must be http(s):// URL"},
      {"u", "url_table", {"ftp://lists.example/x"}, "url_table first entry must be http(s):// URL"},
      {"u", "url_table", {"https://lists.example/x", "anything"}, ""},
  };
  for (const auto& c : cases) {
    const Alias a{.name = c.name, .type = c.type, .entries = c.entries};
    EXPECT_EQ(validateAlias(a).message(), c.error) << c.name << " " << c.type;
  }
  // What a replace adds for URL tables: the stored addresses must be addresses.
  const Alias good{.name = "u", .type = "url_table",
                   .entries = {"https://x.example/l", "192.0.2.1", "10.0.0.0/8"}};
  EXPECT_FALSE(validateURLTableAddresses(good));
  const Alias bad{.name = "u", .type = "url_table",
                  .entries = {"https://x.example/l", "192.0.2.1", "10.0.0.0/33"}};
  EXPECT_EQ(validateURLTableAddresses(bad).message(), "entry \"10.0.0.0/33\" is not a valid IP or CIDR");
}

firewall::FirewallRuleV2 rule(const std::string& id) {
  firewall::FirewallRuleV2 r;
  r.id = id;
  return r;
}

firewall::Endpoint aliasEndpoint(const std::string& name) {
  firewall::Endpoint e;
  e.kind = "alias";
  e.name = name;
  return e;
}

TEST(AliasReferences, RenameAndCountReachEveryPlaceThatNamesAnAlias) {
  json::Slice<firewall::FirewallRuleV2> rules;
  auto r1 = rule("r1");  // destination and destination port
  r1.destination = aliasEndpoint("web");
  r1.destination_port = firewall::PortSpec{.kind = "alias", .name = "web"};
  auto r2 = rule("r2");  // only exclusions
  r2.exclude_source = aliasEndpoint("web");
  r2.exclude_destination = aliasEndpoint("web");
  auto r3 = rule("r3");  // disabled, source and source port
  r3.source = aliasEndpoint("web");
  r3.source_port = firewall::PortSpec{.kind = "alias", .name = "web"};
  auto r4 = rule("r4");  // the name, but not as an alias
  r4.source.kind = "host";
  r4.source.name = "web";
  rules = {r1, r2, r3, r4};

  EXPECT_EQ(rulesReferencingAlias(rules, "web"), (Strings{"r1", "r2", "r3"}));
  renameAliasInRules(rules, "web", "www");
  EXPECT_EQ(rules[0].destination.name, "www");
  EXPECT_EQ(rules[0].destination_port->name, "www");
  EXPECT_EQ(rules[1].exclude_source->name, "www");
  EXPECT_EQ(rules[1].exclude_destination->name, "www");
  EXPECT_EQ(rules[2].source.name, "www");
  EXPECT_EQ(rules[2].source_port->name, "www");
  EXPECT_EQ(rules[3].source.name, "web");
  EXPECT_EQ(rulesReferencingAlias(rules, "web"), Strings{});
}

TEST(AliasLineLists, TrimmedWithoutCommentsOrBlankLines) {
  test::TempRoot root;
  root.write("/l.txt", "# header\n 10.0.0.0/8 \n\n\t#indented comment\r\n192.168.0.0/16\r\nnot-checked");
  Strings lines;
  ASSERT_FALSE(readLineList(root.path("/l.txt"), lines));
  EXPECT_EQ(lines, (Strings{"10.0.0.0/8", "192.168.0.0/16", "not-checked"}));
  EXPECT_TRUE(readLineList(root.path("/none.txt"), lines));
}

TEST(AliasSeed, BuiltinsFromTheFirstListThatExistsAndNothingTwice) {
  test::TempRoot root;
  root.write(kConfig, R"({"firewall": {"version": 2, "aliases": [
    {"id": "alias_mine", "name": "virusprot", "type": "network", "entries": ["10.9.0.0/16"]}]},
    "other": 1})");
  root.write("/usr/share/zyt/aliases/bogons.txt", "0.0.0.0/8\n");
  root.write("/var/lib/zyt/aliases/bogons.txt", "# refreshed\n10.0.0.0/8\n100.64.0.0/10\n");
  root.write("/usr/share/zyt/aliases/bogonsv6.txt", "::/8\n");
  ASSERT_FALSE(seedBuiltinAliases());

  const json::Value doc = test::parseJson(root.read(kConfig));
  const json::Value want = test::parseJson(R"json([
    {"id": "alias_mine", "name": "virusprot", "type": "network", "entries": ["10.9.0.0/16"]},
    {"id": "alias_builtin_bogons", "name": "bogons", "type": "network",
     "description": "IPv4 bogon networks (RFC-reserved, refreshed weekly)",
     "entries": ["10.0.0.0/8", "100.64.0.0/10"], "builtin": true},
    {"id": "alias_builtin_bogonsv6", "name": "bogonsv6", "type": "network",
     "description": "IPv6 bogon networks (RFC-reserved, refreshed weekly)",
     "entries": ["::/8"], "builtin": true},
    {"id": "alias_builtin_sshlockout", "name": "sshlockout", "type": "host",
     "description": "IPs locked out for repeated SSH auth failures (auto-populated)",
     "entries": [], "builtin": true}])json");
  EXPECT_EQ(doc["firewall"]["aliases"], want);
  EXPECT_EQ(doc["other"], 1);

  const std::string before = root.read(kConfig);
  ASSERT_FALSE(seedBuiltinAliases());
  EXPECT_EQ(root.read(kConfig), before);
}

TEST(AliasSeed, AFileThatCannotBeDecodedIsNotReplaced) {
  test::TempRoot root;
  const std::string broken = R"({"firewall": {"aliases": "not a list"}})";
  root.write(kConfig, broken);
  EXPECT_TRUE(seedBuiltinAliases());
  EXPECT_EQ(root.read(kConfig), broken);
}

}  // namespace
}  // namespace zyt::objects
