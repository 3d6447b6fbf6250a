#pragma once
// Binds the VPN service's replaceable functions to the real ones at start
// (tests bind stand-ins instead).
namespace zyt::vpn {

void bindVPNServices();

}  // namespace zyt::vpn
