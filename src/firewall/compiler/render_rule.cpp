#include "firewall/compiler/render_rule.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/exclusions.h"
#include "firewall/compiler/hook_table.h"
#include "firewall/value_lists.h"
#include "platform/netaddr.h"
#include "objects/nat_rules.h"
#include "objects/zones.h"
#include "firewall/compiler/render_report.h"
#include "firewall/compiler/rule_marks.h"
#include "firewall/compiler/service_matches.h"
#include "platform/text.h"
#include "platform/log.h"

namespace zyt::firewall {

namespace {

constexpr std::array<std::string_view, 6> kStatementPrefixes = {
    "meta mark set", "meta priority set", "ct mark set", "ct timeout set", "ip dscp set",
    "ip6 dscp set"};

constexpr std::array<std::string_view, 5> kFamilyBoundPrefixes = {"ip ", "ip6 ", "icmp ",
                                                                  "icmpv6 ", "meta nfproto "};

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Every endpoint kind that exists in one family only.
bool familySpecificKind(const Endpoint& ep) {
  return !ep.kind.empty() && ep.kind != "any" && ep.kind != "mac";
}

// The one way a refusal is recorded: its log line, and its note in the
// report when it names a field.
void record(const RuleRenderContext& ctx, const FirewallRuleV2& rule, const Refusal& r) {
  // The filter chain's line reports it; a copy's refusal is its caller's.
  if (ctx.routeMark || !ctx.redirect.empty()) return;
  if (!r.log.empty()) logf("{}", r.log);
  if (!r.field.empty() && ctx.report) ctx.report->note(rule.id, r.field, r.reason);
}

// A refusal of a value the line cannot hold, with the log line every such
// refusal gets; a silent one stays silent.
Refusal lineRefusal(const FirewallRuleV2& rule, std::string_view chain, std::string_view family,
                    Refusal r) {
  if (!r.reason.empty() && r.log.empty()) {
    r.log = fmt::format("rule {}: chain {} family {}: {} — rule NOT rendered", logText(rule.id),
                        chain, family, r.reason);
  }
  return r;
}

// The interface list of an iifname or oifname match, or the refusal of a name
// nft could not take inside quotes.
Built<std::string> ifaceSet(const std::vector<std::string>& names) {
  std::string joined;
  if (const Error err = quoteJoin(names, joined)) {
    return Built<std::string>::refused(
        {"interface scope",
         fmt::format("{}: only names of 1 to 15 letters, digits and \"_.-:@+\" can be written "
                     "into the ruleset, so the rule is not rendered rather than bound to other "
                     "interfaces.",
                     err.message()),
         {}});
  }
  return {"{ " + joined + " }", {}};
}

// An inverted endpoint that exists and holds addresses of the other family
// only: no address of `family` is the one excluded, so that family's line
// goes without the address match rather than not at all.
bool invertedExcludesNothingIn(const Endpoint& ep, std::string_view family,
                               const AliasMap& aliases, const RenderAliases* known) {
  const bool v4 = family == "ip";
  if (ep.kind == "host") {
    const auto ip = net::parseIP(ep.value);
    return ip && ip->is4() != v4;
  }
  if (ep.kind == "network") {
    net::CIDR c;
    return !net::parseCIDR(ep.value, c) && c.net.ip.is4() != v4;
  }
  if (ep.kind == "alias") {
    const auto it = aliases.find(ep.name);
    if (it == aliases.end() || !objects::isAddressAliasType(it->second.type)) return false;
    return !aliasHasFamily(it->second, family, known) &&
           aliasHasFamily(it->second, v4 ? "ip6" : "ip", known);
  }
  return false;
}

// One side's address match, possibly empty (no restriction), or the refusal.
Built<std::string> endpointPart(const RuleRenderContext& ctx, const FirewallRuleV2& rule,
                                std::string_view family, const Endpoint& ep, std::string_view key,
                                bool invert, bool narrows, std::string_view side,
                                const AliasMap& aliases, const IfaceResolver& resolver) {
  EndpointExpr e = renderEndpoint(ep, key, family, invert, aliases, resolver, ctx.aliases);
  if (!e.ok()) {
    const std::string fam = famLabel(family);
    return Built<std::string>::refused(
        {std::string(side),
         fmt::format("{} {} has no {} address, so this rule has no {} form to render.", side,
                     text::quote(endpointKindLabel(ep)), fam, fam),
         {}});
  }
  if (e.value.empty() && narrows) {
    return Built<std::string>::refused(
        {std::string(side),
         fmt::format("{} {} produces no address match, and an empty match would widen this "
                     "rule to ALL traffic instead of narrowing it, so the rule is not rendered "
                     "at all.",
                     side, text::quote(endpointKindLabel(ep))),
         fmt::format("rule {}: {} kind {} produced no match for family {} — rule NOT rendered "
                     "(an empty match matches ALL traffic, not none)",
                     logText(rule.id), side, text::quote(ep.kind), family)});
  }
  return e;
}

}  // namespace

// ---- families and copies -----------------------------------------------------

bool ruleNeedsFamilySplit(const FirewallRuleV2& rule) {
  return familySpecificKind(rule.source) || familySpecificKind(rule.destination) ||
         (rule.exclude_source && familySpecificKind(*rule.exclude_source)) ||
         (rule.exclude_destination && familySpecificKind(*rule.exclude_destination)) ||
         !rule.icmp_types.empty() || !rule.dscp.empty() || !rule.set_dscp.empty() ||
         !rule.source_os.empty();
}

std::vector<std::string> renderFamilies(const FirewallRuleV2& rule) {
  if (rule.ip_version == "ipv4") return {"ip"};
  if (rule.ip_version == "ipv6") return {"ip6"};
  if (rule.ip_version == "both") {
    if (ruleNeedsFamilySplit(rule)) return {"ip", "ip6"};
    return {"ip"};
  }
  return {};
}

std::map<std::string, objects::Schedule> schedulesMap(
    const std::vector<objects::Schedule>& schedules) {
  std::map<std::string, objects::Schedule> m;
  for (const objects::Schedule& s : schedules) m.insert_or_assign(s.id, s);
  return m;
}

// ---- line parts --------------------------------------------------------------

bool nftPartIsMatch(std::string_view part) {
  return std::none_of(kStatementPrefixes.begin(), kStatementPrefixes.end(),
                      [&](std::string_view p) { return startsWith(part, p); });
}

bool hasMatchExpr(const std::vector<std::string>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return nftPartIsMatch(p); });
}

bool hasFamilyBoundExpr(const std::vector<std::string>& parts) {
  for (const std::string& p : parts) {
    if (!nftPartIsMatch(p)) continue;
    for (const std::string_view prefix : kFamilyBoundPrefixes) {
      if (startsWith(p, prefix)) return true;
    }
  }
  return false;
}

std::string familyPinFor(const FirewallRuleV2& rule, std::string_view family) {
  if (rule.ip_version == "both" && !ruleNeedsFamilySplit(rule)) return "";
  return family == "ip6" ? "meta nfproto ipv6" : "meta nfproto ipv4";
}

bool ifacesAreHairpin(const std::vector<std::string>& ingress,
                      const std::vector<std::string>& egress) {
  return ingress.size() == 1 && egress.size() == 1 && ingress[0] == egress[0];
}

std::string sourceOSTTLRange(std::string_view os) {
  if (os == "linux") return "1-64";
  if (os == "windows") return "65-128";
  if (os == "bsd") return "129-255";
  return "";
}

const objects::NATRule* portForwardOf(const FirewallRuleV2& rule, const FirewallConfigV2& cfg) {
  if (rule.id.empty() || std::find(rule.categories.begin(), rule.categories.end(), "nat-auto") ==
                             rule.categories.end()) {
    return nullptr;
  }
  for (const objects::NATRule& n : cfg.nat) {
    if (n.auto_rule_id == rule.id && objects::natKindHasDNAT(n.kind)) return &n;
  }
  return nullptr;
}

Refusal sourceOSRefusal(const FirewallRuleV2& rule) {
  if (rule.source_os.empty() || !sourceOSTTLRange(text::toLower(rule.source_os)).empty()) {
    return {};
  }
  return {"source_os",
          fmt::format("source_os {} is not linux, windows or bsd, so the rule is not rendered "
                      "rather than matching every system.",
                      text::quote(rule.source_os)),
          {}};
}

// ---- one line ----------------------------------------------------------------

namespace {

// Where a line's matches end and which of them keep its exclusions out: the
// guard that counts what an exclusion spares is the same matches with that
// one tested the other way.
struct LineShape {
  size_t matches = 0;
  struct Exclusion {
    size_t part;           // index of the negated match
    std::string positive;  // the exclusion's own match
    std::string comment;   // exclusionGuardComment
  };
  std::vector<Exclusion> exclusions;
};

// The parts of renderSingleFamily's line, joined by blanks by the caller.
LineParts singleFamilyParts(const FirewallRuleV2& rule, std::string_view chain,
                            std::string_view family, const FirewallConfigV2& cfg,
                            const AliasMap& aliases, const IfaceResolver& resolver,
                            std::string_view timeExpr, const RuleRenderContext& ctx,
                            LineShape* shape = nullptr) {
  // Not rendered: the refusal says why (or nothing, where the rule simply
  // has no form here). A value the line cannot hold is also logged in the
  // common form.
  auto refused = [](Refusal r) { return LineParts::refused(std::move(r)); };
  auto refusedValue = [&](Refusal r) {
    return LineParts::refused(lineRefusal(rule, chain, family, std::move(r)));
  };

  // Every match is written as it means at this line's hook what it means in
  // the filter line (hook_table.h), or the line is refused.
  const Hook hook = hookOf(chain, ctx.routeMark.has_value(), !ctx.redirect.empty());
  std::vector<std::string> parts;
  std::optional<Refusal> unwritable;
  auto add = [&](MatchKind kind, std::string part) {
    Built<std::string> b = matchAtHook(kind, hook, std::move(part));
    if (!b.ok()) {
      if (!unwritable) unwritable = std::move(*b.refusal);
      return false;
    }
    parts.push_back(std::move(b.value));
    return true;
  };
  auto endpointKind = [](const std::string& part) {
    return part.starts_with("ether ") ? MatchKind::LinkAddress : MatchKind::Address;
  };

  // 1. Base pin of a single-family rule.
  if (!ruleNeedsFamilySplit(rule)) {
    if (rule.ip_version == "ipv4") add(MatchKind::Family, "meta nfproto ipv4");
    if (rule.ip_version == "ipv6") add(MatchKind::Family, "meta nfproto ipv6");
  }
  const size_t baseParts = parts.size();

  // 2. What the rule narrows by in this family.
  const bool sourceVoid =
      rule.invert_source && invertedExcludesNothingIn(rule.source, family, aliases, ctx.aliases);
  const bool destinationVoid =
      rule.invert_destination &&
      invertedExcludesNothingIn(rule.destination, family, aliases, ctx.aliases);
  const bool sourceNarrows = endpointNarrows(rule.source) && !sourceVoid;
  const bool destinationNarrows = endpointNarrows(rule.destination) && !destinationVoid;
  const bool zoneNarrows = !rule.source_zones.empty() || !rule.destination_zones.empty() ||
                           !rule.interfaces.empty();

  // 3. A zone without interfaces holds no traffic: nothing to render. Only
  // logged: the report shows its generic sentence for such a rule.
  objects::ZoneMap ownZones;
  if (!ctx.zones) ownZones = objects::zonesMap(cfg.zones);
  const objects::ZoneMap& zones = ctx.zones ? *ctx.zones : ownZones;
  for (const auto& [names, side] : {std::pair{&rule.source_zones, "source"},
                                    std::pair{&rule.destination_zones, "destination"}}) {
    for (const std::string& name : *names) {
      const auto it = zones.find(name);
      if (it == zones.end()) {
        // Without the zone the line would hold for every interface.
        const std::string reason = zoneMissingReason(name);
        return refused({fmt::format("{} zone {}", side, text::quote(name)), reason,
                        fmt::format("rule {}: chain {}: {} — rule NOT rendered", logText(rule.id),
                                    chain, reason)});
      }
      if (it->second.interfaces.empty()) {
        return refused({"", "", zoneEmptyRefusalLog(chain, side, name, rule)});
      }
    }
  }

  // 4-6. Interface scope.
  const IfaceScope scope = ruleIfaceScope(chain, zones, rule);
  if (!scope.conflict.empty()) {
    return refusedValue(
        {"interface scope", scope.conflict + ", so the rule is not rendered in this chain.", {}});
  }
  if (chain == "forward" && !rule.invert_interface &&
      ifacesAreHairpin(scope.ingress, scope.egress)) {
    const std::string& name = scope.ingress[0];
    const std::string q = text::quote(name);
    return refused(
        {"interface scope",
         fmt::format("this rule resolves to iifname {} together with oifname {}, so a packet "
                     "would have to arrive on {} and leave via {} to match it.",
                     q, q, name, name),
         fmt::format("rule {}: resolves to iifname {} together with oifname {} in the forward "
                     "chain — rule NOT rendered (a packet would have to arrive on {} and leave "
                     "via {} to match). Scope one side to a different zone or interface.",
                     logText(rule.id), q, q, logText(name), logText(name))});
  }
  const bool bothSides = ifaceScopePairs(chain, scope.ingress, scope.egress, rule);

  // 7-8. Interface matches; invert_interface inverts the side the interfaces
  // field speaks for, or the ingress side.
  const bool invertEgress = rule.invert_interface && scope.egressFromInterfaces;
  const bool invertIngress = rule.invert_interface && !scope.egressFromInterfaces;
  if (!scope.ingress.empty() && (chain != "output" || bothSides)) {
    const Built<std::string> set = ifaceSet(scope.ingress);
    if (!set.ok()) return refusedValue(*set.refusal);
    if (!add(MatchKind::Ingress, (invertIngress ? "iifname != " : "iifname ") + set.value)) {
      return refusedValue(std::move(*unwritable));
    }
  }
  if (!scope.egress.empty() && (chain != "input" || bothSides)) {
    const Built<std::string> set = ifaceSet(scope.egress);
    if (!set.ok()) return refusedValue(*set.refusal);
    if (!add(MatchKind::Egress, fmt::format("oifname {}{}", invertEgress ? "!= " : "", set.value))) {
      return refusedValue(std::move(*unwritable));
    }
  }

  // 9-11. Addresses and the user group.
  Built<std::string> src = sourceVoid ? Built<std::string>{}
                                       : endpointPart(ctx, rule, family, rule.source, "saddr",
                                                      rule.invert_source, sourceNarrows, "source",
                                                      aliases, resolver);
  if (!src.ok()) return refused(*src.refusal);
  if (!src.value.empty() && !add(endpointKind(src.value), std::move(src.value))) {
    return refusedValue(std::move(*unwritable));
  }
  if (!rule.user_groups.empty()) {
    // The group sets hold IPv4 addresses only: no IPv6 client is in a group.
    if (family != "ip") {
      return refused({"user_groups",
                      "the user-group address sets hold IPv4 addresses only, so the rule has no "
                      "IPv6 line rather than an IPv6 line without its user-group match.",
                      {}});
    }
    add(MatchKind::Address, "ip saddr @" + userGroupSetName(rule.user_groups[0]));
  }
  Built<std::string> dst =
      destinationVoid ? Built<std::string>{}
                      : endpointPart(ctx, rule, family, rule.destination, "daddr",
                                     rule.invert_destination, destinationNarrows, "destination",
                                     aliases, resolver);
  if (!dst.ok()) return refused(*dst.refusal);
  if (!dst.value.empty()) add(endpointKind(dst.value), std::move(dst.value));

  // An exclusion spares its traffic from this rule alone: the line tests it
  // the other way, in each family where it has addresses (elsewhere the
  // excluded endpoint has none to spare).
  std::vector<LineShape::Exclusion> exclusions;
  for (const RuleExclusion& ex : ruleExclusions(rule)) {
    if (!endpointNarrows(*ex.ep)) continue;
    const EndpointExpr pos =
        renderEndpoint(*ex.ep, ex.key, family, false, aliases, resolver, ctx.aliases);
    const EndpointExpr neg =
        renderEndpoint(*ex.ep, ex.key, family, true, aliases, resolver, ctx.aliases);
    if (!pos.ok() || pos.value.empty() || !neg.ok() || neg.value.empty()) continue;
    exclusions.push_back({parts.size(), pos.value, exclusionGuardComment(ex, rule)});
    if (!add(endpointKind(neg.value), neg.value)) return refusedValue(std::move(*unwritable));
  }

  // 12. Protocol, ports, flags and ICMP types.
  ProtoPortParts l4 = protoPortParts(rule, family, cfg, aliases);
  if (!l4.ok()) return refusedValue(*l4.refusal);
  for (std::string& p : l4.value) add(MatchKind::Protocol, std::move(p));

  // 13. Tag test.
  if (!rule.match_tag.empty()) {
    add(MatchKind::Tag,
        fmt::format("meta mark and 0x{:x} == 0x{:x}", kTagMarkMask, tagMark(rule.match_tag)));
  }

  // 14. Source operating system by its initial TTL, the hop limit in IPv6.
  if (!rule.source_os.empty()) {
    if (Refusal r = sourceOSRefusal(rule)) return refusedValue(std::move(r));
    add(MatchKind::SourceOS, (family == "ip" ? "ip ttl " : "ip6 hoplimit ") +
                                 sourceOSTTLRange(text::toLower(rule.source_os)));
  }

  // 15. Connection state; written unquoted, so only the names nft knows.
  if (!rule.state_match.empty()) {
    for (const std::string& st : rule.state_match) {
      if (!validCtStateEntry(st)) {
        return refusedValue({"state match",
                             fmt::format("connection state {} is not one of {}, so the rule is "
                                         "not rendered.",
                                         text::quote(st), describe(kCtStates, ", ")),
                             {}});
      }
    }
    add(MatchKind::State, "ct state { " + text::join(rule.state_match, ", ") + " }");
  }

  // 15b. The automatic pass of a forward passes what the forward translated,
  // never the host's other ports or its own address reached directly.
  if (const objects::NATRule* fwd = portForwardOf(rule, cfg)) {
    add(MatchKind::Translated, "ct status dnat");
    // A forward that keeps its ports passes those it forwards: a list of
    // them has no field of the rule to stand in (nor has a rule saved
    // before the pass kept its port).
    objects::NATRule checked = *fwd;
    const bool ownPorts = rule.destination_port || !rule.service.empty() ||
                          !rule.service_group.empty();
    if (!ownPorts && fwd->translated_port.empty() && !fwd->dest_port.empty() &&
        !objects::validateStoredNATRule(checked)) {
      if (rule.protocol != "tcp" && rule.protocol != "udp" && rule.protocol != "tcp/udp") {
        add(MatchKind::Protocol, "meta l4proto { tcp, udp }");
      }
      add(MatchKind::Protocol, "th dport { " + fwd->dest_port + " }");
    }
  }

  // 16. DSCP test.
  if (!rule.dscp.empty()) {
    if (!validDscpValue(rule.dscp)) {
      return refusedValue({"dscp",
                           fmt::format("DSCP value {} is not a DSCP name ({}) or a number from 0 "
                                       "to {}, so the rule is not rendered.",
                                       text::quote(rule.dscp), describe(kDscpNamesDescribed, ", "),
                                       kDscpMax),
                           {}});
    }
    add(MatchKind::Dscp, (family == "ip" ? "ip dscp " : "ip6 dscp ") + rule.dscp);
  }

  // 17-19. Connection count, rate and established count, in the verdict's
  // sense; nft would wrap a number it cannot hold instead of refusing it.
  if (const RuleNumberLimit* l = ruleNumberOutOfRange(rule)) {
    return refusedValue({std::string(l->field),
                    fmt::format("{} {} is more than nft can hold as a {} (at most {}), so the "
                                "rule is not rendered.",
                                l->field, rule.*l->member, l->what, l->max),
                    {}});
  }
  for (std::string& p : limitParts(rule)) add(MatchKind::Limit, std::move(p));

  // 20-22. The time window, a match like the others, then the statements.
  if (!timeExpr.empty()) add(MatchKind::Time, std::string(timeExpr));
  if (unwritable) return refusedValue(std::move(*unwritable));
  size_t matchEnd = parts.size();
  // A routing copy or a redirect writes none of the rule's own statements.
  const bool copy = ctx.routeMark || !ctx.redirect.empty();
  if (!copy) {
    for (std::string& p : statementsFirst(rule)) parts.push_back(std::move(p));
  }
  StatementParts second = statementsSecond(rule, family, cfg, ctx.gateways->gateways());
  if (!second.ok()) return refusedValue(*second.refusal);
  if (!copy) {
    for (std::string& p : second.value) parts.push_back(std::move(p));
  } else if (ctx.routeMark && *ctx.routeMark) {
    // The connection's later packets take the same route (policy_routing.h).
    parts.push_back(gatewayMarkStatement(*ctx.routeMark));
    parts.push_back(fmt::format("ct mark set ct mark and 0x{:x} or 0x{:x}", ~kRouteFollowCtBits,
                                *ctx.routeMark << kRouteFollowCtShift));
  }

  // 23. A rule that narrows must keep a match, or it would match everything.
  if ((sourceNarrows || destinationNarrows || zoneNarrows) &&
      !hasMatchExpr(std::vector<std::string>(parts.begin() + static_cast<long>(baseParts),
                                             parts.end()))) {
    return refused(
        {"match expressions",
         fmt::format("every narrowing this rule carries was dropped in the {} chain — a zone or "
                     "interface constraint that does not exist there, or a zone that no longer "
                     "exists — leaving a line that would match ALL traffic on that hook. The "
                     "rule is not rendered at all.",
                     chain),
         fmt::format("rule {}: chain {} family {} rendered NO match expressions although the "
                     "rule specifies a source, destination, zone or interface — rule NOT "
                     "rendered (it would match all traffic)",
                     logText(rule.id), chain, family)});
  }

  // 24. Family pin, unless a match already binds the family.
  const std::string pin = familyPinFor(rule, family);
  if (!pin.empty() && !hasFamilyBoundExpr(parts)) {
    parts.insert(parts.begin(), pin);
    ++matchEnd;
    for (LineShape::Exclusion& e : exclusions) ++e.part;
  }

  // 25. Log, counter, verdict or mark, queue.
  const std::string effectiveProtocol = effectiveServiceOverride(rule, cfg).protocol;
  StatementParts tail = statementsTail(rule, effectiveProtocol);
  if (!tail.ok()) return refusedValue(*tail.refusal);
  if (!copy) {
    for (std::string& p : tail.value) parts.push_back(std::move(p));
  } else if (!ctx.redirect.empty()) {
    parts.emplace_back(ctx.redirect);  // with its own comment
    if (shape) *shape = {matchEnd, std::move(exclusions)};
    return {std::move(parts), {}};
  } else if (rule.quick) {
    // The rule decides the packet in its filter chain: no later rule marks it.
    parts.emplace_back("return");
  }

  // 26. Comment.
  std::string text = rule.id;
  if (!rule.description.empty()) text += " " + rule.description;
  if (!text.empty()) parts.push_back("comment " + text::quote(sanitizeComment(text)));

  if (shape) *shape = {matchEnd, std::move(exclusions)};
  return {std::move(parts), {}};
}

class VectorSink final : public RuleLineSink {
 public:
  std::string& open() override { return lines.emplace_back(); }
  void close() override {}
  std::vector<std::string> lines;
};

}  // namespace

// ---- one rule in one chain ---------------------------------------------------

std::vector<std::string> renderRuleV2(const FirewallRuleV2& rule, std::string_view chain,
                                      const FirewallConfigV2& cfg, const AliasMap& aliases,
                                      const IfaceResolver& resolver, RuleRenderContext ctx) {
  VectorSink sink;
  renderRuleLines(sink, rule, chain, cfg, aliases, resolver, ctx);
  return std::move(sink.lines);
}

size_t renderRuleLines(RuleLineSink& sink, const FirewallRuleV2& rule, std::string_view chain,
                       const FirewallConfigV2& cfg, const AliasMap& aliases,
                       const IfaceResolver& resolver, RuleRenderContext ctx) {
  const std::vector<std::string> families = renderFamilies(rule);
  if (families.empty()) return 0;

  // A window that cannot be written makes the rule a refusal: rendering it
  // without its time limit would let it act around the clock.
  std::vector<std::string> timeExprs = {""};
  if (!rule.schedule.empty()) {
    const auto schedules = schedulesMap(cfg.schedules);
    const auto it = schedules.find(rule.schedule);
    if (it == schedules.end() || it->second.windows.empty()) {
      // So is a schedule that is gone, or has no window to keep the rule to.
      const std::string reason =
          it == schedules.end()
              ? fmt::format("the schedule {} does not exist, so the rule is not rendered rather "
                            "than rendered without its time limit.",
                            text::quote(rule.schedule))
              : fmt::format("schedule {} has no window, so the rule is not rendered rather than "
                            "rendered without its time limit.",
                            text::quote(it->second.name));
      record(ctx, rule,
             {"schedule", reason,
              fmt::format("rule {}: chain {}: {} — rule NOT rendered", logText(rule.id), chain,
                          reason)});
      return 0;
    }
    std::vector<std::string> collected;
    for (const objects::ScheduleWindow& w : it->second.windows) {
      std::vector<std::string> exprs;
      if (const Error err = renderWindowExprs(w, exprs)) {
        const std::string reason = fmt::format(
            "schedule {} has a window that cannot be written into the ruleset ({}), so the "
            "rule is not rendered rather than rendered without its time limit.",
            text::quote(it->second.name), err.message());
        record(ctx, rule,
               {"schedule", reason,
                fmt::format("rule {}: chain {}: {} — rule NOT rendered", logText(rule.id),
                            chain, reason)});
        return 0;
      }
      collected.insert(collected.end(), exprs.begin(), exprs.end());
    }
    if (!collected.empty()) timeExprs = std::move(collected);
  }

  // A caller without the configuration's gateway facts (a single rule's
  // lines) gets them made here; every line below reads them from ctx.
  std::optional<objects::ZoneMap> ownZones;
  std::optional<GatewayFacts> ownFacts;
  if (!ctx.gateways) {
    ctx.gateways = &ownFacts.emplace(
        cfg, ctx.zones ? *ctx.zones : ownZones.emplace(objects::zonesMap(cfg.zones)));
  }

  // The output hook sees the interface chosen before a gateway reroutes the
  // packet, so no line of the rule may test it then.
  {
    if (Refusal r = ctx.gateways->outputEgressRefusal(rule)) {
      r.log = fmt::format("rule {}: chain {}: {} — rule NOT rendered", logText(rule.id), chain,
                          r.reason);
      record(ctx, rule, r);
      return 0;
    }
  }

  // Most rules are their only copy: no need to copy them.
  std::vector<FirewallRuleV2> variants;
  std::vector<const FirewallRuleV2*> copies = {&rule};
  if (ruleHasIfaceVariants(rule, chain)) {
    variants = ruleIfaceVariants(rule, chain);
    copies = {&variants[0], &variants[1]};
  }

  if (const ExclusionRefusal r =
          ruleExclusionRefusal(rule, families, aliases, resolver, ctx.aliases)) {
    // Logged only: the refusal analysis derives the report's entry from the
    // same check.
    record(ctx, rule,
           {"", "",
            fmt::format("ERROR firewall: rule {} ({}) NOT rendered in chain {} — {}. The rule is "
                        "ABSENT from the ruleset until this is fixed; rendering it without its {} "
                        "would apply it to traffic the admin excluded.",
                        logText(rule.id), logText(rule.description), chain, r.reason, r.field)});
    return 0;
  }

  // The guards count what each exclusion spares, above the lines they
  // belong to; they decide nothing. A rule none of whose lines renders
  // keeps no guard either: it is absent, and reported so. So a rule with
  // guards holds its lines until all are known; any other writes them as
  // they come, straight into the script.
  const std::vector<RuleExclusion> exclusions = ruleExclusions(rule);
  const bool guarded = !ctx.routeMark && ctx.redirect.empty() &&
                       std::any_of(exclusions.begin(), exclusions.end(),
                                   [](const RuleExclusion& ex) { return endpointNarrows(*ex.ep); });
  std::vector<std::string> held;
  std::vector<std::string> guards;
  std::set<std::string> written;
  size_t lines = 0;
  for (const std::string& family : families) {
    for (const FirewallRuleV2* copyp : copies) {
      const FirewallRuleV2& copy = *copyp;
      for (const std::string& t : timeExprs) {
        LineShape shape;
        LineParts l =
            singleFamilyParts(copy, chain, family, cfg, aliases, resolver, t, ctx, &shape);
        if (!l.ok()) {
          record(ctx, copy, *l.refusal);
          continue;
        }
        ++lines;
        if (!guarded) {
          std::string& out = sink.open();
          for (size_t i = 0; i < l.value.size(); ++i) {
            if (i) out += ' ';
            out += l.value[i];
          }
          sink.close();
          continue;
        }
        for (const LineShape::Exclusion& ex : shape.exclusions) {
          std::vector<std::string> g(l.value.begin(),
                                     l.value.begin() + static_cast<long>(shape.matches));
          g[ex.part] = ex.positive;
          g.emplace_back("counter");
          g.push_back("comment " + text::quote(ex.comment));
          std::string guard = text::join(g, " ");
          if (written.insert(guard).second) guards.push_back(std::move(guard));
        }
        held.push_back(text::join(l.value, " "));
      }
    }
  }
  if (held.empty()) return lines;
  for (const std::vector<std::string>* group : {&guards, &held}) {
    for (const std::string& l : *group) {
      sink.open() += l;
      sink.close();
    }
  }
  return guards.size() + held.size();
}

}  // namespace zyt::firewall
