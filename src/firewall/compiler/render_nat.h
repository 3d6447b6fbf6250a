#pragma once
// The NAT table inet zyt_nat, rendered after the user table into the same
// script: the DNAT lines in prerouting (the inspection redirects stand in
// the user table, inspection_redirects.h), the SNAT
// lines, the VPN masquerade line and the source translation of the
// appliance's own traffic that a gateway reroutes (policy_routing.h) in
// postrouting. Every line that matches an address states its family, as nft
// demands of addresses in an inet table.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/compiler/gateway_facts.h"
#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "firewall/compiler/render_report.h"

namespace zyt::firewall {

// Where a render notes the stored NAT rules it left out: the refusal in the
// report, and the rule id with the chains it belongs to in `absent`, so the
// report publishes it; and the render's gateway facts. Each may be null.
struct NATRenderNotes {
  RenderReport* report = nullptr;
  std::map<std::string, std::vector<std::string>>* absent = nullptr;
  const GatewayFacts* gateways = nullptr;
};

// The whole NAT table, beginning with an empty line, or "" when there is
// nothing to translate. `masqueradeLine` is the VPN masquerade statement, or
// "". Every enabled NAT rule is checked again as the API checks it; one that
// fails is left out, logged and noted.
std::string renderNATTableWith(std::string_view masqueradeLine, const FirewallConfigV2& cfg,
                               NATRenderNotes notes = {});

// Why the stored rule is left out of the table (the checks of the API, run
// again on the record, which they complete with its defaults), or no
// refusal. The analyses list the same refusal without rendering.
Refusal natRuleRefusal(objects::NATRule& rule);

// One line without indentation; the rule must have passed validateNATRule.
// A one-to-one rule maps its destination host (the outside address) to the
// translated address (the inside host) inbound, and its SNAT line is the
// mirror: the inside host's traffic leaves as the outside address, on any
// port (the ports select the inbound half). Without a destination host there
// is no outside address, and the SNAT line is "". An outbound rule's SNAT
// line carries its ports; the translated port is never written there.
std::string renderDNATLine(const objects::NATRule& rule);
std::string renderSNATLine(const objects::NATRule& rule);

// The address match of a "host" or "network" endpoint in the value's own
// family ("ip saddr 203.0.113.5", "ip6 daddr 2001:db8::/64"); "" for the
// other kinds and for a value that does not parse. `key` is "saddr" or "daddr".
std::string endpointToNftSimple(const Endpoint& ep, std::string_view key);

}  // namespace zyt::firewall
