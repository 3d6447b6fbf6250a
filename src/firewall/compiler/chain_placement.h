#pragma once
// Which base chains of the user table a rule is rendered into, and which
// interfaces each copy is bound to. The compiler and every rule analysis call
// exactly these functions, so that the analyses see what the compiler emits.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/endpoint.h"
#include "model/firewall_v2.h"
#include "objects/effective_roles.h"
#include "objects/zones.h"

namespace zyt::firewall {

// Every list of chains below is in this order.
inline constexpr std::array<std::string_view, 3> kBaseChains = {"input", "forward", "output"};

// ---- predicates shared with the analyses ----------------------------------
// this_firewall, iface_address, loopback: the firewall itself.
bool isLocalEndpoint(const Endpoint& ep);
// host, alias, network, iface_network.
bool isAddressEndpoint(const Endpoint& ep);
// Zones on either side, two or more interfaces, or an address endpoint.
bool ruleIsForwarding(const FirewallRuleV2& rule);
// Present with a kind other than "" and "any".
bool portSpecIsSpecific(const std::optional<PortSpec>& portSpec);
bool ruleMatchesOnMAC(const FirewallRuleV2& rule);

// ---- placement -----------------------------------------------------------
// The chains of the rule (possibly none), in base-chain order.
std::vector<std::string> chainsForRule(const FirewallRuleV2& rule);
// The same as bits: bit i stands for kBaseChains[i].
unsigned chainMaskForRule(const FirewallRuleV2& rule);

// The enabled rules placed in `chain`, in list order (the caller sorts):
// pointers into `rules`.
std::vector<const FirewallRuleV2*> rulesForChain(const std::vector<FirewallRuleV2>& rules,
                                                 std::string_view chain);

// Of two rules of `rules` (by index) in one chain, whether `a` comes first:
// by position, then list order, as the compiler sorts them.
bool ruleComesBefore(const std::vector<FirewallRuleV2>& rules, size_t a, size_t b);
// The index of `rule` in `rules` (by address), or rules.size().
size_t ruleIndex(const std::vector<FirewallRuleV2>& rules, const FirewallRuleV2& rule);
// The two rules' IP versions share a family.
bool ipVersionsMeet(const FirewallRuleV2& a, const FirewallRuleV2& b);

// rulesForChain of every chain a rule is placed in, each rule placed once.
std::map<std::string, std::vector<const FirewallRuleV2*>, std::less<>> rulesByChain(
    const std::vector<FirewallRuleV2>& rules);

// ---- interface scope -----------------------------------------------------
// In forward, a "both" rule with interfaces becomes an "in" copy and an "out"
// copy, so its interfaces bind the ingress side of one and the egress side of
// the other; otherwise the rule alone.
std::vector<FirewallRuleV2> ruleIfaceVariants(const FirewallRuleV2& rule, std::string_view chain);
// Whether ruleIfaceVariants gives two copies.
bool ruleHasIfaceVariants(const FirewallRuleV2& rule, std::string_view chain);

struct IfaceScope {
  std::vector<std::string> ingress;  // iifname
  std::vector<std::string> egress;   // oifname
  // The interfaces field gives the egress list here, so invert_interface
  // inverts that one (otherwise the ingress list).
  bool egressFromInterfaces = false;
  // Set when the scope cannot be written: the rule has no line in the chain.
  std::string conflict;
};

// The interfaces the rule asks for in `chain`: on each side a zone's
// interfaces, narrowed to those of the interfaces field when that field
// speaks for the same side (no shared interface, or an inversion of the
// pair, is a conflict); else the interfaces field; else an
// interface-network endpoint.
IfaceScope ruleIfaceScope(std::string_view chain, const objects::ZoneMap& zones,
                          const FirewallRuleV2& rule);

// Whether an input or output copy matches both sides: only for a rule placed
// in more than one chain, with two non-empty lists that are not the same
// single interface.
bool ifaceScopePairs(std::string_view chain, const std::vector<std::string>& ingress,
                     const std::vector<std::string>& egress, const FirewallRuleV2& rule);

// What the chain's copy really matches: unless both sides pair up, input
// drops the egress list and output the ingress list.
IfaceScope chainEmittedIfaceScope(std::string_view chain, const std::vector<std::string>& ingress,
                                  const std::vector<std::string>& egress,
                                  const FirewallRuleV2& rule);

// ---- untrusted interfaces ------------------------------------------------
// The interfaces with role "wan" or "dmz", in byte order.
std::vector<std::string> declaredUntrustedIfaces(const objects::RoleMap& roles);

// `iifname != { "eth0", "eth2" } ` (trailing blank included) to put in front
// of a private-range accept, or "" when no interface is untrusted. A name nft
// could not take inside quotes is logged and left out.
std::string untrustedIifQualifier(const objects::RoleMap& roles);
// The same with oifname.
std::string untrustedOifQualifier(const objects::RoleMap& roles);

// The log line of a rule left out of `chain` because a zone it names on
// `side` ("source" or "destination") has no member interfaces; the second
// form writes it.
std::string zoneEmptyRefusalLog(std::string_view chain, std::string_view side,
                                std::string_view zone, const FirewallRuleV2& rule);
// Why a rule naming a zone that does not exist is not rendered.
std::string zoneMissingReason(std::string_view zone);

void logZoneEmptyRefusal(std::string_view chain, std::string_view side, std::string_view zone,
                         const FirewallRuleV2& rule);

}  // namespace zyt::firewall
