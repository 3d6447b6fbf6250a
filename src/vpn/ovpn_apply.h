#pragma once
// Bringing the host to what the OpenVPN settings describe: the server's file
// written and checked by openvpn itself, its port free, its unit enabled and
// restarted, its interface registered; or all of it taken down.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/outcome.h"
#include "vpn/ovpn_checks.h"
#include "vpn/wireguard.h"

namespace zyt::vpn {

struct OVPNApplyResult {
  bool enabled = false;
  std::string instance;
  std::string device;
  std::string state;  // "up" or "down"; empty when a step failed
  int64_t port = 0;
  std::string unit;
  std::optional<int64_t> clients_configured;
  std::string error;
  std::optional<json::Slice<std::string>> journal;
  std::string crl_error;
  std::string ccd_error;
  std::string iface_error;
  std::string dns_error;
  json::Slice<StepFailure> warnings;  // failed steps the state goes on without

  static constexpr std::string_view jsonName = "OVPNApplyResult";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = OVPNApplyResult;
    return json::Fields{field("enabled", &R::enabled),
                      field("instance", &R::instance),
                      field("device", &R::device),
                      field("state", &R::state, kOmitEmpty),
                      field("port", &R::port, kOmitEmpty),
                      field("unit", &R::unit, kOmitEmpty),
                      field("clients_configured", &R::clients_configured, kOmitEmpty),
                      field("error", &R::error, kOmitEmpty),
                      field("journal", &R::journal, kOmitEmpty),
                      field("crl_error", &R::crl_error, kOmitEmpty),
                      field("ccd_error", &R::ccd_error, kOmitEmpty),
                      field("iface_error", &R::iface_error, kOmitEmpty),
                      field("dns_error", &R::dns_error, kOmitEmpty),
                      field("warnings", &R::warnings, kOmitEmpty)};
  }
};

// "state" is "down" only when the unit was stopped; otherwise "error" says why.
struct OVPNStopResult {
  std::string state;
  std::string instance;
  std::string unit;
  std::string error;

  static constexpr std::string_view jsonName = "ovpnOVPNStopResult";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("state", &OVPNStopResult::state, kOmitEmpty),
                      field("instance", &OVPNStopResult::instance),
                      field("unit", &OVPNStopResult::unit, kOmitEmpty),
                      field("error", &OVPNStopResult::error, kOmitEmpty)};
  }
};

// Callers hold the VPN lock.
OVPNApplyResult applyOpenVPN(const OVPNConfig& cfg);
// What an apply failed at, for a reply that does not carry its result (a
// change of the key material): the stop, the failed steps and the warnings.
json::Slice<StepFailure> ovpnApplyWarnings(const OVPNApplyResult& r);
// Stops the server's unit, which starts again on the next apply. Callers hold
// the VPN lock.
OVPNStopResult stopOpenVPN(const OVPNConfig& cfg);
// Stops the instance's unit, then disables it and removes its file. A unit
// that did not stop is the error and nothing else is touched; the other
// failed steps go to `warnings`. An invalid name does nothing.
Error ovpnTearDown(std::string_view instance, Steps& warnings);
// The stored section (the host's ovpnReadVPNConfig) with `cfg` in place of its OpenVPN part.
Error ovpnRegisterFromApply(const OVPNConfig& cfg);

Error ovpnPreflightConf(const std::string& path);
// The listening process's name, "another process", or "" when the port is free.
std::string ovpnPortHolder(std::string_view protocol, int64_t port);
std::vector<std::string> ovpnJournalTail(const std::string& unit, int n);
std::string ovpnConfWriteHint(const Error& err);
Error ovpnPrepareRunDir();
Error ovpnWriteConfFile(const std::string& path, std::string_view data);

// The highest free client address of the tunnel network.
Error ovpnNextFreeIP(const OVPNConfig& cfg, std::string& out);
void ovpnLogProfileDownload(std::string_view name, std::string_view id, std::string_view user);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::OVPNApplyResult);
