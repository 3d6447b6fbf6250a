#pragma once
// The inspection redirects: a pass rule that asks for web-filter, antivirus,
// TLS or DNS-filter inspection sends its web, TLS or DNS traffic to the local
// proxy or resolver. The redirect is the rule's own line in a NAT chain of
// the user table (so alias sets are at hand): every match of the rule, its
// exclusions tested the other way, then the redirect. It runs before the
// filter chains, where the redirected traffic no longer passes forward, so a
// rule whose redirect would reach traffic a block drops, or that tests a tag
// (set only in the filter chains), gets no redirect: a reported refusal.
// The chain keeps the filter's order: a quick forward rule before a
// redirect ends the chain for the packets it decides (a "return" copy), and
// a redirect behind a quick rule that cannot be copied there is refused. A
// rule with a gateway gets no redirect either: the proxy's connections
// would not leave by its gateway.
#include <string>
#include <vector>

#include "firewall/compiler/expressions.h"
#include "firewall/compiler/iface_resolver.h"
#include "firewall/compiler/render_report.h"
#include "firewall/compiler/render_rule.h"
#include "model/firewall_v2.h"
#include "objects/zones.h"

namespace zyt::firewall {

// The chain the redirects stand in, ahead of the NAT table's translations.
inline constexpr std::string_view kInspectRedirectChain = "inspect_redirect";

// Whether the rule asks for a redirect at all.
bool ruleAsksInspection(const FirewallRuleV2& rule);

// Why the enabled pass rule `rule` (an element of cfg.rules) gets no
// redirect; none when it may have one or asks for none. Field "inspection".
// `zones` is the zone map as rendered.
Refusal inspectionRefusal(const FirewallRuleV2& rule, const FirewallConfigV2& cfg,
                          const objects::ZoneMap& zones);

// The redirect lines of every rule that asks for them, without indentation.
// A refused rule is logged and noted in `ctx.report`; `ctx` otherwise gives
// the render's alias facts and zone map.
std::vector<std::string> renderInspectionRedirects(const FirewallConfigV2& cfg,
                                                   const AliasMap& aliases,
                                                   const IfaceResolver& resolver,
                                                   RuleRenderContext ctx = {});

}  // namespace zyt::firewall
