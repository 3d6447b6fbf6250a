#include "diagnostics/ingress_bounds.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "firewall/compiler/alias_sets.h"
#include "diagnostics/counter_notes.h"
#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/render_rule.h"
#include "platform/text.h"
#include "platform/netaddr.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallRuleV2;

namespace {

constexpr std::array<std::string_view, 10> kTunnelPrefixes = {
    "wg", "tun", "tap", "ppp", "gre", "ipsec", "vti", "sit", "tailscale", "zt"};

constexpr std::string_view kIngressFamilies[] = {"ip", "ip6"};

std::string endpointKey(const Endpoint& e, std::string_view fam) {
  std::string key;
  key.reserve(e.kind.size() + e.iface.size() + e.value.size() + e.name.size() + fam.size() + 4);
  for (const std::string_view part : {std::string_view(e.kind), std::string_view(e.iface),
                                      std::string_view(e.value), std::string_view(e.name)}) {
    key += part;
    key += '\0';
  }
  key += fam;
  return key;
}

std::vector<std::string> familyPart(const std::vector<std::string>& texts, std::string_view fam) {
  firewall::AddrFamilies split = firewall::splitAddrEntries(texts);
  return fam == "ip6" ? std::move(split.v6) : std::move(split.v4);
}

bool anyKind(const Endpoint& e) { return e.kind.empty() || e.kind == "any"; }

bool namesZoneWithoutInterfaces(const FirewallRuleV2& r, const objects::ZoneMap& zones) {
  return objects::zoneHasNoInterfaces(r.source_zones, zones) ||
         objects::zoneHasNoInterfaces(r.destination_zones, zones);
}

}  // namespace

bool isTunnelIface(std::string_view name) {
  return std::any_of(kTunnelPrefixes.begin(), kTunnelPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

ShadowBoundCtx::ShadowBoundCtx(const firewall::FirewallConfigV2& cfg_, objects::ZoneMap zMap_,
                               objects::AliasMap aMap_, const firewall::IfaceResolver& res_)
    : cfg(cfg_), zMap(std::move(zMap_)), aMap(std::move(aMap_)), res(res_) {}

const std::vector<std::string>& ShadowBoundCtx::ifaceNetworks(const std::string& name,
                                                              std::string_view fam) {
  std::string key = name + "|" + std::string(fam);
  auto it = ifCache_.find(key);
  if (it == ifCache_.end()) {
    it = ifCache_.emplace(std::move(key), res.IfaceNetworks(name, fam)).first;
  }
  return it->second;
}

const objects::Alias* ShadowBoundCtx::addressAlias(const std::string& name) const {
  const auto it = aMap.find(name);
  if (it == aMap.end()) return nullptr;
  const objects::Alias& alias = it->second;
  if ((alias.type != "host" && alias.type != "network") ||
      alias.entries.size() > kAliasBoundMaxEntries) {
    return nullptr;
  }
  return &alias;
}

ShadowBoundCtx::AddrTexts ShadowBoundCtx::endpointAddrs(const Endpoint& e, std::string_view fam) {
  auto bounded = [](std::vector<std::string> texts) {
    const int status = texts.empty() ? kAddrEmpty : kAddrBounded;
    return AddrTexts{std::move(texts), status};
  };
  const bool v6 = fam == "ip6";
  if (e.kind.empty() || e.kind == "any") return {{v6 ? "::/0" : "0.0.0.0/0"}, kAddrBounded};
  if (e.kind == "host" || e.kind == "network") return bounded(familyPart({e.value}, fam));
  if (e.kind == "alias") {
    const objects::Alias* alias = addressAlias(e.name);
    return alias == nullptr ? AddrTexts{} : bounded(familyPart(alias->entries, fam));
  }
  if (e.kind == "loopback") return {{v6 ? "::1/128" : "127.0.0.0/8"}, kAddrBounded};
  if (e.kind == "iface_address" && !e.iface.empty()) return bounded(res.IfaceAddrs(e.iface, fam));
  if (e.kind == "iface_network" && !e.iface.empty()) return bounded(ifaceNetworks(e.iface, fam));
  if (e.kind == "this_firewall") return bounded(res.ThisFirewallAddrs(fam));
  return {};
}

AddrSet ShadowBoundCtx::endpointRangesUncached(const Endpoint& e, std::string_view fam) {
  // The lists of addresses are read in place, without copies of their texts.
  if (e.kind == "host" || e.kind == "network") return familyRanges({&e.value, 1}, fam);
  if (e.kind == "alias") {
    const objects::Alias* alias = addressAlias(e.name);
    return alias == nullptr ? AddrSet{} : familyRanges(alias->entries, fam);
  }
  const AddrTexts texts = endpointAddrs(e, fam);
  if (texts.status != kAddrBounded) return {{}, texts.status};
  return rangesFromEntries(texts.texts, fam);
}

const AddrSet& ShadowBoundCtx::endpointRanges(const Endpoint& e, std::string_view fam) {
  std::string key = endpointKey(e, fam);
  if (const auto it = epCache_.find(key); it != epCache_.end()) return it->second;
  return epCache_.emplace(std::move(key), endpointRangesUncached(e, fam)).first->second;
}

const AddrSet* ShadowBoundCtx::ingressBound(const FirewallRuleV2& narrow, std::string_view chain,
                                            std::string_view fam) {
  if (chain == "output" || narrow.invert_interface || narrow.source_zones.empty()) return nullptr;
  std::string key = text::join(narrow.source_zones, std::string_view("\0", 1));
  key += "|";
  key += chain;
  key += "|";
  key += fam;
  auto it = ingCache_.find(key);
  if (it == ingCache_.end()) {
    it = ingCache_.emplace(std::move(key), ingressBoundUncached(narrow.source_zones, fam)).first;
  }
  return it->second.status == kAddrBounded ? &it->second : nullptr;
}

AddrSet ShadowBoundCtx::ingressBoundUncached(const std::vector<std::string>& srcZones,
                                             std::string_view fam) {
  std::vector<std::string> ifaces;
  for (const std::string& name : srcZones) {
    const auto it = zMap.find(name);
    if (it == zMap.end()) return {};
    const objects::Zone& zone = it->second;
    if ((zone.trust != "trusted" && zone.trust != "dmz") || zone.interfaces.empty()) return {};
    for (const std::string& iface : zone.interfaces) {
      if (isTunnelIface(iface)) return {};
      if (std::find(ifaces.begin(), ifaces.end(), iface) == ifaces.end()) ifaces.push_back(iface);
    }
  }
  std::vector<std::string> nets;
  for (const std::string& iface : ifaces) {
    const std::vector<std::string>& own = ifaceNetworks(iface, fam);
    // A point-to-point or host address says nothing about who is behind it.
    if (own.empty() || allHostPrefixes(own)) return {};
    nets.insert(nets.end(), own.begin(), own.end());
  }
  if (hasRoutedSubnetBehind(nets, ifaces)) return {};
  AddrSet bound = rangesFromEntries(nets, fam);
  if (bound.status != kAddrBounded) return {};
  return bound;
}

bool ShadowBoundCtx::hasRoutedSubnetBehind(const std::vector<std::string>& nets,
                                           const std::vector<std::string>& ifaces) const {
  for (const objects::StaticRoute& route : cfg.static_routes) {
    if (!route.enabled) continue;
    if (!route.interface.empty() &&
        std::find(ifaces.begin(), ifaces.end(), route.interface) != ifaces.end()) {
      return true;
    }
    const auto gw = net::parseIP(text::trimSpace(route.gateway));
    if (!gw) return true;
    for (const std::string& n : nets) {
      net::CIDR c;
      if (net::parseCIDR(n, c)) return true;
      if (c.net.contains(*gw)) return true;
    }
  }
  return false;
}

std::optional<LikelyShadowResult> likelyOrderShadow(ShadowBoundCtx& ctx, const ChainCopy& broad,
                                                    const ChainCopy& narrow) {
  if (!ruleBroaderOnNonAddressAxes(broad, narrow)) return std::nullopt;
  const FirewallRuleV2& b = *broad.rule;
  const FirewallRuleV2& n = *narrow.rule;
  if (namesZoneWithoutInterfaces(b, ctx.zMap) || namesZoneWithoutInterfaces(n, ctx.zMap)) {
    return std::nullopt;
  }
  LikelyShadowResult res;
  for (const std::string_view fam : kIngressFamilies) {
    if (!ruleRendersFamily(n, fam)) continue;
    const AddrSet& nSrc = ctx.endpointRanges(n.source, fam);
    const AddrSet& nDst = ctx.endpointRanges(n.destination, fam);
    if (nSrc.status == kAddrEmpty || nDst.status == kAddrEmpty) continue;
    res.rendered.emplace_back(fam);
    if (!ruleRendersFamily(b, fam)) continue;
    const AddrSet& bSrc = ctx.endpointRanges(b.source, fam);
    const AddrSet& bDst = ctx.endpointRanges(b.destination, fam);
    if (bSrc.status != kAddrBounded || bDst.status != kAddrBounded) continue;
    // A broad side of kind "any" holds every address of the family, so it
    // covers an inverted or unbounded narrow side too.
    const bool dstCovered =
        anyKind(b.destination) || (nDst.status == kAddrBounded && !n.invert_destination &&
                                   rangesCover(bDst.ranges, nDst.ranges));
    if (!dstCovered) continue;
    bool viaBound = false;
    bool covered = anyKind(b.source) || (nSrc.status == kAddrBounded && !n.invert_source &&
                                         rangesCover(bSrc.ranges, nSrc.ranges));
    if (!covered) {
      const AddrSet* bound = ctx.ingressBound(n, narrow.chain, fam);
      covered = viaBound = bound != nullptr && rangesCover(bSrc.ranges, bound->ranges);
    }
    if (!covered) continue;
    res.covered.emplace_back(fam);
    if (viaBound) res.usedIngressBound = true;
  }
  if (res.rendered.empty() || res.covered.empty()) return std::nullopt;
  return res;
}

bool pathShadowApplies(std::string_view chain, const FirewallRuleV2& later) {
  if (ruleIsIfaceScoped(later) || later.invert_interface) return false;
  return !(chain == "forward" && forwardDeadShadow(later).has_value());
}

RuleOrderShadow pathShadowRecord(std::string_view chain, const FirewallRuleV2& later,
                                 const FirewallRuleV2& by, const std::string& path) {
  RuleOrderShadow s;
  s.rule_id = later.id;
  s.chain = chain;
  s.by_rule_id = by.id;
  s.by_desc = by.description;
  s.reason = fmt::format(
      "An earlier rule ({}) matches everything this rule matches for traffic {}, and rules are "
      "first-match-wins, so on that path this rule never runs. It can still match traffic on "
      "other interfaces, which is why it is not marked unreachable. Move it above that rule, or "
      "scope one of them to a zone.",
      ruleLabel(by), path);
  s.severity = "path";
  s.path = path;
  return s;
}

std::optional<RuleOrderShadow> pathOrderShadow(ShadowBoundCtx& ctx,
                                               const std::vector<const ChainCopy*>& earlier,
                                               const ChainCopy& later) {
  if (!pathShadowApplies(later.chain, *later.rule)) return std::nullopt;
  for (const ChainCopy* e : earlier) {
    if (!e->rule->quick) continue;
    const std::vector<std::string> chains = firewall::chainsForRule(*e->rule);
    if (std::find(chains.begin(), chains.end(), later.chain) == chains.end()) continue;
    if (auto path = pathShadowOf(ctx, later.chain, *e->rule, *later.rule)) {
      return pathShadowRecord(later.chain, *later.rule, *e->rule, *path);
    }
  }
  return std::nullopt;
}

std::optional<std::string> pathShadowOf(ShadowBoundCtx& ctx, std::string_view chain,
                                        const FirewallRuleV2& b, const FirewallRuleV2& n) {
  if (!b.interfaces.empty()) return std::nullopt;
  if (!familyBroaderOrEqual(b, n) || !ruleBroaderOnNonIfaceAxes(b, n)) return std::nullopt;
  if (!endpointBroaderOrEqual(b.source, n.source, n.invert_source) ||
      !endpointBroaderOrEqual(b.destination, n.destination, n.invert_destination)) {
    return std::nullopt;
  }
  std::vector<std::string> src;
  std::vector<std::string> dst;
  for (const auto& [zones, out] :
       {std::pair{&b.source_zones, &src}, std::pair{&b.destination_zones, &dst}}) {
    if (zones->empty()) continue;
    auto ifaces = objects::zonesResolveToIfaces(*zones, ctx.zMap);
    if (!ifaces) return std::nullopt;
    *out = std::move(*ifaces);
  }
  const firewall::IfaceScope scope = firewall::chainEmittedIfaceScope(chain, src, dst, b);
  if (scope.ingress.empty() && scope.egress.empty()) return std::nullopt;
  // Input packets leave by no interface and output packets arrive by none:
  // a line that asks for one there matches nothing.
  if (chain == "input" && !scope.egress.empty()) return std::nullopt;
  if (chain == "output" && !scope.ingress.empty()) return std::nullopt;
  if (chain == "forward" && firewall::ifacesAreHairpin(scope.ingress, scope.egress)) {
    return std::nullopt;
  }
  return ifacePathLabel(scope.ingress, scope.egress);
}

std::string ifacePathLabel(const std::vector<std::string>& srcIfaces,
                           const std::vector<std::string>& dstIfaces) {
  const std::string s = text::join(srcIfaces, "/");
  const std::string d = text::join(dstIfaces, "/");
  if (!s.empty() && !d.empty()) return "arriving on " + s + " and leaving via " + d;
  if (!s.empty()) return "arriving on " + s;
  return "leaving via " + d;
}

}  // namespace zyt::diagnostics
