#include "objects/zones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "model/config_store.h"
#include "platform/json.h"
#include "platform/log.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;
using Strings = std::vector<std::string>;

using test::kConfig;
constexpr const char* kConf = "/etc/zyt/interfaces.conf";

Zone zone(std::string name, std::optional<Strings> ifaces, bool builtin = false,
          std::string trust = "trusted") {
  Zone z;
  z.id = (builtin ? "zone_builtin_" : "zone_") + name;
  z.name = std::move(name);
  if (ifaces) z.interfaces = json::Slice<std::string>(*ifaces);
  z.trust = std::move(trust);
  z.builtin = builtin;
  return z;
}

FirewallRuleV2 rule(std::string id, Strings src, Strings dst) {
  FirewallRuleV2 r;
  r.id = std::move(id);
  r.source_zones = std::move(src);
  r.destination_zones = std::move(dst);
  return r;
}

class ZonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](std::string_view line) {
      logs.emplace_back(line.substr(20, line.size() - 21));  // no time prefix, no newline
    });
  }
  void TearDown() override { setLogSink(nullptr); }
  test::TempRoot root;
  Strings logs;
};

TEST_F(ZonesTest, ValidateZone) {
  const std::string nameMsg = "zone name must match ^[a-z][a-z0-9_]{0,30}$";
  const std::string trustMsg = "trust must be one of: trusted, untrusted, dmz, vpn";
  struct Case {
    std::string name, trust;
    Strings ifaces;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {"office", "trusted", {}, ""},
      {"a" + std::string(30, '9'), "vpn", {"eth0", "eth0.100", "br-lan", "wg0:1", "a@b+c_d"}, ""},
      {"a" + std::string(31, 'b'), "dmz", {}, nameMsg},
      {"Office", "trusted", {}, nameMsg},
      {"1office", "trusted", {}, nameMsg},
      {"", "trusted", {}, nameMsg},
      {"office\n", "trusted", {}, nameMsg},
      {"Bad", "nope", {"bad name"}, nameMsg},  // the name is checked first
      {"office", "Trusted", {}, trustMsg},
      {"office", "", {"bad name"}, trustMsg},  // then the trust
      {"office", "untrusted", {"eth0", "eth0\" } accept #"},
       "invalid interface name \"eth0\\\" } accept #\": use 1 to 15 letters, digits or _.-:@+"},
      {"office", "dmz", {""}, "invalid interface name \"\": use 1 to 15 letters, digits or _.-:@+"},
      {"office", "dmz", {"sixteen-chars-xx"},
       "invalid interface name \"sixteen-chars-xx\": use 1 to 15 letters, digits or _.-:@+"},
      {"office", "dmz", {"a\\b"},
       "invalid interface name \"a\\\\b\": use 1 to 15 letters, digits or _.-:@+"},
      {"office", "dmz", {".."},
       "invalid interface name \"..\": use 1 to 15 letters, digits or _.-:@+"},
  };
  for (const auto& c : cases) {
    Zone z = zone(c.name, c.ifaces, false, c.trust);
    const Error err = validateZone(z);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name << " " << c.trust;
  }
}

TEST_F(ZonesTest, RuleZoneNames) {
  const ZoneMap zones = zonesMap({zone("lan", Strings{"eth1"}), zone("wan", Strings{})});
  struct Case {
    Strings src, dst;
    std::string want;
  };
  const Case cases[] = {
      {{"lan"}, {"wan"}, ""},
      {{}, {}, ""},
      {{"lan", "nope"}, {"gone"}, "source zone \"nope\" does not exist"},
      {{"lan"}, {"wan", "gone"}, "destination zone \"gone\" does not exist"},
      {{"LAN"}, {}, "source zone \"LAN\" does not exist"},
      {{}, {"a\"b"}, "destination zone \"a\\\"b\" does not exist"},
  };
  for (const auto& c : cases) {
    const Error err = validateRuleZones(rule("r", c.src, c.dst), zones);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

TEST_F(ZonesTest, LookupsAndCopies) {
  json::Slice<Zone> list = {zone("lan", Strings{"eth1", "eth2"}), zone("wan", Strings{}),
                            zone("dmz", Strings{"eth2", "eth3"}), zone("opt", std::nullopt),
                            zone("lan", Strings{"eth1", "eth9"})};
  const ZoneMap m = zonesMap(list);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("lan").interfaces, (Strings{"eth1", "eth9"})) << "the later zone wins";

  // Copies: empty interface lists become null, and nothing is shared.
  json::Slice<Zone> copy = cloneZones(list);
  ASSERT_EQ(copy.size(), list.size());
  EXPECT_TRUE(copy[1].interfaces.isNil());
  EXPECT_FALSE(list[1].interfaces.isNil());
  copy[0].interfaces.push_back("eth7");
  EXPECT_EQ(list[0].interfaces.size(), 2u);
  EXPECT_EQ(json::marshal(copy[0].interfaces), R"(["eth1","eth2","eth7"])");

  const ZoneMap zm = zonesMap({zone("lan", Strings{"eth1", "eth2"}), zone("wan", Strings{}),
                               zone("dmz", Strings{"eth2", "eth3"}), zone("opt", std::nullopt)});
  EXPECT_EQ(resolveZonesToIfaces({"lan", "gone", "dmz", "lan"}, zm),
            (Strings{"eth1", "eth2", "eth3"}));
  EXPECT_EQ(resolveZonesToIfaces({"wan"}, zm), Strings{});

  struct ResolveCase {
    Strings names;
    std::optional<Strings> want;
  };
  const ResolveCase resolves[] = {
      {{}, std::nullopt},
      {{"lan", "wan"}, std::nullopt},  // wan has no interfaces
      {{"lan", "gone"}, std::nullopt},
      {{"opt"}, std::nullopt},
      {{"lan", "lan"}, Strings{"eth1", "eth2"}},
      {{"dmz", "lan"}, Strings{"eth2", "eth3", "eth1"}},
  };
  for (const auto& c : resolves) {
    EXPECT_EQ(zonesResolveToIfaces(c.names, zm), c.want) << ::testing::PrintToString(c.names);
  }

  EXPECT_EQ(zoneHasNoInterfaces({"gone", "lan", "opt", "wan"}, zm), "opt");
  EXPECT_EQ(zoneHasNoInterfaces({"wan", "opt"}, zm), "wan");
  EXPECT_EQ(zoneHasNoInterfaces({"gone", "lan"}, zm), std::nullopt);
}

TEST_F(ZonesTest, SameStringSet) {
  struct Case {
    Strings a, b;
    bool want;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"a", "b"}, {"b", "a"}, true},
      {{"a", "a", "b"}, {"a", "b", "a"}, true},
      {{"a", "a", "b"}, {"a", "b", "b"}, false},
      {{"a"}, {"a", "a"}, false},
      {{"a"}, {"A"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameStringSet(c.a, c.b), c.want) << ::testing::PrintToString(c.a) << " vs "
                                               << ::testing::PrintToString(c.b);
  }
}

TEST_F(ZonesTest, ReconcileFollowsTheRoles) {
  struct Case {
    const char* name;
    std::optional<Strings> stored;
    RoleMap roles;
    bool changed;
    std::string wantJSON;  // the lan zone's interfaces afterwards
    Strings logs;
  };
  const Case cases[] = {
      {"same names in another order stay as they are", Strings{"eth2", "eth1"},
       {{"eth1", "lan"}, {"eth2", "lan"}}, false, R"(["eth2","eth1"])", {}},
      {"an extra interface resets to the sorted role list", Strings{"eth9", "eth2", "eth1"},
       {{"eth2", "lan"}, {"eth1", "lan"}, {"eth0", "wan"}}, true, R"(["eth1","eth2"])",
       {"zone \"lan\": interfaces set to [eth1 eth2] from interface roles"}},
      {"no roles at all empty the zone", Strings{"eth1"}, {}, true, "[]",
       {"zone \"lan\": interfaces set to [] from interface roles"}},
      {"opt1 takes an interface out of every built-in zone", Strings{"eth1", "eth2"},
       {{"eth1", "opt1"}, {"eth2", "lan"}, {"eth3", "unassigned"}, {"eth4", ""}}, true,
       R"(["eth2"])", {"zone \"lan\": interfaces set to [eth2] from interface roles"}},
      {"an absent list with no role to fill stays absent", std::nullopt, {{"eth0", "wan"}}, false,
       "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    FirewallConfigV2 cfg;
    cfg.zones = {zone("lan", c.stored, true), zone("lan", Strings{"eth5"}),
                 zone("office", Strings{"eth7"})};
    EXPECT_EQ(reconcileBuiltinZoneInterfaces(cfg, c.roles), c.changed);
    EXPECT_EQ(json::marshal(cfg.zones[0].interfaces), c.wantJSON);
    EXPECT_EQ(cfg.zones[1].interfaces, Strings{"eth5"}) << "user zones are not reconciled";
    EXPECT_EQ(cfg.zones[2].interfaces, Strings{"eth7"});
    EXPECT_EQ(logs, c.logs);
  }
}

TEST_F(ZonesTest, FillOnlyEmptyBuiltinZones) {
  auto section = [] {
    FirewallConfigV2 cfg;
    cfg.zones = {zone("wan", Strings{"eth9"}, true), zone("lan", Strings{}, true),
                 zone("dmz", std::nullopt, true), zone("vpn", Strings{}, true),
                 zone("office", Strings{})};
    return cfg;
  };
  const RoleMap roles = {{"eth0", "wan"}, {"eth2", "lan"}, {"eth1", "lan"}, {"eth3", "dmz"},
                         {"office0", "office"}};

  FirewallConfigV2 cfg = section();
  const auto filled = fillEmptyBuiltinZonesQuiet(cfg, roles);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(*filled,
            (std::map<std::string, Strings>{{"dmz", {"eth3"}}, {"lan", {"eth1", "eth2"}}}));
  EXPECT_EQ(cfg.zones[0].interfaces, Strings{"eth9"}) << "a zone with interfaces is never touched";
  EXPECT_EQ(cfg.zones[1].interfaces, (Strings{"eth1", "eth2"}));
  EXPECT_EQ(cfg.zones[2].interfaces, Strings{"eth3"});
  EXPECT_TRUE(cfg.zones[3].interfaces.empty()) << "no vpn role";
  EXPECT_TRUE(cfg.zones[4].interfaces.empty()) << "not built in";
  EXPECT_TRUE(logs.empty());

  cfg = section();
  EXPECT_EQ(fillEmptyBuiltinZonesQuiet(cfg, {}), std::nullopt) << "no roles: no map";
  EXPECT_TRUE(cfg.zones[1].interfaces.empty());
  const auto none = fillEmptyBuiltinZonesQuiet(cfg, {{"eth0", "wan"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty()) << "roles but nothing to fill: an empty map";

  cfg = section();
  EXPECT_TRUE(fillEmptyBuiltinZones(cfg, roles));
  EXPECT_EQ(logs, (Strings{"zone \"dmz\" was empty at render; filled with [eth3] from interface "
                           "roles",
                           "zone \"lan\" was empty at render; filled with [eth1 eth2] from "
                           "interface roles"}));
  logs.clear();
  cfg = section();
  EXPECT_FALSE(fillEmptyBuiltinZones(cfg, {}));
  EXPECT_FALSE(fillEmptyBuiltinZones(cfg, {{"eth0", "wan"}}));
  EXPECT_TRUE(logs.empty());
}

TEST_F(ZonesTest, RuleListHelpers) {
  json::Slice<FirewallRuleV2> rules = {rule("r1", {"office", "lan", "office"}, {"office"}),
                                       rule("r2", {"lan"}, {"wan"}),
                                       rule("r3", {}, {"wan", "office"})};
  rules[2].enabled = false;
  EXPECT_EQ(rulesUsingZone(rules, "office"), (Strings{"r1", "r3"})) << "each rule once";
  EXPECT_EQ(rulesUsingZone(rules, "dmz"), Strings{});

  EXPECT_EQ(renameZoneInRules(rules, "office", "branch"), (Strings{"r1", "r3"}));
  EXPECT_EQ(rules[0].source_zones, (Strings{"branch", "lan", "branch"}));
  EXPECT_EQ(rules[0].destination_zones, Strings{"branch"});
  EXPECT_EQ(rules[1].source_zones, Strings{"lan"});
  EXPECT_EQ(rules[2].destination_zones, (Strings{"wan", "branch"}));
  EXPECT_TRUE(rulesUsingZone(rules, "office").empty());
}

// --- start-up seed ---------------------------------------------------------

struct FileStamp {
  std::string bytes;
  ino_t inode = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const test::TempRoot& root) {
  struct stat st {};
  EXPECT_EQ(::stat(root.path(kConfig).c_str(), &st), 0);
  return {root.read(kConfig), st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

TEST_F(ZonesTest, SeedAddsTheBuiltinZonesOnce) {
  root.write(kConf, "WAN_IF=eth0\nLAN_IFS=\"eth2 eth1\"\nVPN_IF_0=wg0\n");
  root.write(kConfig, R"({"interfaces":{"eth3":{"role":"dmz"}},"other":{"keep":1}})");
  ASSERT_FALSE(seedBuiltinZones());
  const FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.zones.size(), 4u);
  const std::string want[] = {
      R"({"id":"zone_builtin_lan","name":"lan","description":"Private trusted network",)"
      R"("interfaces":["eth1","eth2"],"trust":"trusted","builtin":true})",
      R"({"id":"zone_builtin_wan","name":"wan","description":"Untrusted external network",)"
      R"("interfaces":["eth0"],"trust":"untrusted","builtin":true})",
      R"({"id":"zone_builtin_dmz","name":"dmz","description":"Semi-trusted server segment",)"
      R"("interfaces":["eth3"],"trust":"dmz","builtin":true})",
      R"({"id":"zone_builtin_vpn","name":"vpn","description":"Remote VPN users",)"
      R"("interfaces":["wg0"],"trust":"vpn","builtin":true})",
  };
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(json::marshal(cfg.zones[i]), want[i]);
  EXPECT_NE(root.read(kConfig).find("\"keep\": 1"), std::string::npos) << "other keys survive";

  // A second start with the same roles writes nothing at all.
  const FileStamp before = stampOf(root);
  logs.clear();
  ASSERT_FALSE(seedBuiltinZones());
  EXPECT_EQ(stampOf(root), before);
  EXPECT_TRUE(logs.empty());

  // Changed roles: only the affected zone changes, and it is saved.
  root.write(kConf, "WAN_IF=eth0\nLAN_IFS=\"eth2 eth1\"\n");
  ASSERT_FALSE(seedBuiltinZones());
  EXPECT_EQ(logs, Strings{"zone \"vpn\": interfaces set to [] from interface roles"});
  const FirewallConfigV2 after = firewall::readFirewallConfigV2();
  EXPECT_EQ(json::marshal(after.zones[3].interfaces), "[]");
  EXPECT_EQ(after.zones[0].interfaces, (Strings{"eth1", "eth2"}));
}

TEST_F(ZonesTest, SeedEdgeCases) {
  // An empty role list is written as [], not null.
  root.write(kConfig, R"({"firewall":{"zones":[{"id":"zone_1","name":"lan","interfaces":["x"],)"
                      R"("trust":"dmz"}]}})");
  ASSERT_FALSE(seedBuiltinZones());
  FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.zones.size(), 4u);
  EXPECT_EQ(json::marshal(cfg.zones[0]),
            R"({"id":"zone_1","name":"lan","interfaces":["x"],"trust":"dmz"})")
      << "a user zone named lan keeps the built-in one out and is not reconciled";
  EXPECT_EQ(cfg.zones[1].name, "wan");
  EXPECT_EQ(cfg.zones[3].name, "vpn");
  EXPECT_EQ(json::marshal(cfg.zones[1].interfaces), "[]");

  // A section that cannot be decoded is refused, never replaced by defaults.
  const std::string broken = R"({"firewall":{"rules":"oops","zones":[]}})";
  root.write(kConfig, broken);
  const Error err = seedBuiltinZones();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("could not be read"), std::string::npos) << err.message();
  EXPECT_EQ(root.read(kConfig), broken);

  ::unlink(root.path(kConfig).c_str());
  EXPECT_TRUE(seedBuiltinZones()) << "no configuration file";
  EXPECT_FALSE(root.exists(kConfig));
}

}  // namespace
}  // namespace zyt::objects
