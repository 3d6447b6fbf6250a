#pragma once
// The single compiler of the firewall policy: the whole nft script of the
// user table inet zyt_user (timeout objects, alias and user-group sets, the
// three base chains with the fixed accepts that keep the appliance
// manageable above every user rule), followed by the NAT table. The apply,
// the preview, the quiet re-apply and the live diff all load, show or compare
// its text unchanged.
#include <mutex>
#include <string>

#include "firewall/expressions.h"
#include "firewall/model/firewall_v2.h"
#include "firewall/iface_resolver.h"

namespace zyt::firewall {

// Held for the whole of every render: renders run one at a time in the
// process. renderFirewallNftV2 takes it itself; never call it holding this.
extern std::mutex renderSerialMu;

// The script. Never fails: what cannot be rendered is left out, logged and
// published through the render report. The caller's configuration is not
// changed (the built-in zones are filled on a copy).
std::string renderFirewallNftV2(const IfaceResolver& resolver, FirewallConfigV2 cfg);

}  // namespace zyt::firewall
