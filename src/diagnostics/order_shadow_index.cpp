// The order-shadow scan through an index of the earlier rules; it gives the
// records of the pairwise walk (order_shadows.cpp) without comparing every
// pair.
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
// The tests run on facts read once per rule, and once per set of equal
// interface inputs for a copy, with names interned to numbers: the walk over
// candidates neither copies nor compares text, and nothing per rule copies a
// list of names. The pairwise walk keeps the plain tests as the yardstick.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diagnostics/ingress_bounds.h"
#include "diagnostics/order_shadows.h"
#include "firewall/compiler/chain_placement.h"

namespace zyt::diagnostics {

using firewall::Endpoint;
using firewall::FirewallConfigV2;
using firewall::FirewallRuleV2;

// Named, so that a unity build keeps these apart from the pairwise walk's.
namespace shadow_index {
namespace {

constexpr std::string_view kFamilies[] = {"ip", "ip6"};
constexpr size_t kChains = firewall::kBaseChains.size();

bool emptyOrAny(std::string_view kind) { return kind.empty() || kind == "any"; }

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// ---- ids -------------------------------------------------------------------

// Texts to dense ids, looked up without a copy.
class TextIds {
 public:
  int id(std::string_view text) {
    if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
    const int next = static_cast<int>(ids_.size());
    ids_.emplace(std::string(text), next);
    return next;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, int, Hash, std::equal_to<>> ids_;
};

template <size_t N>
using IntKey = std::array<int, N>;

struct IntKeyHash {
  template <size_t N>
  size_t operator()(const IntKey<N>& k) const noexcept {
    size_t h = N;
    for (const int v : k) h = mix(h, static_cast<size_t>(static_cast<unsigned>(v)));
    return h;
  }
};

// Keys of a few numbers to dense ids.
template <size_t N>
class KeyIds {
 public:
  // The key's id, and whether the key is new.
  std::pair<int, bool> id(const IntKey<N>& key) {
    const auto [it, fresh] = ids_.try_emplace(key, static_cast<int>(ids_.size()));
    return {it->second, fresh};
  }
  void reserve(size_t n) { ids_.reserve(n); }

 private:
  std::unordered_map<IntKey<N>, int, IntKeyHash> ids_;
};

// Lists of names to ids by their contents in written order; the empty list
// is 0. The lists are the configuration's own, which outlives the scan.
class ListIds {
 public:
  int id(const std::vector<std::string>& list) {
    if (list.empty()) return 0;
    return ids_.try_emplace(&list, static_cast<int>(ids_.size()) + 1).first->second;
  }

 private:
  struct Hash {
    size_t operator()(const std::vector<std::string>* l) const noexcept {
      size_t h = l->size();
      for (const std::string& s : *l) h = mix(h, std::hash<std::string_view>{}(s));
      return h;
    }
  };
  struct Equal {
    bool operator()(const std::vector<std::string>* a, const std::vector<std::string>* b) const {
      return *a == *b;
    }
  };
  std::unordered_map<const std::vector<std::string>*, int, Hash, Equal> ids_;
};

constexpr int kAnyEndpoint = 0;  // kind "any" or empty
constexpr int kAnyProto = 0;     // "any" or empty

// Endpoints to ids by their four fields; those of kind "any" (or empty)
// match the same whatever else they hold and are all kAnyEndpoint.
class EndpointIds {
 public:
  EndpointIds() { first_.push_back(nullptr); }
  int id(const Endpoint& e) {
    if (emptyOrAny(e.kind)) {
      if (first_[0] == nullptr) first_[0] = &e;
      return kAnyEndpoint;
    }
    const auto [it, fresh] = ids_.try_emplace(&e, static_cast<int>(first_.size()));
    if (fresh) first_.push_back(&e);
    return it->second;
  }
  // The first endpoint of each id (null for "any" when no rule has one).
  const std::vector<const Endpoint*>& firsts() const { return first_; }
  void reserve(size_t n) {
    ids_.reserve(n);
    first_.reserve(n + 1);
  }

 private:
  struct Hash {
    size_t operator()(const Endpoint* e) const noexcept {
      const std::hash<std::string_view> h;
      return mix(mix(mix(h(e->kind), h(e->iface)), h(e->value)), h(e->name));
    }
  };
  struct Equal {
    bool operator()(const Endpoint* a, const Endpoint* b) const {
      return a->kind == b->kind && a->iface == b->iface && a->value == b->value &&
             a->name == b->name;
    }
  };
  std::unordered_map<const Endpoint*, int, Hash, Equal> ids_;
  std::vector<const Endpoint*> first_;
};

// ---- facts -----------------------------------------------------------------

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
  int srcZones = 0;
  int shape = 0;  // ip_version, protocol, zones, interfaces, chains
  unsigned chains = 0;
};

// What copies with equal ifaceCopyOf inputs share in one chain.
struct CopyShape {
  std::vector<int> ingress, egress;  // as emitted; interned, sorted, unique
  bool namesEmptyZone = false;
  bool dropped = false;  // ifaceCopyOf's matchesNothing
};

// What the tests read of one copy in one chain.
struct CopyFacts {
  const CopyShape* shape = nullptr;  // null: the rule has no copy in the chain
  bool matchesNothing = false;
  bool mayShadow = false;
};

class ScanFacts {
 public:
  ScanFacts(ShadowBoundCtx& ctx, const std::vector<const FirewallRuleV2*>& rules);

  std::vector<RuleFacts> rules;                       // scan order
  std::array<std::vector<CopyFacts>, kChains> copies;  // by chain, scan order
  int tcpUdp = -1;                                     // the id of "tcp/udp"

  size_t endpointCount() const { return endpoints_.firsts().size(); }
  // The endpoint's address set in the family, computed on first use.
  const AddrSet& addrs(int endpoint, size_t fam) {
    std::optional<AddrSet>& set = sets_[static_cast<size_t>(endpoint)][fam];
    if (!set) {
      set = ctx_.endpointRangesUncached(*endpoints_.firsts()[static_cast<size_t>(endpoint)],
                                        kFamilies[fam]);
    }
    return *set;
  }
  // ShadowBoundCtx::ingressBound of rule `l` in chain `c`, asked once per
  // list of source zones.
  const AddrSet* ingressBound(size_t l, size_t c, size_t fam);

 private:
  ShadowBoundCtx& ctx_;
  const std::vector<const FirewallRuleV2*>& order_;
  EndpointIds endpoints_;
  std::vector<std::array<std::optional<AddrSet>, 2>> sets_;
  std::deque<CopyShape> shapes_;  // stable: copies point into it
  std::unordered_map<IntKey<3>, const AddrSet*, IntKeyHash> bounds_;
};

std::vector<int> internedList(TextIds& names, const std::vector<std::string>& list) {
  std::vector<int> out;
  out.reserve(list.size());
  for (const std::string& n : list) out.push_back(names.id(n));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The interface of an iface_network endpoint as ruleIfaceScope reads it, or -1.
int bindingId(TextIds& names, const Endpoint& e) {
  return e.kind == "iface_network" && !e.iface.empty() ? names.id(e.iface) : -1;
}

ScanFacts::ScanFacts(ShadowBoundCtx& ctx, const std::vector<const FirewallRuleV2*>& order)
    : ctx_(ctx), order_(order) {
  TextIds texts, names;
  ListIds lists;
  KeyIds<6> shapes;
  shapes.reserve(order.size());
  endpoints_.reserve(2 * order.size());
  texts.id("");
  tcpUdp = texts.id("tcp/udp");
  // Per chain: the inputs of ifaceCopyOf (see its header) to their shape.
  std::array<std::unordered_map<IntKey<8>, const CopyShape*, IntKeyHash>, kChains> copyShapes;
  rules.resize(order.size());
  for (auto& v : copies) v.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const FirewallRuleV2& r = *order[i];
    RuleFacts& rf = rules[i];
    rf.renders[0] = ruleRendersFamily(r, kFamilies[0]);
    rf.renders[1] = ruleRendersFamily(r, kFamilies[1]);
    rf.quick = r.quick;
    const bool unmodelled = hasUnmodelledMatchers(r);
    rf.openOffAddresses = !unmodelled && !firewall::portSpecIsSpecific(r.source_port) &&
                          !firewall::portSpecIsSpecific(r.destination_port) &&
                          r.service.empty() && r.service_group.empty();
    rf.anyIfaceOfItsOwn = r.interfaces.empty();
    rf.invSrc = r.invert_source;
    rf.invDst = r.invert_destination;
    rf.invIface = r.invert_interface;
    rf.proto = emptyOrAny(r.protocol) ? kAnyProto : texts.id(r.protocol);
    rf.tcpOrUdp = r.protocol == "tcp" || r.protocol == "udp";
    rf.src = endpoints_.id(r.source);
    rf.dst = endpoints_.id(r.destination);
    rf.chains = firewall::chainMaskForRule(r);
    rf.srcZones = lists.id(r.source_zones);
    const int dstZones = lists.id(r.destination_zones);
    const int ifaces = lists.id(r.interfaces);
    rf.shape = shapes
                   .id({texts.id(r.ip_version), texts.id(r.protocol), rf.srcZones, dstZones,
                        ifaces, static_cast<int>(rf.chains)})
                   .first;
    const IntKey<8> ifaceInputs = {rf.srcZones,           dstZones,
                                   ifaces,                texts.id(r.direction),
                                   r.invert_interface,    bindingId(names, r.source),
                                   bindingId(names, r.destination), static_cast<int>(rf.chains)};
    for (size_t c = 0; c < kChains; ++c) {
      if (!(rf.chains & (1u << c))) continue;
      const CopyShape*& shape = copyShapes[c][ifaceInputs];
      if (shape == nullptr) {
        const ChainCopy copy = ifaceCopyOf(firewall::kBaseChains[c], ctx.zMap, r);
        CopyShape& s = shapes_.emplace_back();
        s.ingress = internedList(names, copy.scope.ingress);
        s.egress = internedList(names, copy.scope.egress);
        s.namesEmptyZone = copy.namesEmptyZone;
        s.dropped = copy.matchesNothing;
        shape = &s;
      }
      CopyFacts& cf = copies[c][i];
      cf.shape = shape;
      cf.matchesNothing =
          shape->dropped ||
          narrowsByNothingLeft(shape->ingress.empty() && shape->egress.empty(), r);
      cf.mayShadow = r.quick && !cf.matchesNothing && rf.openOffAddresses;
    }
  }
  sets_.resize(endpoints_.firsts().size());
}

const AddrSet* ScanFacts::ingressBound(size_t l, size_t c, size_t fam) {
  const FirewallRuleV2& r = *order_[l];
  if (c == 2 || r.invert_interface || r.source_zones.empty()) return nullptr;
  const auto [it, fresh] = bounds_.try_emplace({rules[l].srcZones, static_cast<int>(c),
                                                static_cast<int>(fam)});
  if (fresh) it->second = ctx_.ingressBound(r, firewall::kBaseChains[c], kFamilies[fam]);
  return it->second;
}

// ---- the tests, read off the facts -----------------------------------------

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
  const CopyShape& b = *bc.shape;
  if (nc.shape->namesEmptyZone || n.invIface) return b.ingress.empty() && b.egress.empty();
  return listBroaderOrEqual(b.ingress, nc.shape->ingress) &&
         listBroaderOrEqual(b.egress, nc.shape->egress);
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
std::optional<LikelyShadowResult> likelyBroader(ScanFacts& f, size_t b, size_t n, size_t c,
                                                const std::array<const AddrSet*, 2>& bound) {
  const RuleFacts& br = f.rules[b];
  const RuleFacts& nr = f.rules[n];
  const CopyFacts& bc = f.copies[c][b];
  const CopyFacts& nc = f.copies[c][n];
  if (!ifaceBroader(bc, nc, nr) || !nonIfaceBroader(f, br, nr)) return std::nullopt;
  if (bc.shape->namesEmptyZone || nc.shape->namesEmptyZone) return std::nullopt;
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
    const bool dstCovered = br.dst == kAnyEndpoint || (nDst.status == kAddrBounded && !nr.invDst &&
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

// ---- the index ---------------------------------------------------------------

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

// Which endpoints' ranges hold the first address of an endpoint (or of an
// ingress bound), per family: one interval index over every endpoint that
// some class in some chain names, asked once per endpoint.
class FirstAddressHolders {
 public:
  FirstAddressHolders(ScanFacts& f, const std::vector<bool>& named) : f_(f) {
    for (size_t fam = 0; fam < 2; ++fam) {
      for (size_t id = kAnyEndpoint + 1; id < named.size(); ++id) {
        if (!named[id]) continue;
        const AddrSet& set = f.addrs(static_cast<int>(id), fam);
        if (set.status == kAddrBounded) ranges_[fam].add(set.ranges, static_cast<int>(id));
      }
      ranges_[fam].build();
      ofEndpoint_[fam].resize(named.size());
    }
  }
  // Sorted, without "any", which every later rule asks anyway.
  const std::vector<int>& ofEndpoint(int id, size_t fam) {
    std::optional<std::vector<int>>& held = ofEndpoint_[fam][static_cast<size_t>(id)];
    if (!held) held = holders(f_.addrs(id, fam), fam);
    return *held;
  }
  const std::vector<int>& ofBound(const AddrSet* bound, size_t fam) {
    const auto [it, fresh] = ofBound_[fam].try_emplace(bound);
    if (fresh) it->second = holders(*bound, fam);
    return it->second;
  }

 private:
  std::vector<int> holders(const AddrSet& set, size_t fam) const {
    std::vector<int> out;
    ranges_[fam].stab(set.ranges.front().lo, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  ScanFacts& f_;
  std::array<RangeIndex, 2> ranges_;
  std::array<std::vector<std::optional<std::vector<int>>>, 2> ofEndpoint_;
  std::array<std::unordered_map<const AddrSet*, std::vector<int>>, 2> ofBound_;
};

// Rules that open a class, in scan order.
using ClassList = std::span<const uint32_t>;

// The classes of one chain: source id, destination id → the first rule of
// each class filed under the pair, in scan order. Pairs are sorted by
// source, then destination, and each source's run is found by its id, so
// the pairs of one source are asked by one pass through its run.
class ChainIndex {
 public:
  // Called in scan order.
  void file(int s, int d, size_t rule) {
    filed_.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(d),
                      static_cast<uint32_t>(rule)});
  }
  void build(size_t endpoints) {
    // Stable: within a pair the classes stay in scan order.
    std::stable_sort(filed_.begin(), filed_.end(), [](const Filed& a, const Filed& b) {
      return a.src != b.src ? a.src < b.src : a.dst < b.dst;
    });
    runOf_.assign(endpoints + 1, 0);
    rules_.reserve(filed_.size());
    for (size_t i = 0; i < filed_.size(); ++i) {
      const Filed& f = filed_[i];
      if (i == 0 || f.src != filed_[i - 1].src || f.dst != filed_[i - 1].dst) {
        ++runOf_[f.src + 1];
        dsts_.push_back(f.dst);
        starts_.push_back(static_cast<uint32_t>(rules_.size()));
      }
      rules_.push_back(f.rule);
    }
    starts_.push_back(static_cast<uint32_t>(rules_.size()));
    for (size_t id = 0; id < endpoints; ++id) runOf_[id + 1] += runOf_[id];
    filed_ = {};
  }
  // Appends the non-empty lists filed under each pair of an id of `srcs`
  // and one of `dsts` (sorted).
  void appendFiled(const std::vector<int>& srcs, const std::vector<int>& dsts,
                   std::vector<ClassList>& out) const {
    for (const int s : srcs) {
      const uint32_t* at = dsts_.data() + runOf_[static_cast<size_t>(s)];
      const uint32_t* hi = dsts_.data() + runOf_[static_cast<size_t>(s) + 1];
      for (const int d : dsts) {
        if (at == hi) break;
        at = std::lower_bound(at, hi, static_cast<uint32_t>(d));
        if (at != hi && *at == static_cast<uint32_t>(d)) out.push_back(listAt(at));
      }
    }
  }

 private:
  struct Filed {
    uint32_t src, dst, rule;
  };
  ClassList listAt(const uint32_t* dst) const {
    const size_t k = static_cast<size_t>(dst - dsts_.data());
    return {rules_.data() + starts_[k], rules_.data() + starts_[k + 1]};
  }
  std::vector<Filed> filed_;
  std::vector<uint32_t> runOf_;   // by source id: where its pairs begin in dsts_
  std::vector<uint32_t> dsts_;    // each pair's destination, sorted within a source
  std::vector<uint32_t> starts_;  // by pair: where its classes begin in rules_
  std::vector<uint32_t> rules_;
};

// The classes of the chain; `named` gathers the endpoints they name.
ChainIndex buildIndex(const ScanFacts& f, size_t c, std::vector<bool>& named) {
  ChainIndex idx;
  KeyIds<4> seen;
  seen.reserve(f.copies[c].size());
  const std::vector<CopyFacts>& copies = f.copies[c];
  // Copies of one shape share one CopyShape, so its address is their key.
  std::unordered_map<const CopyShape*, int> shapeIds;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!copies[i].mayShadow) continue;
    const RuleFacts& r = f.rules[i];
    named[static_cast<size_t>(r.src)] = true;
    named[static_cast<size_t>(r.dst)] = true;
    const int shape =
        shapeIds.try_emplace(copies[i].shape, static_cast<int>(shapeIds.size())).first->second;
    if (seen.id({r.shape, shape, r.src, r.dst}).second) idx.file(r.src, r.dst, i);
  }
  idx.build(f.endpointCount());
  return idx;
}

void sortUnique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The first class, in scan order, of the union of sorted lists that comes
// before `before` and that `take` accepts: its index, or nothing. Each list
// is walked only up to the best answer so far, so a class in two lists or
// after the answer is rarely asked; the last class `take` accepts is the
// answer, so it may keep what it found for it.
template <typename Take>
std::optional<size_t> firstOfUnion(std::vector<ClassList>& lists, size_t before, Take take) {
  size_t best = before;
  for (const ClassList& list : lists) {
    for (const size_t e : list) {
      if (e >= best) break;
      if (take(e)) {
        best = e;
        break;
      }
    }
  }
  lists.clear();
  if (best == before) return std::nullopt;
  return best;
}

// Scratch of the walk, reused from one copy to the next.
struct Scratch {
  std::vector<ClassList> lists;
  std::vector<int> srcs, dsts;
};

// The earlier classes whose endpoints are "any" or the later rule's own, in
// scan order, until `take` accepts one.
template <typename Take>
std::optional<size_t> firstEqualOrAny(const ChainIndex& idx, const RuleFacts& l, size_t before,
                                      Scratch& scratch, Take take) {
  scratch.srcs.assign(1, kAnyEndpoint);
  scratch.dsts.assign(1, kAnyEndpoint);
  if (!l.invSrc && l.src != kAnyEndpoint) scratch.srcs.push_back(l.src);
  if (!l.invDst && l.dst != kAnyEndpoint) scratch.dsts.push_back(l.dst);
  scratch.lists.clear();
  idx.appendFiled(scratch.srcs, scratch.dsts, scratch.lists);
  return firstOfUnion(scratch.lists, before, take);
}

// The earlier classes whose endpoints' ranges hold the first address of the
// later rule's own (or of its ingress bound), in scan order, until `take`
// accepts one.
template <typename Take>
std::optional<size_t> firstHoldingFirstAddresses(ScanFacts& f, const ChainIndex& idx,
                                                 FirstAddressHolders& holders, size_t l,
                                                 const std::array<const AddrSet*, 2>& bound,
                                                 Scratch& scratch, Take take) {
  const RuleFacts& r = f.rules[l];
  std::vector<int>& srcs = scratch.srcs;
  std::vector<int>& dsts = scratch.dsts;
  scratch.lists.clear();
  for (size_t fam = 0; fam < 2; ++fam) {
    if (!r.renders[fam]) continue;
    const AddrSet& dst = f.addrs(r.dst, fam);
    const AddrSet& src = f.addrs(r.src, fam);
    if (dst.status == kAddrEmpty || src.status == kAddrEmpty) continue;
    srcs.assign(1, kAnyEndpoint);
    dsts.assign(1, kAnyEndpoint);
    if (dst.status == kAddrBounded && !r.invDst) {
      const std::vector<int>& held = holders.ofEndpoint(r.dst, fam);
      dsts.insert(dsts.end(), held.begin(), held.end());
    }
    if (src.status == kAddrBounded && !r.invSrc) {
      const std::vector<int>& held = holders.ofEndpoint(r.src, fam);
      srcs.insert(srcs.end(), held.begin(), held.end());
    }
    if (bound[fam] != nullptr) {
      const std::vector<int>& held = holders.ofBound(bound[fam], fam);
      srcs.insert(srcs.end(), held.begin(), held.end());
      sortUnique(srcs);
    }
    idx.appendFiled(srcs, dsts, scratch.lists);
  }
  return firstOfUnion(scratch.lists, l, take);
}

// The reason texts of each earlier rule, made once.
class Reasons {
 public:
  explicit Reasons(size_t rules) : unreachable_(rules), labels_(rules) {}
  const std::string& unreachable(size_t i, const FirewallRuleV2& r) {
    std::optional<std::string>& s = unreachable_[i];
    if (!s) s = unreachableReason(r);
    return *s;
  }
  const std::string& label(size_t i, const FirewallRuleV2& r) {
    std::optional<std::string>& s = labels_[i];
    if (!s) s = ruleLabel(r);
    return *s;
  }

 private:
  std::vector<std::optional<std::string>> unreachable_, labels_;
};

}  // namespace
}  // namespace shadow_index

std::vector<RuleOrderShadow> detectOrderShadowedRulesWith(
    const FirewallConfigV2& cfg, const firewall::IfaceResolver& ifaceState) {
  using namespace shadow_index;
  ShadowBoundCtx ctx(cfg, objects::zonesMap(cfg.zones), objects::aliasesMap(cfg.aliases),
                     ifaceState);
  const std::vector<const FirewallRuleV2*> rules = scanOrder(cfg);
  ScanFacts facts(ctx, rules);
  std::array<ChainIndex, kChains> index;
  std::vector<bool> named(facts.endpointCount());
  for (size_t c = 0; c < kChains; ++c) index[c] = buildIndex(facts, c, named);
  FirstAddressHolders holders(facts, named);

  Reasons reasons(rules.size());
  Scratch scratch;
  // Room for a record per rule and chain at once: the records are not moved
  // as the list grows, and the room never filled is never touched.
  size_t placed = 0;
  for (const RuleFacts& r : facts.rules) placed += static_cast<size_t>(std::popcount(r.chains));
  std::vector<RuleOrderShadow> out;
  out.reserve(placed);
  for (size_t l = 0; l < rules.size(); ++l) {
    const RuleFacts& n = facts.rules[l];
    for (size_t c = 0; c < kChains; ++c) {
      if (!(n.chains & (1u << c))) continue;
      const std::string_view chain = firewall::kBaseChains[c];
      std::optional<RuleOrderShadow> found;
      if (const auto e = firstEqualOrAny(index[c], n, l, scratch,
                                         [&](size_t e) { return provenBroader(facts, e, l, c); })) {
        found = shadowRecord(*rules[l], chain, *rules[*e], reasons.unreachable(*e, *rules[*e]),
                             "unreachable");
      }
      if (!found) {
        std::array<const AddrSet*, 2> bound{};
        for (size_t f = 0; f < 2; ++f) bound[f] = facts.ingressBound(l, c, f);
        std::optional<LikelyShadowResult> res;
        const auto e = firstHoldingFirstAddresses(facts, index[c], holders, l, bound, scratch,
                                                  [&](size_t e) {
                                                    auto r = likelyBroader(facts, e, l, c, bound);
                                                    if (r) res = std::move(r);
                                                    return r.has_value();
                                                  });
        if (e) {
          found = shadowRecord(*rules[l], chain, *rules[*e],
                               likelyShadowReason(reasons.label(*e, *rules[*e]), *res), "likely");
        }
      }
      if (!found && pathShadowApplies(chain, *rules[l])) {
        std::optional<std::string> path;
        const auto e = firstEqualOrAny(index[c], n, l, scratch, [&](size_t e) {
          const RuleFacts& b = facts.rules[e];
          // pathShadowOf asks these first; read off the facts they are cheap.
          if (!b.anyIfaceOfItsOwn || !familyBroader(b, n) || !nonIfaceBroader(facts, b, n) ||
              !endpointsBroader(b, n)) {
            return false;
          }
          auto p = pathShadowOf(ctx, chain, *rules[e], *rules[l]);
          if (p) path = std::move(p);
          return p.has_value();
        });
        if (e) found = pathShadowRecord(chain, *rules[l], *rules[*e], *path);
      }
      if (found) out.push_back(std::move(*found));
    }
  }
  return out;
}

}  // namespace zyt::diagnostics
