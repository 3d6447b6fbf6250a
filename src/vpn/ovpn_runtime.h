#pragma once
// The running OpenVPN server: single commands over its management socket,
// the client list of its status file, and the state of its unit.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "vpn/ovpn_checks.h"

namespace zyt::vpn {

struct OVPNClientStatus {
  std::string common_name;
  std::string client_id;
  std::string real_address;
  std::string virtual_address;
  std::string virtual_ipv6;
  int64_t bytes_received = 0;
  int64_t bytes_sent = 0;
  int64_t connected_since = 0;
  int64_t connected_secs = 0;
  std::string data_cipher;
  std::string username;

  static constexpr std::string_view jsonName = "OVPNClientStatus";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = OVPNClientStatus;
    return json::Fields{field("common_name", &R::common_name),
                      field("client_id", &R::client_id, kOmitEmpty),
                      field("real_address", &R::real_address),
                      field("virtual_address", &R::virtual_address),
                      field("virtual_ipv6", &R::virtual_ipv6, kOmitEmpty),
                      field("bytes_received", &R::bytes_received),
                      field("bytes_sent", &R::bytes_sent),
                      field("connected_since", &R::connected_since),
                      field("connected_secs", &R::connected_secs),
                      field("data_cipher", &R::data_cipher, kOmitEmpty),
                      field("username", &R::username, kOmitEmpty)};
  }
};

struct OVPNServiceState {
  std::string unit;
  std::string active;
  std::string enabled;

  static constexpr std::string_view jsonName = "OVPNServiceState";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("unit", &OVPNServiceState::unit), field("active", &OVPNServiceState::active),
                      field("enabled", &OVPNServiceState::enabled)};
  }
};

// One command, one answer; 3 s to connect and 3 s for the exchange.
Error ovpnMgmt(std::string_view instance, std::string_view command, std::string& answer);
Error ovpnKillClient(std::string_view instance, std::string_view commonName);
std::string firstLineWithPrefix(std::string_view text, std::string_view prefix);

std::vector<OVPNClientStatus> parseOVPNStatus(std::string_view text, const std::vector<OVPNClient>& clients);
Error ovpnReadStatus(std::string_view instance, const std::vector<OVPNClient>& clients,
                     std::vector<OVPNClientStatus>& out);
OVPNServiceState ovpnServiceState(std::string_view instance);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::OVPNClientStatus);
ZYT_JSON_EXTERN(zyt::vpn::OVPNServiceState);
