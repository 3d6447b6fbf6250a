#include "firewall/nat_table.h"

namespace zyt::firewall {

// Renders no table yet: NAT rules, inspection redirects and the VPN
// masquerade line are not translated, so the script carries no inet zyt_nat.
std::string renderNATTableWith(std::string_view masqueradeLine, const FirewallConfigV2& cfg) {
  (void)masqueradeLine;
  (void)cfg;
  return "";
}

}  // namespace zyt::firewall
