#include "diagnostics/order_shadows.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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
//
// The tests run on facts read once per rule and per copy, with names
// interned to numbers, so the walk over candidates neither copies nor
// compares text; the pairwise walk keeps the plain tests as the yardstick.

// Interns texts (or keys built from them) to dense ids.
class Interner {
 public:
  int id(const std::string& key) {
    return ids_.emplace(key, static_cast<int>(ids_.size())).first->second;
  }
  void reserve(size_t n) { ids_.reserve(n); }

 private:
  std::unordered_map<std::string, int> ids_;
};

constexpr int kAnyEndpoint = 0;  // kind "any" or empty
constexpr int kAnyProto = 0;     // "any" or empty

// Length first, so that no two lists of parts give the same key.
void appendPart(std::string& key, std::string_view part) {
  const auto n = static_cast<uint32_t>(part.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key += part;
}

// Endpoints of kind "any" (or empty) match the same whatever else they hold.
std::string endpointKey(const Endpoint& e) {
  if (emptyOrAny(e.kind)) return "*";
  std::string k;
  for (const std::string* part : {&e.kind, &e.iface, &e.value, &e.name}) appendPart(k, *part);
  return k;
}

// What the tests read of one rule.
struct RuleFacts {
  bool renders[2] = {false, false};  // ruleRendersFamily, "ip" and "ip6"
  bool quick = false;
  // Nothing but its protocol restricts it off the interface and address
  // axes: the broad side of ruleBroaderOnNonIfaceAxes.
  bool openOffAddresses = false;
  bool anyIfaceOfItsOwn = false;  // the interfaces field is empty
  bool invSrc = false, invDst = false, invIface = false;
  int proto = kAnyProto;
  bool tcpOrUdp = false;  // protocol "tcp" or "udp"
  int src = kAnyEndpoint, dst = kAnyEndpoint;
  int shape = 0;  // ip_version, protocol, zones, interfaces, chains
};

// What the tests read of one copy in one chain.
struct CopyFacts {
  std::vector<int> ingress, egress;  // interned, sorted, unique
  bool matchesNothing = false;
  bool namesEmptyZone = false;
  bool mayShadow = false;
};

struct ScanFacts {
  std::vector<RuleFacts> rules;                  // scan order
  std::array<std::vector<CopyFacts>, 3> copies;  // by chain, scan order
  ShadowBoundCtx* ctx = nullptr;
  std::vector<const Endpoint*> endpoints;  // the first of each id
  int tcpUdp = -1;                         // the id of "tcp/udp"

  // The endpoint's address set in the family, asked of the context once.
  const AddrSet& addrs(int endpoint, size_t fam) const {
    const AddrSet*& set = sets_[static_cast<size_t>(endpoint)][fam];
    if (set == nullptr) {
      set = &ctx->endpointRanges(*endpoints[static_cast<size_t>(endpoint)], kFamilies[fam]);
    }
    return *set;
  }
  void sized() { sets_.assign(endpoints.size(), {}); }

 private:
  mutable std::vector<std::array<const AddrSet*, 2>> sets_;
};

std::vector<int> internedList(Interner& names, const std::vector<std::string>& list) {
  std::vector<int> out;
  out.reserve(list.size());
  for (const std::string& n : list) out.push_back(names.id(n));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Can be the earlier rule of some shadow in the chain at all.
bool mayShadow(const ChainCopy& c) {
  const FirewallRuleV2& r = *c.rule;
  return r.quick && !c.matchesNothing && !hasUnmodelledMatchers(r) &&
         !firewall::portSpecIsSpecific(r.source_port) &&
         !firewall::portSpecIsSpecific(r.destination_port) && r.service.empty() &&
         r.service_group.empty();
}

ScanFacts factsOf(ShadowBoundCtx& ctx, const std::vector<const FirewallRuleV2*>& rules,
                  const ChainCopies& copies) {
  ScanFacts f;
  Interner endpoints, protos, names, shapes;
  f.ctx = &ctx;
  std::vector<const Endpoint*>& firstOf = f.endpoints;
  firstOf.reserve(2 * rules.size() + 1);
  endpoints.reserve(2 * rules.size() + 1);
  shapes.reserve(rules.size());
  endpoints.id("*");
  firstOf.push_back(nullptr);
  protos.id("");
  f.tcpUdp = protos.id("tcp/udp");
  auto endpointId = [&](const Endpoint& e) {
    const int id = endpoints.id(endpointKey(e));
    if (static_cast<size_t>(id) == firstOf.size()) firstOf.push_back(&e);
    if (id == kAnyEndpoint && firstOf[0] == nullptr) firstOf[0] = &e;
    return id;
  };
  f.rules.resize(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    const FirewallRuleV2& r = *rules[i];
    RuleFacts& rf = f.rules[i];
    rf.renders[0] = ruleRendersFamily(r, kFamilies[0]);
    rf.renders[1] = ruleRendersFamily(r, kFamilies[1]);
    rf.quick = r.quick;
    rf.openOffAddresses = !hasUnmodelledMatchers(r) &&
                          !firewall::portSpecIsSpecific(r.source_port) &&
                          !firewall::portSpecIsSpecific(r.destination_port) &&
                          r.service.empty() && r.service_group.empty();
    rf.anyIfaceOfItsOwn = r.interfaces.empty();
    rf.invSrc = r.invert_source;
    rf.invDst = r.invert_destination;
    rf.invIface = r.invert_interface;
    rf.proto = emptyOrAny(r.protocol) ? kAnyProto : protos.id(r.protocol);
    rf.tcpOrUdp = r.protocol == "tcp" || r.protocol == "udp";
    rf.src = endpointId(r.source);
    rf.dst = endpointId(r.destination);
    std::string shape;
    appendPart(shape, r.ip_version);
    appendPart(shape, r.protocol);
    for (const auto* list :
         {&r.source_zones, &r.destination_zones, &r.interfaces, &copies.chains[i]}) {
      const auto count = static_cast<uint32_t>(list->size());
      shape.append(reinterpret_cast<const char*>(&count), sizeof count);
      for (const std::string& n : *list) appendPart(shape, n);
    }
    rf.shape = shapes.id(shape);
  }
  for (size_t c = 0; c < copies.byChain.size(); ++c) {
    f.copies[c].resize(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      const auto& copy = copies.byChain[c][i];
      if (!copy) continue;
      CopyFacts& cf = f.copies[c][i];
      cf.ingress = internedList(names, copy->scope.ingress);
      cf.egress = internedList(names, copy->scope.egress);
      cf.matchesNothing = copy->matchesNothing;
      cf.namesEmptyZone = copy->namesEmptyZone;
      cf.mayShadow = mayShadow(*copy);
    }
  }
  f.sized();
  return f;
}

// The plain tests of ruleBroaderOrEqual, read off the facts.
bool listBroaderOrEqual(const std::vector<int>& broad, const std::vector<int>& narrow) {
  if (broad.empty()) return true;
  if (narrow.empty()) return false;
  return std::includes(broad.begin(), broad.end(), narrow.begin(), narrow.end());
}

bool familyBroader(const RuleFacts& b, const RuleFacts& n) {
  if (!b.renders[0] && !b.renders[1]) return false;
  return (b.renders[0] || !n.renders[0]) && (b.renders[1] || !n.renders[1]);
}

bool nonIfaceBroader(const ScanFacts& f, const RuleFacts& b, const RuleFacts& n) {
  if (!b.openOffAddresses) return false;
  return b.proto == kAnyProto || b.proto == n.proto || (b.proto == f.tcpUdp && n.tcpOrUdp);
}

bool ifaceBroader(const CopyFacts& bc, const CopyFacts& nc, const RuleFacts& n) {
  if (bc.matchesNothing) return false;
  if (nc.namesEmptyZone || n.invIface) return bc.ingress.empty() && bc.egress.empty();
  return listBroaderOrEqual(bc.ingress, nc.ingress) && listBroaderOrEqual(bc.egress, nc.egress);
}

bool endpointBroader(int broad, int narrow, bool narrowInverted) {
  if (broad == kAnyEndpoint) return true;
  return !narrowInverted && broad == narrow;
}

bool endpointsBroader(const RuleFacts& b, const RuleFacts& n) {
  return endpointBroader(b.src, n.src, n.invSrc) && endpointBroader(b.dst, n.dst, n.invDst);
}

bool provenBroader(const ScanFacts& f, size_t b, size_t n, size_t c) {
  const RuleFacts& br = f.rules[b];
  const RuleFacts& nr = f.rules[n];
  return familyBroader(br, nr) && ifaceBroader(f.copies[c][b], f.copies[c][n], nr) &&
         nonIfaceBroader(f, br, nr) && endpointsBroader(br, nr);
}

// likelyOrderShadow read off the facts; `bound` is the later copy's
// ingress bound per family.
std::optional<LikelyShadowResult> likelyBroader(const ScanFacts& f, size_t b, size_t n, size_t c,
                                                const std::array<const AddrSet*, 2>& bound) {
  const RuleFacts& br = f.rules[b];
  const RuleFacts& nr = f.rules[n];
  const CopyFacts& bc = f.copies[c][b];
  const CopyFacts& nc = f.copies[c][n];
  if (!ifaceBroader(bc, nc, nr) || !nonIfaceBroader(f, br, nr)) return std::nullopt;
  if (bc.namesEmptyZone || nc.namesEmptyZone) return std::nullopt;
  bool rendered[2] = {false, false};
  bool covered[2] = {false, false};
  bool usedBound = false;
  for (size_t fam = 0; fam < 2; ++fam) {
    if (!nr.renders[fam]) continue;
    const AddrSet& nSrc = f.addrs(nr.src, fam);
    const AddrSet& nDst = f.addrs(nr.dst, fam);
    if (nSrc.status == kAddrEmpty || nDst.status == kAddrEmpty) continue;
    rendered[fam] = true;
    if (!br.renders[fam]) continue;
    const AddrSet& bSrc = f.addrs(br.src, fam);
    const AddrSet& bDst = f.addrs(br.dst, fam);
    if (bSrc.status != kAddrBounded || bDst.status != kAddrBounded) continue;
    const bool dstCovered =
        br.dst == kAnyEndpoint || (nDst.status == kAddrBounded && !nr.invDst &&
                                   rangesCover(bDst.ranges, nDst.ranges));
    if (!dstCovered) continue;
    bool viaBound = false;
    bool srcCovered = br.src == kAnyEndpoint || (nSrc.status == kAddrBounded && !nr.invSrc &&
                                                 rangesCover(bSrc.ranges, nSrc.ranges));
    if (!srcCovered) {
      srcCovered = viaBound = bound[fam] != nullptr && rangesCover(bSrc.ranges, bound[fam]->ranges);
    }
    if (!srcCovered) continue;
    covered[fam] = true;
    if (viaBound) usedBound = true;
  }
  if (!covered[0] && !covered[1]) return std::nullopt;
  LikelyShadowResult res;
  for (size_t fam = 0; fam < 2; ++fam) {
    if (covered[fam]) res.covered.emplace_back(kFamilies[fam]);
    if (rendered[fam]) res.rendered.emplace_back(kFamilies[fam]);
  }
  res.usedIngressBound = usedBound;
  return res;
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
  // source id, destination id → first rule of each class, in scan order
  std::unordered_map<uint64_t, std::vector<size_t>> classes;
  std::array<RangeIndex, 2> srcRanges, dstRanges;  // per family

  static uint64_t pair(int s, int d) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(s)) << 32) | static_cast<uint32_t>(d);
  }
  // Appends the classes filed under each pair whose first rule comes
  // before `before`.
  void collect(const std::vector<int>& srcs, const std::vector<int>& dsts, size_t before,
               std::vector<size_t>& out) const {
    for (int s : srcs) {
      for (int d : dsts) {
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

ChainIndexOfClasses buildIndex(const ScanFacts& f, const ChainCopies& all, size_t c) {
  ChainIndexOfClasses idx;
  // Equal by the emitted lists in their written order, which the path
  // test's text follows; hashed by their interned sets.
  struct ClassKey {
    int shape;
    const std::vector<int>* ingress;
    const std::vector<int>* egress;
    const IfaceScope* scope;
    int s, d;
    bool operator==(const ClassKey& o) const {
      return shape == o.shape && s == o.s && d == o.d && scope->ingress == o.scope->ingress &&
             scope->egress == o.scope->egress;
    }
  };
  struct ClassHash {
    size_t operator()(const ClassKey& k) const {
      size_t h = std::hash<uint64_t>{}(ChainIndexOfClasses::pair(k.s, k.d)) ^
                 (static_cast<size_t>(k.shape) * 0x9e3779b97f4a7c15ULL);
      for (int i : *k.ingress) h = h * 31 + static_cast<size_t>(i);
      h = h * 131 + 7;
      for (int i : *k.egress) h = h * 31 + static_cast<size_t>(i);
      return h;
    }
  };
  std::unordered_set<ClassKey, ClassHash> seen;
  seen.reserve(f.copies[c].size());
  const size_t endpoints = f.endpoints.size();
  std::vector<bool> srcUsed(endpoints), dstUsed(endpoints);
  const std::vector<CopyFacts>& copies = f.copies[c];
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!copies[i].mayShadow) continue;
    const RuleFacts& r = f.rules[i];
    srcUsed[static_cast<size_t>(r.src)] = true;
    dstUsed[static_cast<size_t>(r.dst)] = true;
    const ClassKey key{r.shape, &copies[i].ingress, &copies[i].egress, &all.byChain[c][i]->scope,
                       r.src, r.dst};
    if (seen.insert(key).second)
      idx.classes[ChainIndexOfClasses::pair(r.src, r.dst)].push_back(i);
  }
  for (size_t fam = 0; fam < 2; ++fam) {
    for (size_t id = 0; id < endpoints; ++id) {
      if (!srcUsed[id] && !dstUsed[id]) continue;
      const AddrSet& set = f.addrs(static_cast<int>(id), fam);
      if (set.status != kAddrBounded) continue;
      if (srcUsed[id]) idx.srcRanges[fam].add(set.ranges, static_cast<int>(id));
      if (dstUsed[id]) idx.dstRanges[fam].add(set.ranges, static_cast<int>(id));
    }
    idx.srcRanges[fam].build();
    idx.dstRanges[fam].build();
  }
  return idx;
}

void sortUnique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The earlier classes whose endpoints are "any" or the later rule's own.
void equalOrAnyCandidates(const ChainIndexOfClasses& idx, const RuleFacts& l, size_t before,
                          std::vector<int>& srcs, std::vector<int>& dsts,
                          std::vector<size_t>& out) {
  srcs.assign(1, kAnyEndpoint);
  dsts.assign(1, kAnyEndpoint);
  if (!l.invSrc && l.src != kAnyEndpoint) srcs.push_back(l.src);
  if (!l.invDst && l.dst != kAnyEndpoint) dsts.push_back(l.dst);
  out.clear();
  idx.collect(srcs, dsts, before, out);
  std::sort(out.begin(), out.end());
}

void likelyCandidates(const ScanFacts& f, const ChainIndexOfClasses& idx, size_t l,
                      const std::array<const AddrSet*, 2>& bound, std::vector<int>& srcs,
                      std::vector<int>& dsts, std::vector<size_t>& out) {
  const RuleFacts& r = f.rules[l];
  out.clear();
  for (size_t fam = 0; fam < 2; ++fam) {
    if (!r.renders[fam]) continue;
    const AddrSet& dst = f.addrs(r.dst, fam);
    const AddrSet& src = f.addrs(r.src, fam);
    if (dst.status == kAddrEmpty || src.status == kAddrEmpty) continue;
    srcs.assign(1, kAnyEndpoint);
    dsts.assign(1, kAnyEndpoint);
    if (dst.status == kAddrBounded && !r.invDst) {
      idx.dstRanges[fam].stab(dst.ranges.front().lo, dsts);
    }
    if (src.status == kAddrBounded && !r.invSrc) {
      idx.srcRanges[fam].stab(src.ranges.front().lo, srcs);
    }
    if (bound[fam] != nullptr) idx.srcRanges[fam].stab(bound[fam]->ranges.front().lo, srcs);
    sortUnique(srcs);
    sortUnique(dsts);
    idx.collect(srcs, dsts, l, out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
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
  const ScanFacts facts = factsOf(ctx, rules, copies);
  std::array<ChainIndexOfClasses, 3> index;
  for (size_t c = 0; c < index.size(); ++c) index[c] = buildIndex(facts, copies, c);

  std::vector<RuleOrderShadow> out;
  std::vector<size_t> plain, likely;
  std::vector<int> srcs, dsts;
  for (size_t l = 0; l < rules.size(); ++l) {
    for (const std::string& chain : copies.chains[l]) {
      const size_t c = chainIndex(chain);
      const auto& inChain = copies.byChain[c];
      const ChainCopy& later = *inChain[l];
      equalOrAnyCandidates(index[c], facts.rules[l], l, srcs, dsts, plain);
      std::optional<RuleOrderShadow> found;
      for (size_t e : plain) {
        if (provenBroader(facts, e, l, c)) {
          found = shadowRecord(*rules[l], chain, *rules[e], unreachableReason(*rules[e]),
                               "unreachable");
          break;
        }
      }
      if (!found) {
        std::array<const AddrSet*, 2> bound{};
        for (size_t f = 0; f < 2; ++f) bound[f] = ctx.ingressBound(*rules[l], chain, kFamilies[f]);
        likelyCandidates(facts, index[c], l, bound, srcs, dsts, likely);
        for (size_t e : likely) {
          if (auto res = likelyBroader(facts, e, l, c, bound)) {
            found = shadowRecord(*rules[l], chain, *rules[e],
                                 likelyShadowReason(ruleLabel(*rules[e]), *res), "likely");
            break;
          }
        }
      }
      if (!found && pathShadowApplies(later)) {
        const RuleFacts& n = facts.rules[l];
        for (size_t e : plain) {
          const RuleFacts& b = facts.rules[e];
          // pathShadowOf asks these first; read off the facts they are cheap.
          if (!b.anyIfaceOfItsOwn || !familyBroader(b, n) || !nonIfaceBroader(facts, b, n) ||
              !endpointsBroader(b, n)) {
            continue;
          }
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
