#pragma once
// NAT rules as the API stores them and the NAT table writes them: the checks
// a rule passes (at the API and again, on the stored record, when the table
// is rendered), the address forms the table writes, and the automatic
// firewall rule that lets translated traffic through.
#include <optional>
#include <string>
#include <string_view>

#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

inline constexpr std::string_view kNATKinds[] = {"snat", "dnat", "one_to_one", "hairpin"};
inline constexpr std::string_view kNATProtocols[] = {"any", "tcp", "udp", "tcp/udp"};

// Kinds that write a DNAT line into prerouting, and an SNAT line into
// postrouting.
bool natKindHasDNAT(std::string_view kind);
bool natKindHasSNAT(std::string_view kind);

// An address as the NAT table writes it: the canonical text and nft's family
// word ("ip" or "ip6").
struct NATAddress {
  std::string text;
  std::string family;
};

// A plain address (IPv4-mapped IPv6 counts as IPv4 and is written dotted).
std::optional<NATAddress> natHostAddress(std::string_view value);
// The address of a "host" or "network" endpoint; nullopt for the other
// kinds, which add no address match. The value must have passed the checks.
std::optional<NATAddress> natEndpointAddress(const firewall::Endpoint& ep);

// Why a "host" or "network" endpoint's value cannot be written (a sentence
// naming `label`), or "" when it can or the kind has no value.
std::string natEndpointProblem(const firewall::Endpoint& ep, std::string_view label);

// The family of the rule's addresses: the translated address's, else that of
// a host or network endpoint, else "ip". The rule must have passed the checks.
std::string natRuleFamily(const NATRule& rule);

// Checks the rule and fills its defaults (empty source and destination kinds
// and an empty protocol become "any"). The first failure is the message the
// API answers with 400. The renderer runs it again on a copy of every stored
// rule, so nothing it lets through can break the NAT table.
[[nodiscard]] Error validateNATRule(NATRule& rule);

// The two halves of that check. The stored half keeps every value out of the
// script; the other refuses a rule the table could hold only wider than
// written. A restore asks the stored half alone: a rule that an earlier
// release saved comes back, and the render leaves it out and reports it.
[[nodiscard]] Error validateStoredNATRule(NATRule& rule);
[[nodiscard]] Error natRuleUnwritable(const NATRule& rule);

// The automatic firewall rule of a NAT rule, with a fresh "autonat_" id.
firewall::FirewallRuleV2 autoFirewallRuleFor(const NATRule& rule);

}  // namespace zyt::objects
