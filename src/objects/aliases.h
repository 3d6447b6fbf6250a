#pragma once
// Aliases: named lists of addresses, ports, URL tables, host names or
// countries that rules name in their endpoints and port matches. Four are
// built in; the API (firewall/aliases_api.h) creates, replaces, deletes and
// refreshes the others.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "platform/error.h"

namespace zyt::objects {

struct BuiltinAlias {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  // The refreshed list and the image's copy, tried in that order; empty for
  // the lists nothing fills.
  std::string_view refreshedList;
  std::string_view imageList;
};

// In the order the seed adds them.
inline constexpr std::array<BuiltinAlias, 4> builtinAliases = {{
    {"bogons", "network", "IPv4 bogon networks (RFC-reserved, refreshed weekly)",
     "/var/lib/zyt/aliases/bogons.txt", "/usr/share/zyt/aliases/bogons.txt"},
    {"bogonsv6", "network", "IPv6 bogon networks (RFC-reserved, refreshed weekly)",
     "/var/lib/zyt/aliases/bogonsv6.txt", "/usr/share/zyt/aliases/bogonsv6.txt"},
    {"sshlockout", "host", "IPs locked out for repeated SSH auth failures (auto-populated)", "",
     ""},
    {"virusprot", "host", "IPs flagged by IDS (auto-populated)", "", ""},
}};

// The types the list route offers; "fqdn" and "geo" are accepted but not listed.
inline const std::vector<std::string> listedAliasTypes = {"host", "network", "port", "url_table"};

// The name pattern, the type and every entry by type; the first failure is
// the client's message.
Error validateAlias(const Alias& alias);

// The stored addresses of a URL table (the entries after its URL): each must
// be an address or a network. A replace stores them as sent.
Error validateURLTableAddresses(const Alias& alias);

// "443", "1-65535", "80 - 90" (the parts of a range are trimmed); digits only,
// without a sign or a leading zero, since the text goes into nft.
bool looksLikePortEntry(std::string_view text);

// Calls fn(field, name) for every alias name the rule holds (a non-const
// rule's names can be rewritten): the source and destination endpoints,
// their exclusions and the ports of kind "alias".
template <class Rule, class F>
void forEachAliasName(Rule& r, F&& fn) {
  auto endpoint = [&](std::string_view field, auto* e) {
    if (e && e->kind == "alias") fn(field, e->name);
  };
  auto port = [&](std::string_view field, auto& p) {
    if (p && p->kind == "alias") fn(field, p->name);
  };
  endpoint("source", &r.source);
  endpoint("destination", &r.destination);
  endpoint("exclude_source", r.exclude_source ? &*r.exclude_source : nullptr);
  endpoint("exclude_destination", r.exclude_destination ? &*r.exclude_destination : nullptr);
  port("source port", r.source_port);
  port("destination port", r.destination_port);
}

// Rewrites the alias references of every rule in place: the source and
// destination endpoints, their exclusions and the ports of kind "alias". A
// reference left behind would drop the rule from the ruleset unsaid.
void renameAliasInRules(json::Slice<firewall::FirewallRuleV2>& rules, const std::string& oldName,
                        const std::string& newName);

// The ids of the rules naming the alias in those same places, each once, in
// rule order.
std::vector<std::string> rulesReferencingAlias(
    const json::Slice<firewall::FirewallRuleV2>& rules, const std::string& name);

// Start-up: adds the built-ins missing by name; saves only when it added one.
Error seedBuiltinAliases();

// The lines of a file, trimmed, without empty lines and "#" comments.
Error readLineList(const std::string& path, std::vector<std::string>& lines);

}  // namespace zyt::objects
