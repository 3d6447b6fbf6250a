#pragma once
// The host's interfaces with their live state, joined with the roles and
// labels the administrator stored under "interfaces" of the configuration
// file; the rows of the interface page and of the dashboard.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "model/interface_roles.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::appliance {

inline constexpr const char* kValidRoles[] = {"wan", "lan", "dmz", "opt1", "opt2", "unassigned"};

// One stored entry as the page's save and a restore take it: a name an
// interface may have (names reach nft through the zones), one of the valid
// roles and a label of at most 32 bytes.
Error checkIfaceConfig(const std::string& name, const IfaceConfig& c);

struct IfaceFull {
  std::string name, role, label, description, status;
  bool carrier = false;
  std::string mac, addr, speed, duplex, data;

  static constexpr std::string_view jsonName = "ifaceFull";
  static constexpr auto jsonFields() {
    using json::field;
    using R = IfaceFull;
    return json::Fields{field("name", &R::name),     field("role", &R::role),
                      field("label", &R::label),   field("description", &R::description),
                      field("status", &R::status), field("carrier", &R::carrier),
                      field("mac", &R::mac),       field("addr", &R::addr),
                      field("speed", &R::speed),   field("duplex", &R::duplex),
                      field("data", &R::data)};
  }
};

struct IfaceRow {
  std::string name, status, protocol, speed, data, mac, addr;

  static constexpr std::string_view jsonName = "ifaceRow";
  static constexpr auto jsonFields() {
    using json::field;
    using R = IfaceRow;
    return json::Fields{field("name", &R::name),         field("status", &R::status),
                      field("protocol", &R::protocol), field("speed", &R::speed),
                      field("data", &R::data),         field("mac", &R::mac),
                      field("addr", &R::addr)};
  }
};

// One interface of the `ip -j -br addr show` listing.
struct IPBrief {
  std::string ifname, operstate, address, firstAddr;
};
// Nothing (an error) when the output is not a JSON list of objects.
Error parseIPBrief(std::string_view out, std::vector<IPBrief>& rows);

json::Slice<IfaceRow> readInterfaces();
// The dashboard's status over the rows readInterfaces lists.
std::string overallSystemStatus(const std::vector<IfaceRow>& rows);
// The note shown beside a status.
std::string systemStatusNote(const std::string& status);
json::Slice<IfaceFull> buildInterfacesFull();

std::string ifSpeed(const std::string& name);
std::string ifDuplex(const std::string& name);
// One interface's rate over a 200 ms sample.
std::string ifDataRate(const std::string& name);
// The rates of several interfaces over one shared 200 ms window, in order.
std::vector<std::string> ifDataRates(const std::vector<std::string>& names);
// The rate text of `bytes` grown over 200 ms; a fall reads "0 bps".
std::string formatDataRate(uint64_t before, uint64_t after);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::IfaceFull);
ZYT_JSON_EXTERN(zyt::appliance::IfaceRow);
