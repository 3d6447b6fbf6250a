#pragma once
// The check a restored configuration file's "vpn" section must pass.
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::vpn {

// Strict decoding, the OpenVPN record rules and the WireGuard save and peer
// checks, every value taken as new.
Error checkRestoredVPNSection(const json::Value& section);
// After a restore: the WireGuard server file rendered from the restored
// section, and the OpenVPN certificates of clients it no longer lists revoked.
Error bringVPNInStepWithRestore();
// Adds the check to the restore's table of sections and the step above to
// its follow-ups; bound once at start.
void registerVPNRestoreCheck();

}  // namespace zyt::vpn
