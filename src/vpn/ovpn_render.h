#pragma once
// The texts made from the OpenVPN settings: the server's configuration file,
// a client's profile and the client-config directory that gives clients
// their fixed tunnel address; and the paths of the server's own files.
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "vpn/ovpn_checks.h"

namespace zyt::vpn {

std::string ovpnConfDir();  // "/etc/openvpn/server"
std::string ovpnRunDir();   // "/run/openvpn-server"
std::string ovpnIPPPath();
std::string ovpnCCDDir();
// The instance goes through ovpnSafeInstance.
std::string ovpnConfPathFor(std::string_view instance);
std::string ovpnStatusPathFor(std::string_view instance);
std::string ovpnMgmtSockFor(std::string_view instance);

// "1.3" only for exactly "1.3".
std::string ovpnTLSFloor(std::string_view v);
// The text, or "" when it holds a double quote, CR, LF, NUL or backslash.
std::string ovpnSafePush(std::string_view v);
std::string ovpnCertOnly(std::string_view pem);
std::string ovpnInlineBlock(std::string_view tag, std::string_view text);

// Client name -> client-config file content, for the clients that get one
// (`c` already filled with defaults).
std::map<std::string, std::string> ovpnCCDContents(const OVPNConfig& c);

// Never fails: a value that cannot be written safely leaves its line out.
std::string renderOVPNServerConf(const OVPNConfig& cfg);
std::string renderOVPNClientProfile(std::string_view caPEM, std::string_view certPEM, std::string_view keyPEM,
                                    std::string_view staticKey, const OVPNConfig& cfg, const OVPNClient& client);

Error ovpnWriteCCDFiles(const OVPNConfig& cfg);

}  // namespace zyt::vpn
