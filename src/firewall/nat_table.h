#pragma once
// The NAT table inet zyt_nat, rendered after the user table into the same
// script.
#include <string>
#include <string_view>

#include "firewall/model/firewall_v2.h"

namespace zyt::firewall {

// The whole NAT table, beginning with an empty line, or "" when there is
// nothing to translate. `masqueradeLine` is the VPN masquerade statement, or "".
std::string renderNATTableWith(std::string_view masqueradeLine, const FirewallConfigV2& cfg);

}  // namespace zyt::firewall
