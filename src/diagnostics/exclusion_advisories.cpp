#include "diagnostics/exclusion_advisories.h"

#include <fmt/core.h>

#include <algorithm>

#include "firewall/compiler/render_rule.h"
#include "firewall/compiler/service_matches.h"
#include "platform/text.h"

namespace zyt::diagnostics {

using firewall::AliasMap;
using firewall::Endpoint;
using firewall::FirewallRuleV2;
using firewall::RuleRenderRefusal;

namespace {

RuleRenderRefusal advisory(const FirewallRuleV2& rule, std::string field, std::string reason,
                           std::string headline) {
  RuleRenderRefusal adv;
  adv.rule_id = rule.id;
  adv.description = rule.description;
  adv.field = std::move(field);
  adv.reason = std::move(reason);
  adv.state = "rendered";
  adv.headline = std::move(headline);
  adv.severity = "advisory";
  return adv;
}

}  // namespace

bool isDefaultRouteCIDR(std::string_view text) {
  const std::string_view t = text::trimSpace(text);
  return t == "0.0.0.0/0" || t == "::/0";
}

bool endpointCoversEverything(const Endpoint& ep, const AliasMap& aliases) {
  if (ep.kind == "host" || ep.kind == "network") return isDefaultRouteCIDR(ep.value);
  if (ep.kind != "alias") return false;
  const auto it = aliases.find(ep.name);
  if (it == aliases.end()) return false;
  return std::any_of(it->second.entries.begin(), it->second.entries.end(),
                     [](const std::string& e) { return isDefaultRouteCIDR(e); });
}

std::string exclusionSubject(const firewall::RuleExclusion& ex) {
  const Endpoint& e = *ex.ep;
  if (e.kind == "alias") return fmt::format("{} alias {}", ex.label, text::quote(e.name));
  if (e.kind == "iface_address") {
    return fmt::format("{}, the address of interface {},", ex.label, text::quote(e.iface));
  }
  if (e.kind == "iface_network") {
    return fmt::format("{}, the network of interface {},", ex.label, text::quote(e.iface));
  }
  if (e.kind == "this_firewall") return ex.label + " (the firewall's own addresses)";
  return ex.label;
}

std::optional<RuleRenderRefusal> exclusionCancelsRuleAdvisory(const FirewallRuleV2& rule,
                                                              const AliasMap& aliases) {
  const std::vector<firewall::RuleExclusion> exclusions = firewall::ruleExclusions(rule);
  // Whatever the rule is, an exclusion of everything spares every packet
  // from it, so this outranks the per-side comparison below.
  for (const firewall::RuleExclusion& ex : exclusions) {
    if (!endpointCoversEverything(*ex.ep, aliases)) continue;
    return advisory(
        rule, ex.label,
        fmt::format(
            "{} covers the whole address space. Each line of this rule tests the exclusion the "
            "other way, so no packet is left for the rule: it can never {} anything, and its "
            "counter stays at 0. Narrow the exclusion to the part you actually want carved out.",
            exclusionSubject(ex), firewall::ruleIsDeny(rule) ? "block" : "permit"),
        "exclusion spares every packet");
  }

  struct Side {
    const std::optional<Endpoint>& exclusion;
    const Endpoint& own;
    bool invert;
    std::string_view name;  // lower case: "source", "destination"
    std::string_view field;
  };
  const Side sides[] = {
      {rule.exclude_source, rule.source, rule.invert_source, "source", "exclusion source"},
      {rule.exclude_destination, rule.destination, rule.invert_destination, "destination",
       "exclusion destination"},
  };
  for (const Side& s : sides) {
    if (!s.exclusion || !firewall::endpointNarrows(*s.exclusion) ||
        !firewall::endpointNarrows(s.own) || s.invert) {
      continue;
    }
    if (*s.exclusion != s.own) continue;
    return advisory(
        rule, std::string(s.field),
        fmt::format(
            "The {} exclusion names the same endpoint as the rule's own {} ({}). Each line of "
            "the rule tests the exclusion the other way, so it spares every packet the rule "
            "could match, and the rule can never {} anything -- its counter stays at 0 for as "
            "long as it is written this way. Nothing is missing from the ruleset: this is what "
            "the exclusion as written means. Narrow the exclusion to the part you want carved "
            "out (a host inside the network, rather than the network itself), or widen the "
            "rule's {}.",
            s.name, s.name, firewall::endpointKindLabel(s.own),
            firewall::ruleIsDeny(rule) ? "block" : "permit", s.name),
        "exclusion cancels this rule");
  }
  return std::nullopt;
}

bool endpointRendersInFamily(const Endpoint& ep, std::string_view key, std::string_view family,
                             bool invert, const AliasMap& aliases,
                             const firewall::IfaceResolver& resolver) {
  const firewall::EndpointExpr e =
      firewall::renderEndpoint(ep, key, family, invert, aliases, resolver);
  return e.ok() && (!e.value.empty() || !firewall::endpointNarrows(ep));
}

bool ruleBodyRendersFamily(const FirewallRuleV2& rule, std::string_view family,
                           const firewall::FirewallConfigV2& cfg, const AliasMap& aliases,
                           const firewall::IfaceResolver& resolver) {
  if (!endpointRendersInFamily(rule.source, "saddr", family, rule.invert_source, aliases,
                               resolver) ||
      !endpointRendersInFamily(rule.destination, "daddr", family, rule.invert_destination,
                               aliases, resolver)) {
    return false;
  }
  const std::string protocol = firewall::effectiveServiceOverride(rule, cfg).protocol;
  if (protocol == "icmp" && family != "ip") return false;
  if (protocol == "icmpv6" && family != "ip6") return false;
  // User-group sets hold IPv4 addresses only.
  return family == "ip" || rule.user_groups.empty();
}

std::vector<std::string> ruleBodyFamilies(const FirewallRuleV2& rule,
                                          const std::vector<std::string>& families,
                                          const firewall::FirewallConfigV2& cfg,
                                          const AliasMap& aliases,
                                          const firewall::IfaceResolver& resolver) {
  std::vector<std::string> out;
  for (const std::string& fam : families) {
    if (ruleBodyRendersFamily(rule, fam, cfg, aliases, resolver)) out.push_back(fam);
  }
  return out;
}

bool exclusionFamilyGapIsReportable(const firewall::RuleExclusion& ex) {
  const std::string& k = ex.ep->kind;
  return k == "alias" || k == "iface_address" || k == "iface_network" || k == "this_firewall";
}

std::vector<std::string> intersectFamilies(const std::vector<std::string>& missing,
                                           const std::vector<std::string>& body) {
  std::vector<std::string> out;
  for (const std::string& fam : missing) {
    if (text::contains(body, fam)) out.push_back(fam);
  }
  return out;
}

std::string exclusionFamilyGapFix(const firewall::RuleExclusion& ex, std::string_view gapLabel) {
  const Endpoint& e = *ex.ep;
  if (e.kind == "alias") {
    return fmt::format(
        "give alias {} {} entries (a GeoIP country needs its <CC>.v6.txt file in "
        "/var/lib/zyt/geoip, an FQDN alias needs an AAAA record for its name, a URL table needs "
        "{} ranges in the fetched list)",
        text::quote(e.name), gapLabel, gapLabel);
  }
  if (e.kind == "iface_address" || e.kind == "iface_network") {
    return fmt::format("give interface {} an {} address", text::quote(e.iface), gapLabel);
  }
  return fmt::format("give the firewall an {} address", gapLabel);
}

std::optional<RuleRenderRefusal> exclusionFamilyGapAdvisory(
    const FirewallRuleV2& rule, const firewall::FirewallConfigV2& cfg, const AliasMap& aliases,
    const firewall::IfaceResolver& resolver) {
  const std::vector<std::string> families = firewall::renderFamilies(rule);
  if (families.size() < 2) return std::nullopt;
  const std::vector<std::string> body = ruleBodyFamilies(rule, families, cfg, aliases, resolver);
  if (body.empty()) return std::nullopt;

  for (const firewall::RuleExclusion& ex : firewall::ruleExclusions(rule)) {
    if (!firewall::endpointNarrows(*ex.ep) || firewall::exclusionIsNoOp(ex, aliases)) continue;
    if (!exclusionFamilyGapIsReportable(ex)) continue;
    const firewall::FamilyCoverage cov =
        firewall::exclusionFamilyCoverage(ex, families, aliases, resolver);
    if (cov.covered.empty()) continue;  // refused outright, not a gap
    const std::vector<std::string> unguarded = intersectFamilies(cov.missing, body);
    if (unguarded.empty()) continue;

    const std::string got = firewall::exclusionFamLabel(cov.covered);
    const std::string gap = firewall::exclusionFamLabel(unguarded);
    const bool coveredInBody = std::all_of(cov.covered.begin(), cov.covered.end(),
                                           [&](const std::string& f) { return text::contains(body, f); });
    const std::string hint =
        coveredInBody ? fmt::format(" Or set this rule's IP version to {}, so its scope matches "
                                    "what the exclusion can cover.",
                                    got)
                      : std::string();
    const std::string_view verb = firewall::ruleIsDeny(rule) ? "blocked" : "permitted";
    return advisory(
        rule, ex.label,
        fmt::format(
            "{} currently holds {} addresses only, so this rule's lines carve it out for {} "
            "and not for {}. This rule's IP version is \"both\", so an {} line of it IS "
            "rendered and loaded -- without the exclusion -- and {} traffic matching that "
            "exclusion is still {} by this rule. Nothing is missing from the ruleset and no "
            "packet behaves differently because of it: an {} exclusion of an empty set would "
            "spare nothing either. The fix is the DATA, not the rule: {}.{}",
            exclusionSubject(ex), got, got, gap, gap, gap, verb, gap,
            exclusionFamilyGapFix(ex, gap), hint),
        got + "-only exclusion");
  }
  return std::nullopt;
}

}  // namespace zyt::diagnostics
