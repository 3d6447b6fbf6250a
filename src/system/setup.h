#pragma once
// The first-boot wizard's view of the machine and its completion request:
// whether setup is done, what hardware and links are there, and the checks
// a request passes before anything of it is applied.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt::system {

inline constexpr const char* kSetupDoneMarker = "/var/lib/zyt/setup-done";
inline constexpr const char* kDefaultHostname = "zyt";
inline constexpr const char* kDefaultTimezone = "Asia/Kolkata";
// The start of the LAN network a fresh image uses; an address in it is no
// WAN hint.
inline constexpr const char* kDefaultLANStart = "172.30.30.";

struct SetupState {
  bool completed = false;
  std::string completed_at;
  std::string zyt_version;
  // Steps of the last apply that failed; only once setup is complete.
  json::Slice<std::string> apply_failures;

  static constexpr std::string_view jsonName = "SetupState";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = SetupState;
    return json::Fields{field("completed", &R::completed),
                      field("completed_at", &R::completed_at, kOmitEmpty),
                      field("zyt_version", &R::zyt_version),
                      field("apply_failures", &R::apply_failures, kOmitEmpty)};
  }
};

struct IfaceDetected {
  std::string name, mac, state;
  bool has_carrier = false;
  std::string ipv4, speed, suggested;

  static constexpr std::string_view jsonName = "IfaceDetected";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = IfaceDetected;
    return json::Fields{field("name", &R::name),
                      field("mac", &R::mac, kOmitEmpty),
                      field("state", &R::state),
                      field("has_carrier", &R::has_carrier),
                      field("ipv4", &R::ipv4, kOmitEmpty),
                      field("speed", &R::speed, kOmitEmpty),
                      field("suggested", &R::suggested, kOmitEmpty)};
  }
};

struct SetupDetect {
  json::Slice<IfaceDetected> interfaces;
  int64_t cpu_cores = 0, ram_mb = 0, disk_gb = 0;
  std::string hostname, timezone;

  static constexpr std::string_view jsonName = "SetupDetect";
  static constexpr auto jsonFields() {
    using json::field;
    using R = SetupDetect;
    return json::Fields{field("interfaces", &R::interfaces), field("cpu_cores", &R::cpu_cores),
                      field("ram_mb", &R::ram_mb),         field("disk_gb", &R::disk_gb),
                      field("hostname", &R::hostname),     field("timezone", &R::timezone)};
  }
};

struct SetupCompleteRequest {
  std::string admin_username, admin_password, hostname, timezone;
  std::string wan_interface, wan_method, wan_static_ip, wan_static_gateway;
  json::Slice<std::string> wan_static_dns;
  std::string lan_interface, lan_ip;
  int64_t lan_prefix = 0;
  bool dhcp_enabled = false;
  std::string dhcp_start, dhcp_end;
  bool threat_intel_enabled = false;
  json::Slice<std::string> url_categories;

  static constexpr std::string_view jsonName = "SetupCompleteRequest";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kSecret;
    using R = SetupCompleteRequest;
    return json::Fields{field("admin_username", &R::admin_username),
                      field("admin_password", &R::admin_password, kSecret),
                      field("hostname", &R::hostname),
                      field("timezone", &R::timezone),
                      field("wan_interface", &R::wan_interface),
                      field("wan_method", &R::wan_method),
                      field("wan_static_ip", &R::wan_static_ip),
                      field("wan_static_gateway", &R::wan_static_gateway),
                      field("wan_static_dns", &R::wan_static_dns),
                      field("lan_interface", &R::lan_interface),
                      field("lan_ip", &R::lan_ip),
                      field("lan_prefix", &R::lan_prefix),
                      field("dhcp_enabled", &R::dhcp_enabled),
                      field("dhcp_start", &R::dhcp_start),
                      field("dhcp_end", &R::dhcp_end),
                      field("threat_intel_enabled", &R::threat_intel_enabled),
                      field("url_categories", &R::url_categories)};
  }
};

bool setupComplete();
// Writes the marker that closes the wizard, stamped with the current time.
Error markSetupDone();
// A successful restore closes the wizard too; bound once at start.
void registerSetupRestoreFollowUp();
SetupState readSetupState();
SetupDetect detectSystem();

// The trimmed content of a system path; empty when it cannot be read.
std::string readFileTrim(std::string_view path);
int64_t countCPUs();
int64_t readMemMB();
int64_t rootDiskGB();

// Marks the WAN and LAN candidates in place: the first interface with an
// IPv4 address outside the default LAN is the WAN (else the first one), the
// first other one the LAN.
void suggestRoles(std::vector<IfaceDetected>& ifaces);

// Fills the defaults into `req`; the first rule it breaks, else nothing.
Error validateSetupRequest(SetupCompleteRequest& req);

// The LAN network of a validated request, e.g. "192.168.1.0/24".
std::string setupLANNetwork(const SetupCompleteRequest& req);

// Failed apply steps, kept beside the marker so that the state shows them
// after a restart too. An empty list removes the record.
Error writeApplyFailures(const std::vector<std::string>& steps);
std::vector<std::string> readApplyFailures();

}  // namespace zyt::system

ZYT_JSON_EXTERN(zyt::system::SetupState);
ZYT_JSON_EXTERN(zyt::system::IfaceDetected);
ZYT_JSON_EXTERN(zyt::system::SetupDetect);
ZYT_JSON_EXTERN(zyt::system::SetupCompleteRequest);
