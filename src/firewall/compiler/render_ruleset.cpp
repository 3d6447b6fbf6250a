#include "firewall/compiler/render_ruleset.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <span>
#include <tuple>

#include "firewall/compiler/alias_sets.h"
#include "firewall/compiler/chain_placement.h"
#include "firewall/compiler/inspection_redirects.h"
#include "firewall/compiler/render_nat.h"
#include "objects/alias_resolution.h"
#include "objects/zones.h"
#include "firewall/compiler/policy_routing.h"
#include "firewall/compiler/render_report.h"
#include "firewall/compiler/render_rule.h"
#include "firewall/compiler/rule_marks.h"
#include "firewall/value_lists.h"
#include "firewall/vpn_contributions.h"
#include "platform/text.h"
#include "platform/log.h"

namespace zyt::firewall {

namespace {

// Held for the whole of every render: renders run one at a time in the
// process. A feature lock: rank 2 in guarded.h.
std::mutex renderSerialMu;

constexpr std::string_view kObj = "  ";   // sets, timeout objects, chain headers
constexpr std::string_view kStmt = "    ";  // statements inside them

// Private IPv6 sources the management accepts also let through.
constexpr std::string_view kLocalNets6 = "fe80::/10, fc00::/7";

// The LAN lists as the fixed accepts write them: quoted interfaces, the LAN
// networks and the guard networks.
struct LanLists {
  std::string ifaces;
  std::string nets;
  std::string guard;
};

LanLists lanLists(const appliance::LanIfacesAndNets& lan) {
  LanLists out;
  if (const Error err = quoteJoin(lan.ifaces, out.ifaces)) {
    logf("firewall: LAN interface accepts left out: {}", err.message());
    out.ifaces.clear();
  }
  out.nets = text::join(guardDiscoveredNetsV4(lan.nets), ", ");
  out.guard = text::join(adminGuardNetsV4(lan.nets), ", ");
  return out;
}

class Script {
 public:
  void reserve(size_t bytes) { out_.reserve(bytes); }
  void raw(std::string_view text) { out_ += text; }
  void line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  void obj(std::string_view text) {
    out_ += kObj;
    line(text);
  }
  void stmt(std::string_view text) {
    out_ += kStmt;
    line(text);
  }
  std::string& text() { return out_; }

 private:
  std::string out_;
};

// Rule lines written as statements straight into the script.
class StatementSink final : public RuleLineSink {
 public:
  explicit StatementSink(Script& s) : s_(s) {}
  std::string& open() override {
    s_.text() += kStmt;
    return s_.text();
  }
  void close() override { s_.text() += '\n'; }

 private:
  Script& s_;
};

// The fixed lines above and below the user rules, in their order. A line
// is its selector, then `rest` and the comment; a line whose selector has
// nothing to select (no LAN interfaces, no LAN networks) is left out.
enum class Selector {
  kNone,       // `rest` stands alone
  kLanIfaces,  // iifname / oifname { the LAN interfaces }
  kLanNets,    // ip saddr / daddr { the LAN networks }
  kGuard,      // the untrusted qualifier, then ip saddr / daddr { the guard networks }
  kLocalNets6  // ip6 saddr / daddr { fe80::/10, fc00::/7 }
};

struct FixedLine {
  Selector selector;
  std::string_view rest;
  std::string_view comment;
  std::string_view chain = "";  // default-policy lines: "" in every chain, else only there
};

constexpr std::string_view kMgmtIn = "fib daddr type local tcp dport { 22, 80, 443 } counter accept";
constexpr std::string_view kDnsIn =
    "fib daddr type local meta l4proto { tcp, udp } th dport 53 counter accept";
constexpr std::string_view kMgmtOut =
    "fib saddr type local tcp sport { 22, 80, 443 } ct state established counter accept";
constexpr std::string_view kLockoutTcp = "tcp dport { 22, 53, 80, 443 } counter accept";
constexpr std::string_view kLockoutUdp = "udp dport { 53, 67, 68, 123 } counter accept";

using S = Selector;

constexpr FixedLine kInputAccepts[] = {
    {S::kNone, "iifname \"lo\" accept", "zyt-admin-lo"},
    {S::kNone,
     "iifname \"tailscale0\" fib daddr type local tcp dport { 22, 80, 443 } counter accept",
     "zyt-admin-always-ts"},
    {S::kLanIfaces, kMgmtIn, "zyt-admin-always-lan"},
    {S::kLanNets, kMgmtIn, "zyt-admin-always-lannet"},
    {S::kGuard, kMgmtIn, "zyt-admin-always-net"},
    {S::kLocalNets6, kMgmtIn, "zyt-admin-always-net6"},
    {S::kLocalNets6, kDnsIn, "zyt-critical-always-dns-net6"},
    {S::kLocalNets6, "udp dport { 546, 547 } counter accept", "zyt-critical-always-dhcpv6"},
    {S::kNone,
     "iifname \"tailscale0\" fib daddr type local meta l4proto { tcp, udp } th dport 53 counter "
     "accept",
     "zyt-critical-always-dns-ts"},
    {S::kLanIfaces, kDnsIn, "zyt-critical-always-dns-lan"},
    {S::kLanIfaces, "udp dport { 67, 68 } counter accept", "zyt-critical-always-dhcp-lan"},
    {S::kLanNets, kDnsIn, "zyt-critical-always-dns-lannet"},
    {S::kGuard, kDnsIn, "zyt-critical-always-dns-net"},
    {S::kNone, "ct state established,related counter accept", "zyt-admin-est-keepalive"},
};

constexpr FixedLine kOutputAccepts[] = {
    {S::kNone, "oifname \"lo\" accept", "zyt-admin-lo-out"},
    {S::kNone,
     "oifname \"tailscale0\" fib saddr type local tcp sport { 22, 80, 443 } ct state "
     "established counter accept",
     "zyt-admin-reply-ts"},
    {S::kLanIfaces, kMgmtOut, "zyt-admin-reply-lan"},
    {S::kLanNets, kMgmtOut, "zyt-admin-reply-lannet"},
    {S::kGuard, kMgmtOut, "zyt-admin-reply-net"},
    {S::kLocalNets6, kMgmtOut, "zyt-admin-reply-net6"},
};

// The anti-lockout accepts and the final drop of a chain whose policy is
// drop; the loopback line reads iifname in every chain.
constexpr FixedLine kDefaultPolicyLines[] = {
    {S::kNone, "iifname \"lo\" accept", "zyt-antilockout-lo"},
    {S::kNone, "ct state established,related counter accept", "zyt-antilockout-est"},
    {S::kNone, "meta l4proto { tcp, udp } th dport 53 counter accept", "zyt-antilockout-dns-out",
     "output"},
    {S::kLanIfaces, kLockoutTcp, "zyt-antilockout-mgmt", "input"},
    {S::kLanIfaces, kLockoutUdp, "zyt-antilockout-mgmt-udp", "input"},
    {S::kLanNets, kLockoutTcp, "zyt-antilockout-mgmtnet-lan", "input"},
    {S::kLanNets, kLockoutUdp, "zyt-antilockout-mgmtnet-lan-udp", "input"},
    {S::kGuard, kLockoutTcp, "zyt-antilockout-mgmtnet", "input"},
    {S::kGuard, kLockoutUdp, "zyt-antilockout-mgmtnet-udp", "input"},
    {S::kNone, "counter drop", "zyt-default-policy"},
};

// Writes the lines of `table` that belong to `chain`; the selectors match the
// packet's ingress side in input and its egress side in output.
void fixedLines(Script& s, std::span<const FixedLine> table, std::string_view chain,
                const LanLists& lan, const std::string& qualifier) {
  const bool out = chain == "output";
  const std::string_view iface = out ? "oifname" : "iifname";
  const std::string_view addr = out ? "daddr" : "saddr";
  for (const FixedLine& l : table) {
    if (!l.chain.empty() && l.chain != chain) continue;
    std::string selector;
    switch (l.selector) {
      case S::kNone:
        break;
      case S::kLanIfaces:
        if (lan.ifaces.empty()) continue;
        selector = fmt::format("{} {{ {} }} ", iface, lan.ifaces);
        break;
      case S::kLanNets:
        if (lan.nets.empty()) continue;
        selector = fmt::format("ip {} {{ {} }} ", addr, lan.nets);
        break;
      case S::kGuard:
        selector = fmt::format("{}ip {} {{ {} }} ", qualifier, addr, lan.guard);
        break;
      case S::kLocalNets6:
        selector = fmt::format("ip6 {} {{ {} }} ", addr, kLocalNets6);
        break;
    }
    s.stmt(fmt::format("{}{} comment \"{}\"", selector, l.rest, l.comment));
  }
}

void forwardAccepts(Script& s, const std::vector<std::string>& mssClampLines) {
  for (const std::string& l : mssClampLines) s.stmt(l);
  s.stmt("ct state established,related counter accept comment \"zyt-ct-est-fwd\"");
}

// Which rules rendered nothing: per rule id, the chains it was placed in and
// those in which it yielded no line.
struct AbsentBook {
  std::map<std::string, size_t> placed;
  std::map<std::string, std::vector<std::string>> empty;

  std::map<std::string, std::vector<std::string>> absent() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [id, chains] : empty) {
      const auto it = placed.find(id);
      if (it != placed.end() && chains.size() == it->second) out[id] = chains;
    }
    return out;
  }
};


// Knows no interface addresses.
class NoIfaceAddrs : public IfaceResolver {
 public:
  std::vector<std::string> IfaceAddrs(std::string_view, std::string_view) const override {
    return {};
  }
  std::vector<std::string> IfaceNetworks(std::string_view, std::string_view) const override {
    return {};
  }
  std::vector<std::string> ThisFirewallAddrs(std::string_view) const override { return {}; }
};

bool isAddressAlias(const objects::Alias& a) {
  return objects::isAddressAliasType(a.type);
}

const std::vector<std::string>& entriesOf(const RenderInputs& in, const std::string& name) {
  static const std::vector<std::string> kNone;
  const auto it = in.aliasEntries.find(name);
  return it == in.aliasEntries.end() ? kNone : it->second;
}

// The alias records by name, the later of two with one name winning, as
// aliasesMap gives them but without the entries of address aliases: the
// render reads those from its inputs alone, and they are the bulk of a
// large configuration.
AliasMap renderAliasMap(const std::vector<objects::Alias>& aliases) {
  AliasMap m;
  for (const objects::Alias& a : aliases) {
    m.insert_or_assign(a.name, objects::Alias{a.id, a.name, a.type, a.description,
                                              isAddressAlias(a) ? json::Slice<std::string>{}
                                                                : a.entries,
                                              a.builtin});
  }
  return m;
}

// Room for the whole script at once, so that a large one is not copied as it
// grows: its sets hold at most the alias entries, and a rule's lines seldom
// take more than a few hundred bytes.
size_t scriptSizeGuess(const FirewallConfigV2& cfg, const RenderInputs& in) {
  size_t bytes = 16 * 1024 + cfg.rules.size() * 512;
  for (const auto& [name, entries] : in.aliasEntries) {
    for (const std::string& e : entries) bytes += e.size() + 6;  // "/128", ", "
  }
  return bytes;
}

}  // namespace

std::map<std::string, std::vector<std::string>> aliasEntriesAsWritten(
    const std::vector<objects::Alias>& aliases) {
  std::map<std::string, std::vector<std::string>> out;
  for (const objects::Alias& a : aliases) {
    if (isAddressAlias(a)) out.insert_or_assign(a.name, std::vector<std::string>(a.entries));
  }
  return out;
}

namespace {

// Everything but the alias entries.
RenderInputs gatherHostInputs(const IfaceResolver& resolver) {
  RenderInputs in;
  in.ifaceCache = std::make_shared<const CachingIfaceResolver>(resolver);
  in.resolver = in.ifaceCache.get();
  // One reading of the interface file gives both the roles and the LAN lists.
  const appliance::InterfacesConf conf = appliance::readInterfacesConf();
  in.roles = objects::effectiveIfaceRoles(conf);
  in.lan = appliance::lanInterfacesAndNets(conf);
  VPNRenderLines vpn = vpnRenderLines(in.roles);
  in.vpnMssClampLines = std::move(vpn.mssClamp);
  in.vpnMasquerade = std::move(vpn.masquerade);
  return in;
}

}  // namespace

RenderInputs gatherRenderInputs(const IfaceResolver& resolver, const FirewallConfigV2& cfg) {
  RenderInputs in = gatherHostInputs(resolver);
  for (const objects::Alias& a : cfg.aliases) {
    if (isAddressAlias(a)) in.aliasEntries.insert_or_assign(a.name, objects::resolvedAliasEntries(a));
  }
  return in;
}

std::string renderFirewallNftV2(const IfaceResolver& resolver, FirewallConfigV2 cfg,
                                RefusalRecords* report) {
  std::lock_guard renderLock(renderSerialMu);
  // The render's own copy: its address entries move into the inputs, where
  // alone the compiler reads them, instead of being copied there.
  RenderInputs inputs = gatherHostInputs(resolver);
  for (objects::Alias& a : cfg.aliases) {
    if (isAddressAlias(a)) {
      inputs.aliasEntries.insert_or_assign(a.name, objects::takeResolvedAliasEntries(a));
    }
  }
  RenderResult r = compileRuleset(std::move(cfg), inputs);
  if (report) *report = r.report;
  publishRenderReport(std::move(r.report));
  return std::move(r.script);
}

RenderResult compileRuleset(const FirewallConfigV2& cfg, const RenderInputs& in) {
  return compileRuleset(FirewallConfigV2(cfg), in);
}

RenderResult compileRuleset(FirewallConfigV2&& cfg, const RenderInputs& in) {
  static const NoIfaceAddrs kNoAddrs;
  const IfaceResolver& resolver = in.resolver ? *in.resolver : kNoAddrs;
  const objects::RoleMap& roles = in.roles;
  cfg.zones = objects::cloneZones(cfg.zones);
  objects::fillEmptyBuiltinZones(cfg, roles);

  RenderReport report;
  const LanLists lan = lanLists(in.lan);
  const std::string iifQualifier = untrustedIifQualifier(roles);
  const std::string oifQualifier = untrustedOifQualifier(roles);

  Script s;
  s.reserve(scriptSizeGuess(cfg, in));
  s.line("#!/usr/sbin/nft -f");
  s.line("# Generated by zyt-api (firewall v2) from /etc/zyt/config.json");
  s.line("# Runs ALONGSIDE inet zyt (system) table.");
  s.line("");
  s.line("table inet zyt_user {");

  // Timeout objects, one per distinct state timeout of any rule.
  std::set<int64_t> timeouts;
  for (const FirewallRuleV2& r : cfg.rules) {
    // A timeout nft cannot hold gets no object; its rule is refused.
    if (r.state_timeout <= 0 || r.state_timeout > kStateTimeoutMax ||
        !timeouts.insert(r.state_timeout).second) {
      continue;
    }
    s.obj(fmt::format("ct timeout {} {{", stateTimeoutObjName(r.state_timeout)));
    s.stmt("protocol tcp");
    s.stmt(fmt::format("policy = {{ established: {} }}", r.state_timeout));
    s.obj("}");
  }

  // Alias sets. The de-duplication record lives exactly as long as this render.
  const AliasMap aliases = renderAliasMap(cfg.aliases);
  AliasSetDedup setDedup;
  RenderAliases known;
  known.dedup = &setDedup;
  for (const auto& [name, alias] : aliases) {
    known.families[name] = aliasEntryFamilies(entriesOf(in, name));
  }
  std::vector<std::string> deferred;
  for (const objects::Alias& a : cfg.aliases) {
    if (isAddressAlias(a)) {
      renderAddressAliasSetsDedup(s.text(), deferred, setDedup, a, entriesOf(in, a.name));
    } else if (a.type == "port") {
      renderPortAliasSet(s.text(), a);
    }
  }

  // User-group sets for every group any rule names, filled by the identity agent.
  std::set<std::string> groupSets;
  for (const FirewallRuleV2& r : cfg.rules) {
    for (const std::string& g : r.user_groups) {
      const std::string name = userGroupSetName(g);
      if (!groupSets.insert(name).second) continue;
      s.obj(fmt::format("set {} {{", name));
      s.stmt("type ipv4_addr");
      s.stmt("flags dynamic,timeout");
      s.stmt("timeout 12h");
      s.obj("}");
    }
  }

  const objects::ZoneMap zones = objects::zonesMap(cfg.zones);  // as filled above
  const GatewayFacts gateways(cfg, zones);
  AbsentBook book;
  std::map<std::string, std::vector<const FirewallRuleV2*>> sortedRules;  // forward and output
  auto byChain = rulesByChain(cfg.rules);
  for (const std::string_view chainView : kBaseChains) {
    const std::string chain(chainView);
    s.obj(fmt::format("chain {} {{", chain));
    s.stmt(fmt::format("type filter hook {} priority filter - 150; policy accept;", chain));
    s.stmt(
        "meta l4proto ipv6-icmp icmpv6 type { destination-unreachable, packet-too-big, "
        "time-exceeded, parameter-problem, nd-router-solicit, nd-router-advert, "
        "nd-neighbor-solicit, nd-neighbor-advert } counter accept comment "
        "\"zyt-critical-icmpv6\"");
    if (chain == "input") fixedLines(s, kInputAccepts, chain, lan, iifQualifier);
    if (chain == "forward") forwardAccepts(s, in.vpnMssClampLines);
    if (chain == "output") fixedLines(s, kOutputAccepts, chain, lan, oifQualifier);

    std::vector<const FirewallRuleV2*> rules = std::move(byChain[chain]);
    std::stable_sort(rules.begin(), rules.end(),
                     [](const FirewallRuleV2* a, const FirewallRuleV2* b) {
                       return a->position < b->position;
                     });
    bool anyNonQuick = false;
    StatementSink sink(s);
    for (const FirewallRuleV2* rp : rules) {
      const FirewallRuleV2& r = *rp;
      anyNonQuick = anyNonQuick || !r.quick;
      const size_t lines =
          renderRuleLines(sink, r, chain, cfg, aliases, resolver,
                          {&known, &report, {}, &zones, &gateways});
      ++book.placed[r.id];
      if (lines == 0) book.empty[r.id].push_back(chain);
    }

    // Non-quick rules only mark their verdict; the last matching one decides here.
    if (anyNonQuick) {
      s.stmt(fmt::format("meta mark and 0x{:x} == 0x{:x} counter accept comment "
                         "\"zyt-nonquick pass\"",
                         kVerdictMarkMask, kVerdictMarkPass));
      s.stmt(fmt::format("meta mark and 0x{:x} == 0x{:x} counter drop comment "
                         "\"zyt-nonquick block\"",
                         kVerdictMarkMask, kVerdictMarkBlock));
    }

    if (const auto it = cfg.default_policy.find(chain);
        it != cfg.default_policy.end() && it->second == "drop") {
      fixedLines(s, kDefaultPolicyLines, chain, lan, iifQualifier);
    }
    s.obj("}");
    if (chain != "input") sortedRules[chain] = std::move(rules);
  }

  // Gateway marks set before the routing decision (policy_routing.h).
  if (gateways.needsRouteChains()) {
    for (const auto& [name, hook, filterChain] :
         {std::tuple{kRoutePrerouting, "filter hook prerouting", "forward"},
          std::tuple{kRouteOutput, "route hook output", "output"}}) {
      s.obj(fmt::format("chain {} {{", name));
      s.stmt(fmt::format("type {} priority mangle; policy accept;", hook));
      for (const std::string& l : routeChainLines(filterChain, sortedRules[filterChain], cfg,
                                                  aliases, resolver, &known, zones, gateways)) {
        s.stmt(l);
      }
      s.obj("}");
    }
  }
  // Ahead of the NAT table's translations, so a rule's redirect wins over them.
  if (const std::vector<std::string> redirects = renderInspectionRedirects(
          cfg, aliases, resolver, {&known, &report, {}, &zones, &gateways});
      !redirects.empty()) {
    s.obj(fmt::format("chain {} {{", kInspectRedirectChain));
    s.stmt("type nat hook prerouting priority dstnat - 1; policy accept;");
    for (const std::string& l : redirects) s.stmt(l);
    s.obj("}");
  }
  s.line("}");
  for (const std::string& d : deferred) s.line(d);

  std::map<std::string, std::vector<std::string>> absent = book.absent();
  s.raw(renderNATTableWith(in.vpnMasquerade, cfg, {&report, &absent, &gateways}));

  RefusalRecords published = report.publish(absent);
  describeRefusals(published, cfg.rules);
  describeNATRefusals(published, cfg.nat);
  return {std::move(s.text()), std::move(published)};
}

}  // namespace zyt::firewall
