#pragma once
// One rule in one base chain → its nft lines: a line per address family,
// interface copy and time window that can be rendered faithfully, each
// testing the rule's exclusions the other way, so an exclusion spares its
// traffic from this rule alone; above them the guards, which only count what
// each exclusion spares. A rule that cannot be rendered faithfully
// yields no line, never a wider one; the reason is logged and noted in the
// render report. The analyses call renderFamilies and ruleIfaceVariants
// (chain_placement.h) to predict what this writes, so their results are a
// contract.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/compiler/expressions.h"
#include "firewall/compiler/gateway_facts.h"
#include "model/firewall_v2.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/object_records.h"
#include "objects/zones.h"
#include "firewall/compiler/render_report.h"

namespace zyt::firewall {

// What the rule renderer takes from the render it runs in: the alias facts
// resolved before the render and the report its refusals go to. Outside a
// render (tests, predictions) both may be null: aliases are then resolved
// afresh and refusals only logged.
struct RuleRenderContext {
  const RenderAliases* aliases = nullptr;
  RenderReport* report = nullptr;
  // Set for the copy a policy-routing chain holds (policy_routing.h): the
  // gateway mark the line sets, or 0 for a quick rule that only ends the
  // marking there. The copy keeps every match of the rule (policy_routing.h
  // routes no rule whose matches it cannot test there); it counts nothing
  // and logs no refusal of its own.
  std::optional<uint32_t> routeMark;
  // zonesMap of the configuration's zones, when the caller made it once for
  // many rules; null: made for each line.
  const objects::ZoneMap* zones = nullptr;
  // The gateway facts of the configuration (gateway_facts.h), when the
  // caller made them once for many rules; null: made for each rule.
  const GatewayFacts* gateways = nullptr;
  // Set for an inspection redirect (inspection_redirects.h): the line keeps
  // every match of the rule and ends with this redirect in place of the
  // rule's statements; it logs no refusal of its own.
  std::string_view redirect;
};

// The lines of `rule` in `chain`, without indentation: guards first, then the
// rule lines. Refusals are logged and noted in `ctx.report`.
std::vector<std::string> renderRuleV2(const FirewallRuleV2& rule, std::string_view chain,
                                      const FirewallConfigV2& cfg, const AliasMap& aliases,
                                      const IfaceResolver& resolver, RuleRenderContext ctx = {});

// Where renderRuleLines writes: each line's text is appended to the string
// open() returns, then close() ends the line. The script's sink writes
// straight into the script.
class RuleLineSink {
 public:
  virtual std::string& open() = 0;
  virtual void close() = 0;

 protected:
  ~RuleLineSink() = default;
};

// The lines renderRuleV2 returns, written into `sink`; returns their number.
size_t renderRuleLines(RuleLineSink& sink, const FirewallRuleV2& rule, std::string_view chain,
                       const FirewallConfigV2& cfg, const AliasMap& aliases,
                       const IfaceResolver& resolver, RuleRenderContext ctx = {});

// The family passes of the rule: [], ["ip"], ["ip6"] or ["ip", "ip6"]. A
// "both" rule that needs no split renders once, as "ip", without a pin.
std::vector<std::string> renderFamilies(const FirewallRuleV2& rule);

// A family-specific endpoint or exclusion, ICMP types, a DSCP test or
// rewrite (nft binds "ip dscp" to IPv4), or a source operating system (TTL
// in IPv4, hop limit in IPv6): the "both" rule is rendered per family.
bool ruleNeedsFamilySplit(const FirewallRuleV2& rule);

// Id → schedule; of two with one id the later wins.
std::map<std::string, objects::Schedule> schedulesMap(
    const std::vector<objects::Schedule>& schedules);

// ---- line parts ------------------------------------------------------------
// A part that is not one of the statements that set a mark, a priority, a
// timeout or a DSCP value.
bool nftPartIsMatch(std::string_view part);
// At least one part is a match.
bool hasMatchExpr(const std::vector<std::string>& parts);
// Some match begins with "ip ", "ip6 ", "icmp ", "icmpv6 " or "meta nfproto ".
bool hasFamilyBoundExpr(const std::vector<std::string>& parts);
// "meta nfproto ipv4" / "meta nfproto ipv6", or "" for an unsplit "both" rule.
std::string familyPinFor(const FirewallRuleV2& rule, std::string_view family);

// One interface on each side, and the same one.
bool ifacesAreHairpin(const std::vector<std::string>& ingress,
                      const std::vector<std::string>& egress);

// The initial TTL (IPv4) or hop limit (IPv6) range of a lower-cased
// operating-system name ("linux", "windows", "bsd"), or "".
std::string sourceOSTTLRange(std::string_view os);
// The NAT rule that translates destinations whose automatic pass `rule`
// is, or null: its lines test that the connection was translated.
const objects::NATRule* portForwardOf(const FirewallRuleV2& rule, const FirewallConfigV2& cfg);
// The refusal of a source operating system the line cannot test, or none.
Refusal sourceOSRefusal(const FirewallRuleV2& rule);

}  // namespace zyt::firewall
