#pragma once
// The layer-4 part of a rule line: which protocol and destination ports a
// rule effectively has (its own, a service's, or a service group's merged),
// and the protocol, port, TCP-flag and ICMP-type matches written from them.
//
// Flags, ICMP types, protocols and service ports come from the stored file
// unchecked (a restore or a hand edit), and nft takes them unquoted, so each
// is checked here against what nft accepts; a value that fails makes the rule
// a refusal, never a line.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/endpoint.h"
#include "firewall/compiler/expressions.h"
#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "objects/services.h"
#include "firewall/value_lists.h"

namespace zyt::firewall {

// Name → record; of two with one name the later in the list wins.
std::map<std::string, objects::Service> servicesMap(const std::vector<objects::Service>& services);
std::map<std::string, objects::ServiceGroup> serviceGroupsMap(
    const std::vector<objects::ServiceGroup>& groups);

struct ServiceOverride {
  std::string protocol;  // the effective protocol
  std::string ports;     // comma-separated service ports, "" when none
  // A group whose TCP and UDP members name different ports: each member's
  // protocol paired with its ports ("tcp . 7400, udp . 5353"), for a
  // "meta l4proto . th dport" set; "" when both protocols take every port.
  std::string pairs;
};

// The rule's protocol, replaced by that of the service it names; a service
// group then gives its members' ports (TCP members first): a TCP or UDP rule
// keeps its protocol and takes the members of that protocol, a rule of any
// protocol or of "tcp/udp" becomes "tcp/udp" with its TCP and UDP members
// (paired with their own protocol in `pairs` when the two differ).
// Unknown names, and a group without such members, change nothing.
ServiceOverride effectiveServiceOverride(const FirewallRuleV2& rule, const FirewallConfigV2& cfg);

// A TCP or UDP rule takes only its own protocol's members of a service group
// (a rule's line used to take them all): the group, the rule's effective
// protocol and the members left out, in group order; no members when
// nothing is left out or the group gives the rule no ports.
struct ServiceGroupNarrowing {
  std::string group;
  std::string protocol;
  std::vector<std::string> leftOut;
};
ServiceGroupNarrowing serviceGroupNarrowing(const FirewallRuleV2& rule,
                                            const FirewallConfigV2& cfg);

// Why the rule's existing service group gives it no ports ("" when it does,
// or when the rule names no existing group): no member of a protocol the
// rule takes (TCP and UDP members for a rule of any protocol or of
// "tcp/udp", the members of its own protocol for a TCP or UDP rule).
std::string serviceGroupMemberRefusal(const FirewallRuleV2& rule, const FirewallConfigV2& cfg);

// The protocol word of a port match: "tcp", "udp", "dccp", "sctp",
// "udplite", or "th" for "tcp/udp"; "" when the protocol has no ports.
std::string_view portPrefix(std::string_view protocol);

using PortPart = Built<std::string>;

// One port match, `key` "sport" or "dport": "tcp dport 22",
// "udp sport 1024-65535", "tcp dport @ports_web". Not ok for kind "any",
// for a protocol without ports, and for anything nft would not take or that
// has no set to refer to: a port outside 1-65535, a reversed range, an
// unknown kind, a name that is not a port alias or whose set is not written.
PortPart renderPort(const PortSpec& portSpec, std::string_view key, std::string_view protocol,
                    const AliasMap& aliases);

// The protocol-and-port parts of a rule line in family "ip" or "ip6", or no
// line: silently where the rule has no line in this family (a dangling
// service, group or port alias reference, or ICMP of the other family), or
// with a refusal naming the field ("protocol", "service", "service group",
// "source port", "destination port", "tcp flags" or "icmp types") that the
// caller logs and notes in the render report.
using ProtoPortParts = LineParts;

ProtoPortParts protoPortParts(const FirewallRuleV2& rule, std::string_view family,
                              const FirewallConfigV2& cfg, const AliasMap& aliases);

// ---- allow-lists ---------------------------------------------------------
// TCP flags and ICMP types: value_lists.h.
// Service ports: objects/services.h.
using objects::validServicePortEntry;

}  // namespace zyt::firewall
