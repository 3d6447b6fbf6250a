#include "diagnostics/order_shadows.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "diagnostics/ingress_bounds.h"
#include "firewall/compiler/exclusions.h"
#include "firewall/compiler/expressions.h"
#include "firewall/compiler/render_rule.h"
#include "platform/text.h"
#include "platform/json_codec.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;
using firewall::IfaceScope;

namespace {

constexpr std::string_view kFamilies[] = {"ip", "ip6"};

bool emptyOrAny(std::string_view kind) { return kind.empty() || kind == "any"; }

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  return a.kind == b.kind && a.iface == b.iface && a.value == b.value && a.name == b.name;
}

bool inChains(const std::vector<std::string>& chains, std::string_view chain) {
  return std::find(chains.begin(), chains.end(), chain) != chains.end();
}

// Empty broad side, or a non-empty narrow side whose names all occur in it.
bool listBroaderOrEqual(const std::vector<std::string>& broad,
                        const std::vector<std::string>& narrow) {
  if (broad.empty()) return true;
  if (narrow.empty()) return false;
  return std::all_of(narrow.begin(), narrow.end(), [&](const std::string& n) {
    return std::find(broad.begin(), broad.end(), n) != broad.end();
  });
}

bool protoBroaderOrEqual(std::string_view broad, std::string_view narrow) {
  if (emptyOrAny(broad) || broad == narrow) return true;
  return broad == "tcp/udp" && (narrow == "tcp" || narrow == "udp");
}

RuleOrderShadow shadowRecord(const FirewallRuleV2& later, std::string_view chain,
                             const FirewallRuleV2& by, std::string reason,
                             std::string_view severity) {
  RuleOrderShadow s;
  s.rule_id = later.id;
  s.chain = chain;
  s.by_rule_id = by.id;
  s.by_desc = by.description;
  s.reason = std::move(reason);
  s.severity = severity;
  return s;
}

std::string unreachableReason(const FirewallRuleV2& by) {
  return fmt::format(
      "An earlier rule ({}) matches everything this rule matches, and rules are first-match-wins "
      "— so this rule can never run. Move it above that rule, or narrow the earlier one.",
      ruleLabel(by));
}

// The enabled rules by position; equal positions keep their stored order.
std::vector<const FirewallRuleV2*> scanOrder(const FirewallConfigV2& cfg) {
  std::vector<const FirewallRuleV2*> rules;
  for (const FirewallRuleV2& r : cfg.rules) {
    if (r.enabled) rules.push_back(&r);
  }
  std::stable_sort(
      rules.begin(), rules.end(),
      [](const FirewallRuleV2* a, const FirewallRuleV2* b) { return a->position < b->position; });
  return rules;
}

// Each rule's copy in each chain it is placed in (index: scan order).
struct ChainCopies {
  std::vector<std::vector<std::string>> chains;
  std::array<std::vector<std::optional<ChainCopy>>, 3> byChain;
};

ChainCopies copiesOf(const std::vector<const FirewallRuleV2*>& rules,
                     const objects::ZoneMap& zones) {
  ChainCopies out;
  out.chains.reserve(rules.size());
  for (auto& v : out.byChain) v.resize(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    out.chains.push_back(firewall::chainsForRule(*rules[i]));
    for (size_t c = 0; c < firewall::kBaseChains.size(); ++c) {
      if (inChains(out.chains[i], firewall::kBaseChains[c])) {
        out.byChain[c][i] = chainCopyOf(firewall::kBaseChains[c], zones, *rules[i]);
      }
    }
  }
  return out;
}

size_t chainIndex(std::string_view chain) {
  return chain == "input" ? 0 : chain == "forward" ? 1 : 2;
}

// ---- the indexed scan ----------------------------------------------------
//
// Every test compares the earlier rule with the later one through a handful
// of the earlier rule's fields: its family, protocol, zones, emitted
// interface lists and chains (its "shape") and its two endpoints. Earlier
// rules equal in all of them give every later rule the same answers, so only
// the first of each such class can be the one a walk in rule order finds.
// Classes are filed under their endpoint pair; a later rule asks the pairs
// whose endpoints can be broader than its own: "any" or its own endpoint for
// the proven and path tests, and for the likely test the endpoints whose
// ranges hold the first address of its own (found in an interval index).
// Each candidate is then decided by the test itself, so the index only
// narrows the walk and never changes its answer.

// Endpoints of kind "any" (or empty) match the same whatever else they hold.
std::string endpointId(const Endpoint& e) {
  if (emptyOrAny(e.kind)) return "*";
  return e.kind + '\0' + e.iface + '\0' + e.value + '\0' + e.name;
}

std::string shapeOf(const ChainCopy& c, const std::vector<std::string>& chains) {
  const FirewallRuleV2& r = *c.rule;
  std::string s = r.ip_version + '\x01' + r.protocol + '\x01' + text::join(r.source_zones, ",") +
                  '\x01' + text::join(r.destination_zones, ",") + '\x01' +
                  text::join(r.interfaces, ",") + '\x01' + text::join(c.scope.ingress, ",") + '\x01' +
                  text::join(c.scope.egress, ",") + '\x01' + text::join(chains, ",");
  return s;
}

// Intervals of endpoint address ranges; asks which endpoints hold a point.
class RangeIndex {
 public:
  void add(const std::vector<CIDRRange>& ranges, int id) {
    for (const CIDRRange& r : ranges) items_.push_back({r, id});
  }
  void build() {
    std::sort(items_.begin(), items_.end(),
              [](const Item& a, const Item& b) { return a.r.lo.less(b.r.lo); });
    size_ = 1;
    while (size_ < items_.size()) size_ *= 2;
    maxHi_.assign(2 * size_, Uint128{});
    for (size_t i = 0; i < items_.size(); ++i) maxHi_[size_ + i] = items_[i].r.hi;
    for (size_t i = size_ - 1; i >= 1; --i) {
      maxHi_[i] = maxHi_[2 * i].less(maxHi_[2 * i + 1]) ? maxHi_[2 * i + 1] : maxHi_[2 * i];
    }
  }
  void stab(const Uint128& p, std::vector<int>& out) const {
    if (items_.empty()) return;
    const size_t end = static_cast<size_t>(
        std::upper_bound(items_.begin(), items_.end(), p,
                         [](const Uint128& v, const Item& it) { return v.less(it.r.lo); }) -
        items_.begin());
    if (end > 0) visit(1, 0, size_, end, p, out);
  }

 private:
  struct Item {
    CIDRRange r;
    int id;
  };
  void visit(size_t node, size_t lo, size_t hi, size_t end, const Uint128& p,
             std::vector<int>& out) const {
    if (lo >= end || maxHi_[node].less(p)) return;
    if (hi - lo == 1) {
      out.push_back(items_[lo].id);
      return;
    }
    const size_t mid = (lo + hi) / 2;
    visit(2 * node, lo, mid, end, p, out);
    visit(2 * node + 1, mid, hi, end, p, out);
  }
  std::vector<Item> items_;
  std::vector<Uint128> maxHi_;
  size_t size_ = 1;
};

struct ChainIndexOfClasses {
  std::unordered_map<std::string, int> endpointIds;
  std::vector<const Endpoint*> endpoints;
  // source id, destination id → first rule of each class, in scan order
  std::unordered_map<uint64_t, std::vector<size_t>> classes;
  std::array<RangeIndex, 2> srcRanges, dstRanges;  // per family

  static uint64_t pair(int s, int d) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(s)) << 32) | static_cast<uint32_t>(d);
  }
  int idOf(const Endpoint& e) const {
    const auto it = endpointIds.find(endpointId(e));
    return it == endpointIds.end() ? -1 : it->second;
  }
  // Appends the classes filed under each pair whose first rule comes
  // before `before`.
  void collect(const std::vector<int>& srcs, const std::vector<int>& dsts, size_t before,
               std::vector<size_t>& out) const {
    for (int s : srcs) {
      for (int d : dsts) {
        if (s < 0 || d < 0) continue;
        const auto it = classes.find(pair(s, d));
        if (it == classes.end()) continue;
        for (size_t i : it->second) {
          if (i >= before) break;
          out.push_back(i);
        }
      }
    }
  }
};

// Can be the earlier rule of some shadow in the chain at all.
bool mayShadow(const ChainCopy& c) {
  const FirewallRuleV2& r = *c.rule;
  return r.quick && !c.matchesNothing && !hasUnmodelledMatchers(r) &&
         !firewall::portSpecIsSpecific(r.source_port) &&
         !firewall::portSpecIsSpecific(r.destination_port) && r.service.empty() &&
         r.service_group.empty();
}

ChainIndexOfClasses buildIndex(ShadowBoundCtx& ctx,
                               const std::vector<std::optional<ChainCopy>>& copies,
                               const ChainCopies& all) {
  ChainIndexOfClasses idx;
  std::unordered_map<std::string, bool> seen;
  std::vector<bool> srcUsed, dstUsed;
  auto intern = [&](const Endpoint& e) {
    auto [it, fresh] =
        idx.endpointIds.emplace(endpointId(e), static_cast<int>(idx.endpoints.size()));
    if (fresh) {
      idx.endpoints.push_back(&e);
      srcUsed.push_back(false);
      dstUsed.push_back(false);
    }
    return it->second;
  };
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!copies[i] || !mayShadow(*copies[i])) continue;
    const FirewallRuleV2& r = *copies[i]->rule;
    const int s = intern(r.source);
    const int d = intern(r.destination);
    srcUsed[static_cast<size_t>(s)] = true;
    dstUsed[static_cast<size_t>(d)] = true;
    std::string key = shapeOf(*copies[i], all.chains[i]);
    key += '\x02' + std::to_string(s) + '\x02' + std::to_string(d);
    if (seen.emplace(std::move(key), true).second)
      idx.classes[ChainIndexOfClasses::pair(s, d)].push_back(i);
  }
  for (size_t f = 0; f < 2; ++f) {
    for (size_t id = 0; id < idx.endpoints.size(); ++id) {
      const AddrSet& set = ctx.endpointRanges(*idx.endpoints[id], kFamilies[f]);
      if (set.status != kAddrBounded) continue;
      if (srcUsed[id]) idx.srcRanges[f].add(set.ranges, static_cast<int>(id));
      if (dstUsed[id]) idx.dstRanges[f].add(set.ranges, static_cast<int>(id));
    }
    idx.srcRanges[f].build();
    idx.dstRanges[f].build();
  }
  return idx;
}

// The earlier classes whose endpoints are "any" or the later rule's own.
std::vector<size_t> equalOrAnyCandidates(const ChainIndexOfClasses& idx, const FirewallRuleV2& l,
                                         size_t before) {
  std::vector<int> srcs = {idx.idOf(Endpoint{"any", "", "", ""})};
  std::vector<int> dsts = srcs;
  if (!l.invert_source && !emptyOrAny(l.source.kind)) srcs.push_back(idx.idOf(l.source));
  if (!l.invert_destination && !emptyOrAny(l.destination.kind))
    dsts.push_back(idx.idOf(l.destination));
  std::vector<size_t> out;
  idx.collect(srcs, dsts, before, out);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<size_t> likelyCandidates(ShadowBoundCtx& ctx, const ChainIndexOfClasses& idx,
                                     const ChainCopy& later, size_t before) {
  const FirewallRuleV2& l = *later.rule;
  const int any = idx.idOf(Endpoint{"any", "", "", ""});
  std::vector<size_t> out;
  std::vector<int> srcs, dsts;
  for (size_t f = 0; f < 2; ++f) {
    const std::string_view fam = kFamilies[f];
    if (!ruleRendersFamily(l, fam)) continue;
    const AddrSet& dst = ctx.endpointRanges(l.destination, fam);
    const AddrSet& src = ctx.endpointRanges(l.source, fam);
    if (dst.status == kAddrEmpty || src.status == kAddrEmpty) continue;
    srcs = {any};
    dsts = {any};
    if (dst.status == kAddrBounded && !l.invert_destination) {
      idx.dstRanges[f].stab(dst.ranges.front().lo, dsts);
    }
    if (src.status == kAddrBounded && !l.invert_source) {
      idx.srcRanges[f].stab(src.ranges.front().lo, srcs);
    }
    if (const AddrSet* bound = ctx.ingressBound(l, later.chain, fam)) {
      idx.srcRanges[f].stab(bound->ranges.front().lo, srcs);
    }
    std::sort(srcs.begin(), srcs.end());
    srcs.erase(std::unique(srcs.begin(), srcs.end()), srcs.end());
    std::sort(dsts.begin(), dsts.end());
    dsts.erase(std::unique(dsts.begin(), dsts.end()), dsts.end());
    idx.collect(srcs, dsts, before, out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// ---- labels and single-rule tests ------------------------------------------

std::string ruleLabel(const FirewallRuleV2& r) {
  const std::string_view desc = text::trimSpace(r.description);
  if (!desc.empty()) return "\"" + std::string(desc) + "\"";
  return "id " + r.id;
}

bool ruleMatchesFamily(const FirewallRuleV2& r, std::string_view family) {
  if (r.ip_version == "both") return family == "ip" || family == "ip6";
  if (r.ip_version == "ipv4") return family == "ip";
  if (r.ip_version == "ipv6") return family == "ip6";
  return false;
}

bool ruleRendersFamily(const FirewallRuleV2& r, std::string_view family) {
  if (!ruleMatchesFamily(r, family)) return false;
  // A service brings its own protocol.
  if (!r.service.empty() || !r.service_group.empty()) return true;
  if (r.protocol == "icmp") return family == "ip";
  if (r.protocol == "icmpv6") return family == "ip6";
  return true;
}

std::optional<std::string> implicitIfaceBinding(const FirewallRuleV2& r, bool source) {
  const Endpoint& e = source ? r.source : r.destination;
  const auto& zones = source ? r.source_zones : r.destination_zones;
  if (e.kind != "iface_network" || e.iface.empty() || !zones.empty() || !r.interfaces.empty()) {
    return std::nullopt;
  }
  return e.iface;
}

bool ruleIsIfaceScoped(const FirewallRuleV2& r) {
  return !r.source_zones.empty() || !r.destination_zones.empty() || !r.interfaces.empty() ||
         implicitIfaceBinding(r, true) || implicitIfaceBinding(r, false);
}

bool hasUnmodelledMatchers(const FirewallRuleV2& r) {
  return !r.schedule.empty() || !r.user_groups.empty() || !r.tcp_flags.empty() ||
         !r.icmp_types.empty() || !r.dscp.empty() || r.max_states > 0 ||
         r.exclude_source.has_value() || r.exclude_destination.has_value() || r.invert_source ||
         r.invert_destination || r.invert_interface || !r.match_tag.empty() ||
         !r.source_os.empty() || !r.state_match.empty() || r.max_src_conn > 0 ||
         r.max_src_conn_rate > 0 || r.max_established > 0 || r.state_type == "synproxy";
}

ChainCopy chainCopyOf(std::string_view chain, const objects::ZoneMap& zones,
                      const FirewallRuleV2& rule) {
  ChainCopy c;
  c.rule = &rule;
  c.chain = chain;
  const IfaceScope asked = firewall::ruleIfaceScope(chain, zones, rule);
  c.scope = firewall::chainEmittedIfaceScope(chain, asked.ingress, asked.egress, rule);
  c.namesEmptyZone = objects::zoneHasNoInterfaces(rule.source_zones, zones) ||
                     objects::zoneHasNoInterfaces(rule.destination_zones, zones);
  const bool hairpin = chain == "forward" && !rule.invert_interface &&
                       firewall::ifacesAreHairpin(asked.ingress, asked.egress);
  const bool absentIface =
      (chain == "input" && !c.scope.egress.empty()) ||
      (chain == "output" && !c.scope.ingress.empty() && !rule.invert_interface);
  // The compiler writes no line that narrows by nothing but lists it dropped.
  const bool zoneNarrows =
      !rule.source_zones.empty() || !rule.destination_zones.empty() || !rule.interfaces.empty();
  const bool noMatchLeft =
      zoneNarrows && c.scope.ingress.empty() && c.scope.egress.empty() &&
      !firewall::endpointNarrows(rule.source) && !firewall::endpointNarrows(rule.destination) &&
      emptyOrAny(rule.protocol) && !firewall::portSpecIsSpecific(rule.source_port) &&
      !firewall::portSpecIsSpecific(rule.destination_port) && rule.service.empty() &&
      rule.service_group.empty() && !hasUnmodelledMatchers(rule);
  c.matchesNothing = c.namesEmptyZone || hairpin || absentIface || noMatchLeft;
  return c;
}

bool familyBroaderOrEqual(const FirewallRuleV2& broad, const FirewallRuleV2& narrow) {
  const bool b4 = ruleRendersFamily(broad, "ip");
  const bool b6 = ruleRendersFamily(broad, "ip6");
  if (!b4 && !b6) return false;
  return (b4 || !ruleRendersFamily(narrow, "ip")) && (b6 || !ruleRendersFamily(narrow, "ip6"));
}

bool endpointBroaderOrEqual(const Endpoint& broad, const Endpoint& narrow, bool narrowInverted) {
  if (emptyOrAny(broad.kind)) return true;
  if (narrowInverted) return false;
  return sameEndpoint(broad, narrow);
}

bool ruleBroaderOnNonIfaceAxes(const FirewallRuleV2& broad, const FirewallRuleV2& narrow) {
  if (hasUnmodelledMatchers(broad)) return false;
  if (!protoBroaderOrEqual(broad.protocol, narrow.protocol)) return false;
  return !firewall::portSpecIsSpecific(broad.source_port) &&
         !firewall::portSpecIsSpecific(broad.destination_port) && broad.service.empty() &&
         broad.service_group.empty();
}

bool ruleIfaceAxesBroaderOrEqual(const ChainCopy& broad, const ChainCopy& narrow) {
  if (broad.matchesNothing) return false;
  const bool broadUnscoped = broad.scope.ingress.empty() && broad.scope.egress.empty();
  // Unknown interfaces on the narrow side, or a narrow ingress list that is
  // inverted: only a copy bound to no interface is sure to hold them.
  if (narrow.namesEmptyZone || narrow.rule->invert_interface) return broadUnscoped;
  return listBroaderOrEqual(broad.scope.ingress, narrow.scope.ingress) &&
         listBroaderOrEqual(broad.scope.egress, narrow.scope.egress);
}

bool ruleBroaderOnNonAddressAxes(const ChainCopy& broad, const ChainCopy& narrow) {
  return ruleIfaceAxesBroaderOrEqual(broad, narrow) &&
         ruleBroaderOnNonIfaceAxes(*broad.rule, *narrow.rule);
}

bool ruleBroaderOrEqual(const ChainCopy& broad, const ChainCopy& narrow) {
  const FirewallRuleV2& b = *broad.rule;
  const FirewallRuleV2& n = *narrow.rule;
  return familyBroaderOrEqual(b, n) && ruleBroaderOnNonAddressAxes(broad, narrow) &&
         endpointBroaderOrEqual(b.source, n.source, n.invert_source) &&
         endpointBroaderOrEqual(b.destination, n.destination, n.invert_destination);
}

std::string likelyShadowReason(const std::string& label, const LikelyShadowResult& res) {
  if (res.covered.size() == res.rendered.size()) {
    if (res.usedIngressBound) {
      return fmt::format(
          "An earlier rule ({}) already matches every address this rule can see on its own "
          "network, so it almost certainly never runs. Not proven: a source routed in from a "
          "subnet behind another router on that segment, or a spoofed one, would still reach "
          "this rule. Move it above that rule, or narrow the earlier one.",
          label);
    }
    return fmt::format(
        "An earlier rule ({}) already covers every address range this rule matches, so it "
        "almost certainly never runs. Move it above that rule, or narrow the earlier one.",
        label);
  }
  std::vector<std::string> taken;
  std::vector<std::string> left;
  for (const std::string& f : res.covered) taken.push_back(firewall::famLabel(f));
  for (const std::string& f : res.rendered) {
    if (std::find(res.covered.begin(), res.covered.end(), f) == res.covered.end()) {
      left.push_back(firewall::famLabel(f));
    }
  }
  return fmt::format(
      "An earlier rule ({}) already takes every {} packet this rule could match, so only {} "
      "traffic can still reach it. Move it above that rule, or narrow the earlier one.",
      label, text::join(taken, " and "), text::join(left, " and "));
}

// ---- the scans ---------------------------------------------------------------

std::vector<RuleOrderShadow> detectOrderShadowedRulesPairwise(
    const FirewallConfigV2& cfg, const firewall::IfaceResolver& ifaceState) {
  ShadowBoundCtx ctx(cfg, objects::zonesMap(cfg.zones), objects::aliasesMap(cfg.aliases),
                     ifaceState);
  const std::vector<const FirewallRuleV2*> rules = scanOrder(cfg);
  const ChainCopies copies = copiesOf(rules, ctx.zMap);
  std::vector<RuleOrderShadow> out;
  for (size_t l = 0; l < rules.size(); ++l) {
    for (const std::string& chain : copies.chains[l]) {
      const auto& inChain = copies.byChain[chainIndex(chain)];
      const ChainCopy& later = *inChain[l];
      std::optional<RuleOrderShadow> found;
      std::vector<const ChainCopy*> earlier;
      for (size_t e = 0; e < l; ++e) {
        if (inChain[e]) earlier.push_back(&*inChain[e]);
        if (!rules[e]->quick || !inChain[e]) continue;
        const ChainCopy& by = *inChain[e];
        if (ruleBroaderOrEqual(by, later)) {
          found = shadowRecord(*rules[l], chain, *rules[e], unreachableReason(*rules[e]),
                               "unreachable");
          break;
        }
        if (found) continue;
        if (auto res = likelyOrderShadow(ctx, by, later)) {
          found = shadowRecord(*rules[l], chain, *rules[e],
                               likelyShadowReason(ruleLabel(*rules[e]), *res), "likely");
        }
      }
      if (!found) found = pathOrderShadow(ctx, earlier, later);
      if (found) out.push_back(std::move(*found));
    }
  }
  return out;
}

std::vector<RuleOrderShadow> detectOrderShadowedRulesWith(
    const FirewallConfigV2& cfg, const firewall::IfaceResolver& ifaceState) {
  ShadowBoundCtx ctx(cfg, objects::zonesMap(cfg.zones), objects::aliasesMap(cfg.aliases),
                     ifaceState);
  const std::vector<const FirewallRuleV2*> rules = scanOrder(cfg);
  const ChainCopies copies = copiesOf(rules, ctx.zMap);
  std::array<ChainIndexOfClasses, 3> index;
  for (size_t c = 0; c < index.size(); ++c) index[c] = buildIndex(ctx, copies.byChain[c], copies);

  std::vector<RuleOrderShadow> out;
  for (size_t l = 0; l < rules.size(); ++l) {
    for (const std::string& chain : copies.chains[l]) {
      const size_t c = chainIndex(chain);
      const auto& inChain = copies.byChain[c];
      const ChainCopy& later = *inChain[l];
      const std::vector<size_t> plain = equalOrAnyCandidates(index[c], *rules[l], l);
      std::optional<RuleOrderShadow> found;
      for (size_t e : plain) {
        if (ruleBroaderOrEqual(*inChain[e], later)) {
          found = shadowRecord(*rules[l], chain, *rules[e], unreachableReason(*rules[e]),
                               "unreachable");
          break;
        }
      }
      if (!found) {
        for (size_t e : likelyCandidates(ctx, index[c], later, l)) {
          if (auto res = likelyOrderShadow(ctx, *inChain[e], later)) {
            found = shadowRecord(*rules[l], chain, *rules[e],
                                 likelyShadowReason(ruleLabel(*rules[e]), *res), "likely");
            break;
          }
        }
      }
      if (!found && pathShadowApplies(later)) {
        for (size_t e : plain) {
          if (auto path = pathShadowOf(ctx, *inChain[e], later)) {
            found = pathShadowRecord(later, *rules[e], *path);
            break;
          }
        }
      }
      if (found) out.push_back(std::move(*found));
    }
  }
  return out;
}

}  // namespace zyt::diagnostics

ZYT_JSON_INSTANTIATE(zyt::diagnostics::RuleOrderShadow);
