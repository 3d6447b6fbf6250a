#pragma once
// "/api/firewall/preview" shows the script the saved configuration compiles
// to with nft's verdict on it (nothing is loaded); "/api/firewall/live" shows
// the kernel's whole ruleset. The work is in firewall/preview.h.
#include "core/api.h"

namespace zyt::firewall {

// Any method.
api::Result handleFirewallPreview(const api::Request& req);
// Any method.
api::Result handleFirewallLive(const api::Request& req);

}  // namespace zyt::firewall
