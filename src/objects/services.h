#pragma once
// Services (a protocol with destination ports, named by rules in `service`)
// and service groups (a list of service names, named in `service_group`).
// Fifty-seven services are built in; they are seeded at start-up and can be
// neither changed nor deleted. Rules and groups name services by name; a
// rename reaches both, and a service that a rule names or a group lists
// cannot be deleted (a rule naming a missing service renders nothing).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

struct BuiltinService {
  std::string_view name;
  std::string_view protocol;
  std::string_view ports;
  std::string_view description;
};

// In the order the seed adds them.
extern const std::array<BuiltinService, 57> builtinServices;

inline const std::vector<std::string> validServiceProtocols = {"any",  "tcp",    "udp",
                                                               "icmp", "icmpv6", "tcp/udp"};

// Start-up: appends the built-in services missing by name (a stored service
// of the same name, built-in or not, keeps one out); writes only when it
// added one.
Error seedBuiltinServices();

// The name pattern, the protocol, the ports a protocol needs and the syntax
// of any ports given.
Error validateService(const Service& service);

// The members of a group must all be services of `cfg`; the first that is
// not is named.
Error validateServiceGroupMembers(const firewall::FirewallConfigV2& cfg,
                                  const ServiceGroup& group);

// One entry of a service's ports as nft takes it unquoted inside a set:
// a port 1-65535 in decimal without sign, blanks or leading zero (nft reads
// "0443" as octal), or "low-high" of two such with low not above high. The
// API refuses other entries and the compiler refuses a stored one.
bool validServicePortEntry(std::string_view entry);
// The first entry of a comma-separated ports text that fails, or nothing.
std::optional<std::string> badServicePortEntry(std::string_view ports);

// Every rule, enabled or not, whose `service` is `from` names `to` instead.
void renameServiceInRules(json::Slice<firewall::FirewallRuleV2>& rules, const std::string& from,
                          const std::string& to);

// The ids of the rules whose `service` is the name.
std::vector<std::string> rulesUsingService(const json::Slice<firewall::FirewallRuleV2>& rules,
                                           const std::string& name);

// The ids of the groups that list the service.
std::vector<std::string> groupsListingService(const json::Slice<ServiceGroup>& groups,
                                              const std::string& name);

// Every group member `from` names `to` instead.
void renameServiceInGroups(json::Slice<ServiceGroup>& groups, const std::string& from,
                           const std::string& to);

// Every rule, enabled or not, whose `service_group` is `from` names `to` instead.
void renameServiceGroupInRules(json::Slice<firewall::FirewallRuleV2>& rules,
                               const std::string& from, const std::string& to);

// The ids of the rules whose `service_group` is the name.
std::vector<std::string> rulesUsingServiceGroup(
    const json::Slice<firewall::FirewallRuleV2>& rules, const std::string& name);

}  // namespace zyt::objects
