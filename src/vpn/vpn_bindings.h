#pragma once
// Binds the firewall's VPN hooks to the VPN engine at start.
namespace zyt::vpn {

void bindVPNServices();

}  // namespace zyt::vpn
