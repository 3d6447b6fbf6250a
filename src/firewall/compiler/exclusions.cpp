#include "firewall/compiler/exclusions.h"

#include <fmt/core.h>

#include "firewall/compiler/alias_sets.h"
#include "platform/text.h"

namespace zyt::firewall {

using firewall::Endpoint;
using firewall::FirewallRuleV2;

std::vector<RuleExclusion> ruleExclusions(const FirewallRuleV2& rule) {
  std::vector<RuleExclusion> out;
  if (rule.exclude_source) {
    out.push_back({&*rule.exclude_source, "saddr", "exclusion source", "zyt-exclude-src"});
  }
  if (rule.exclude_destination) {
    out.push_back(
        {&*rule.exclude_destination, "daddr", "exclusion destination", "zyt-exclude-dst"});
  }
  return out;
}

std::string exclusionGuardComment(const RuleExclusion& ex, const FirewallRuleV2& rule) {
  if (rule.id.empty()) return ex.comment;
  return firewall::sanitizeComment(ex.comment + " " + rule.id);
}

GuardSide exclusionGuardSide(std::string_view comment) {
  const std::vector<std::string> words = text::fields(comment);
  GuardSide g;
  if (words.empty()) return g;
  if (words[0] == "zyt-exclude-src") {
    g.side = "source";
  } else if (words[0] == "zyt-exclude-dst") {
    g.side = "destination";
  } else {
    return g;
  }
  if (words.size() > 1) g.ruleId = words[1];
  g.isGuard = true;
  return g;
}

bool endpointNarrows(const Endpoint& ep) { return !ep.kind.empty() && ep.kind != "any"; }

bool exclusionIsNoOp(const RuleExclusion& ex, const firewall::AliasMap& aliases) {
  return ex.ep->kind == "alias" && aliases.count(ex.ep->name) &&
         firewall::aliasIsLegitimatelyEmpty(ex.ep->name);
}

FamilyCoverage exclusionFamilyCoverage(const RuleExclusion& ex,
                                       const std::vector<std::string>& families,
                                       const firewall::AliasMap& aliases,
                                       const firewall::IfaceResolver& resolver,
                                       const firewall::RenderAliases* known) {
  FamilyCoverage c;
  for (const auto& fam : families) {
    const firewall::EndpointExpr e =
        firewall::renderEndpoint(*ex.ep, ex.key, fam, false, aliases, resolver, known);
    (e.ok() && !e.value.empty() ? c.covered : c.missing).push_back(fam);
  }
  return c;
}

std::string exclusionFamLabel(const std::vector<std::string>& families) {
  std::vector<std::string> labels;
  for (const auto& f : families) labels.push_back(f == "ip6" ? "IPv6" : "IPv4");
  return text::join(labels, "/");
}

ExclusionRefusal ruleExclusionRefusal(const FirewallRuleV2& rule,
                                      const std::vector<std::string>& families,
                                      const firewall::AliasMap& aliases,
                                      const firewall::IfaceResolver& resolver,
                                      const firewall::RenderAliases* known) {
  if (families.empty()) return {};
  for (const RuleExclusion& ex : ruleExclusions(rule)) {
    if (!endpointNarrows(*ex.ep) || exclusionIsNoOp(ex, aliases)) continue;
    if (!exclusionFamilyCoverage(ex, families, aliases, resolver, known).covered.empty()) continue;
    return {ex.label, exclusionRefusalReason(ex, families, aliases, resolver)};
  }
  return {};
}

std::string exclusionRefusalReason(const RuleExclusion& ex,
                                   const std::vector<std::string>& families,
                                   const firewall::AliasMap& aliases,
                                   const firewall::IfaceResolver& /*resolver*/) {
  const std::string& l = ex.label;
  const Endpoint& e = *ex.ep;
  const std::string f = exclusionFamLabel(families);
  if (e.kind == "mac") {
    if (ex.key == "saddr") {
      return fmt::format(
          "{} MAC {} is not a 6-byte link-layer address, so it has no `ether saddr` form", l,
          text::quote(e.value));
    }
    return fmt::format(
        "{} is a MAC address, but a link-layer address can only be excluded on the SOURCE side",
        l);
  }
  if (e.kind == "host" || e.kind == "network") {
    return fmt::format("{} {} is not an {} address, and this rule only renders {}", l,
                       text::quote(e.value), f, f);
  }
  if (e.kind == "alias") {
    if (aliases.count(e.name)) {
      return fmt::format(
          "{} alias {} currently resolves to no {} addresses (an FQDN that has not resolved yet, "
          "a GeoIP country with no data file, or a URL table whose fetch failed)",
          l, text::quote(e.name), f);
    }
    return fmt::format("{} references alias {}, which does not exist", l, text::quote(e.name));
  }
  if (e.kind == "iface_address") {
    return fmt::format("{} interface {} currently has no {} address", l, text::quote(e.iface), f);
  }
  if (e.kind == "iface_network") {
    return fmt::format("{} interface {} currently has no {} network", l, text::quote(e.iface), f);
  }
  if (e.kind == "this_firewall") {
    return fmt::format("{} is the firewall itself, which currently has no {} address", l, f);
  }
  return fmt::format("{} (kind {}) has no {} expression", l, text::quote(e.kind), f);
}

}  // namespace zyt::firewall
