// The compiler against its golden cases, tests/golden/compiler/<case>/:
// input.json holds {"config": the firewall section, "inputs": the render
// inputs}; expected.nft is the script and expected-report.json the report.
// Every expected script is also checked by the real nft.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "firewall/compiler/render_ruleset.h"
#include "platform/json.h"
#include "support/firewall_builders.h"
#include "support/golden.h"
#include "support/nft_check.h"
#include "support/netns.h"
#include "platform/netaddr.h"

namespace zyt::firewall {
namespace {

constexpr std::string_view kGenerator = "compiler";

using Strings = std::vector<std::string>;

// "inputs": {"roles": {iface: role}, "lan_ifaces": [...], "lan_nets": [cidr],
// "vpn_mss_clamp_lines": [...], "vpn_masquerade": "...",
// "alias_entries": {alias: [entries]} (absent: the entries as written),
// "iface_addrs" / "iface_networks": {iface: {family: [...]}},
// "this_firewall": {family: [...]}}.
RenderInputs inputsFrom(const nlohmann::json& j, const FirewallConfigV2& cfg,
                        test::FakeResolver& resolver) {
  RenderInputs in;
  in.resolver = &resolver;
  in.roles = j.value("roles", objects::RoleMap{});
  in.lan.ifaces = j.value("lan_ifaces", Strings{});
  for (const std::string& n : j.value("lan_nets", Strings{})) {
    net::CIDR c;
    EXPECT_FALSE(net::parseCIDR(n, c)) << n;
    in.lan.nets.push_back(c.net);
  }
  in.vpnMssClampLines = j.value("vpn_mss_clamp_lines", Strings{});
  in.vpnMasquerade = j.value("vpn_masquerade", std::string());
  in.aliasEntries = j.contains("alias_entries")
                        ? j.at("alias_entries").get<std::map<std::string, Strings>>()
                        : aliasEntriesAsWritten(cfg.aliases);
  const nlohmann::json none = nlohmann::json::object();
  auto member = [&](const char* key) -> const nlohmann::json& {
    return j.contains(key) ? j.at(key) : none;
  };
  for (const auto& [iface, fams] : member("iface_addrs").items()) {
    for (const auto& [fam, list] : fams.items()) resolver.addrs[iface][fam] = list;
  }
  for (const auto& [iface, fams] : member("iface_networks").items()) {
    for (const auto& [fam, list] : fams.items()) resolver.nets[iface][fam] = list;
  }
  for (const auto& [fam, list] : member("this_firewall").items()) resolver.firewall[fam] = list;
  return in;
}

std::string reportJson(const RefusalRecords& report) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, rec] : report) {
    j[id] = {{"field", rec.field}, {"reason", rec.reason}, {"chains", rec.chains}};
  }
  return j.dump(2) + "\n";
}

class CompilerGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(CompilerGolden, ScriptAndReport) {
  const std::string& name = GetParam();
  const nlohmann::json input =
      nlohmann::json::parse(test::readGolden(kGenerator, name, "input.json"));
  FirewallConfigV2 cfg;
  ASSERT_FALSE(json::unmarshal(input.at("config").dump(), cfg)) << name;
  test::FakeResolver resolver;
  const nlohmann::json noInputs = nlohmann::json::object();
  const RenderInputs in =
      inputsFrom(input.contains("inputs") ? input.at("inputs") : noInputs, cfg, resolver);
  const RenderResult r = compileRuleset(cfg, in);
  EXPECT_TRUE(test::matchesGolden(kGenerator, name, "expected.nft", r.script));
  EXPECT_TRUE(test::matchesGolden(kGenerator, name, "expected-report.json", reportJson(r.report)));

  std::string why;
  ASSERT_TRUE(test::enterPrivateNetns(&why)) << why;
  EXPECT_EQ(test::nftCheckRefusal(test::readGolden(kGenerator, name, "expected.nft")), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CompilerGolden,
                         ::testing::ValuesIn(test::goldenCases(kGenerator)),
                         test::goldenTestName);

}  // namespace
}  // namespace zyt::firewall
