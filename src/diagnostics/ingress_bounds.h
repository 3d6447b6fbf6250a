#pragma once
// The two weaker order-shadow verdicts and the context of one scan:
// - likely: the earlier rule covers every address range the later rule
//   matches, the later rule's source possibly bounded by the networks of
//   the trusted or DMZ zones its traffic must arrive through (a routed or
//   spoofed source could still get past, hence never proven);
// - path: an earlier zone-scoped rule covers an unscoped later rule on one
//   interface path, while the later rule still matches elsewhere.
//
// One context belongs to one scan: its caches are filled as the scan asks
// and dropped with it; nothing is shared, nothing is written.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diagnostics/address_ranges.h"
#include "diagnostics/order_shadows.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "objects/zones.h"

namespace zyt::diagnostics {

// wg, tun, tap, ppp, gre, ipsec, vti, sit, tailscale, zt.
bool isTunnelIface(std::string_view name);

class ShadowBoundCtx {
 public:
  // Zones and aliases as stored: empty built-in zones are not filled.
  ShadowBoundCtx(const firewall::FirewallConfigV2& cfg, objects::ZoneMap zMap,
                 objects::AliasMap aMap, const firewall::IfaceResolver& res);

  const firewall::FirewallConfigV2& cfg;
  const objects::ZoneMap zMap;
  const objects::AliasMap aMap;
  const firewall::IfaceResolver& res;

  // The resolver's networks of the interface, asked once per family.
  const std::vector<std::string>& ifaceNetworks(const std::string& name, std::string_view fam);

  struct AddrTexts {
    std::vector<std::string> texts;
    int status = kAddrUnbounded;
  };
  // The endpoint's address texts in the family with the status of
  // address_ranges.h.
  AddrTexts endpointAddrs(const firewall::Endpoint& e, std::string_view fam);
  // The same as normalised ranges, computed once per endpoint and family.
  const AddrSet& endpointRanges(const firewall::Endpoint& e, std::string_view fam);
  // Computed afresh, for a caller that keeps its own.
  AddrSet endpointRangesUncached(const firewall::Endpoint& e, std::string_view fam);

  // The networks the later rule's traffic must arrive from in the chain, or
  // null: only for trusted and DMZ source zones on plain interfaces with
  // real networks and no static route bringing other sources in.
  const AddrSet* ingressBound(const firewall::FirewallRuleV2& narrow, std::string_view chain,
                              std::string_view fam);
  AddrSet ingressBoundUncached(const std::vector<std::string>& srcZones, std::string_view fam);
  // An enabled static route on one of the interfaces, without a usable
  // gateway, or with its gateway inside one of the networks.
  bool hasRoutedSubnetBehind(const std::vector<std::string>& nets,
                             const std::vector<std::string>& ifaces) const;

 private:
  // The alias of that name when its entries can be read as addresses.
  const objects::Alias* addressAlias(const std::string& name) const;
  std::unordered_map<std::string, AddrSet> epCache_;
  std::unordered_map<std::string, std::vector<std::string>> ifCache_;
  std::unordered_map<std::string, AddrSet> ingCache_;
};

// Families where `broad` covers `narrow` on both address sides; nothing when
// no rendered family is covered.
std::optional<LikelyShadowResult> likelyOrderShadow(ShadowBoundCtx& ctx, const ChainCopy& broad,
                                                    const ChainCopy& narrow);

// The first earlier quick rule of the chain that covers `later` on one
// interface path; `later` must carry no interface scope of its own.
std::optional<RuleOrderShadow> pathOrderShadow(ShadowBoundCtx& ctx,
                                               const std::vector<const ChainCopy*>& earlier,
                                               const ChainCopy& later);
// The text of the path on which `broad` covers `narrow` in `chain`.
std::optional<std::string> pathShadowOf(ShadowBoundCtx& ctx, std::string_view chain,
                                        const firewall::FirewallRuleV2& broad,
                                        const firewall::FirewallRuleV2& narrow);
// Whether `later` can take a path shadow at all in `chain`.
bool pathShadowApplies(std::string_view chain, const firewall::FirewallRuleV2& later);
// The record of a path shadow of `later` in `chain` by `by`.
RuleOrderShadow pathShadowRecord(std::string_view chain, const firewall::FirewallRuleV2& later,
                                 const firewall::FirewallRuleV2& by, const std::string& path);

// "arriving on eth1/eth2 and leaving via eth0", "arriving on eth1",
// "leaving via eth0".
std::string ifacePathLabel(const std::vector<std::string>& srcIfaces,
                           const std::vector<std::string>& dstIfaces);

}  // namespace zyt::diagnostics
