#pragma once
// The check a restored configuration file's "vpn" section must pass.
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::vpn {

// Strict decoding, the OpenVPN record rules and the WireGuard save and peer
// checks, every value taken as new.
Error checkRestoredVPNSection(const json::Value& section);
// Adds it to the restore's table of sections; bound once at start.
void registerVPNRestoreCheck();

}  // namespace zyt::vpn
