#pragma once
// The LAN's DHCPv4 service: the first subnet of the Kea configuration, its
// reservations, the merged view of leases, neighbours and reservations, and
// one locked read-modify-write of the configuration file.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/guarded.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/write_precondition.h"

namespace zyt::appliance {

inline constexpr const char* kKeaConfigPath = "/etc/kea/kea-dhcp4.conf";
// Kea's own default memfile; whoever writes the Kea file names this one.
inline constexpr const char* kKeaLeaseFile = "/var/lib/kea/kea-leases4.csv";
inline constexpr const char* kDHCPApplyScript = "/opt/zyt-os/scripts/zyt-dhcp-apply.sh";
// The local domain handed to LAN clients.
inline constexpr const char* kLocalDomainName = "zyt.lan";

struct DHCPSubnet {
  std::string subnet, pool_from, pool_to, gateway, dns;
  int64_t lease_ttl = 0;
  static constexpr std::string_view jsonName = "dhcpSubnet";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("subnet", &DHCPSubnet::subnet),
                      json::field("pool_from", &DHCPSubnet::pool_from),
                      json::field("pool_to", &DHCPSubnet::pool_to),
                      json::field("gateway", &DHCPSubnet::gateway),
                      json::field("dns", &DHCPSubnet::dns),
                      json::field("lease_ttl", &DHCPSubnet::lease_ttl)};
  }
};

struct DHCPReservation {
  std::string mac, ip, hostname;
  static constexpr std::string_view jsonName = "dhcpReservation";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("mac", &DHCPReservation::mac),
                      json::field("ip", &DHCPReservation::ip),
                      json::field("hostname", &DHCPReservation::hostname, json::kOmitEmpty)};
  }
};

struct DHCPLease {
  std::string ip, mac, hostname, expires;
  int64_t remaining_s = 0;
  std::string state;
  bool reserved = false;
  std::string arp_status;
  static constexpr std::string_view jsonName = "dhcpLease";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ip", &DHCPLease::ip), json::field("mac", &DHCPLease::mac),
                      json::field("hostname", &DHCPLease::hostname),
                      json::field("expires", &DHCPLease::expires),
                      json::field("remaining_s", &DHCPLease::remaining_s),
                      json::field("state", &DHCPLease::state),
                      json::field("reserved", &DHCPLease::reserved),
                      json::field("arp_status", &DHCPLease::arp_status, json::kOmitEmpty)};
  }
};

DHCPSubnet readDHCPSubnet();
std::vector<DHCPReservation> readDHCPReservations();
// Leases, LAN neighbours and reservations, sorted by address.
std::vector<DHCPLease> readDHCPLeases();
// The same from given lease-file text and neighbour listings (one JSON text
// per LAN interface), at `nowUnix`.
std::vector<DHCPLease> mergeDHCPLeases(const std::vector<DHCPReservation>& reservations,
                                       std::string_view leaseFile,
                                       const std::vector<std::string>& neighbourListings,
                                       int64_t nowUnix);

// Serialises every writer of the Kea file (both editors, setup, restore): a
// work lock of rank 2 (platform/guarded.h).
WaitedMutex& keaConfigMutex();
// The Kea file's text as its sorted-key document; it must be one JSON object.
Error parseKeaConfig(std::string_view text, nlohmann::json& out);
// The interfaces the appliance's own Kea file serves (Dhcp4's
// interfaces-config); none when the file is missing or unreadable.
std::vector<std::string> keaConfigInterfaces();
// Puts `text` in place as the Kea file, with the mode and group every
// writer of it gives it (Kea reads it as its own group): a copy whose group
// cannot be set never goes live, and the error says so. The caller holds
// keaConfigMutex().
Error replaceKeaConfig(std::string_view text);
// Reads, decodes, edits and renames the file back; nothing is written when
// the editor fails. Takes keaConfigMutex() itself.
Error mutateKeaConfig(const std::function<Error(nlohmann::json&)>& editor);
// The stored reservations, for the tag of the reservation list.
StoredState dhcpReservationsState();
// The first subnet of a decoded configuration, or an error.
Error firstKeaSubnet(nlohmann::json& cfg, nlohmann::json*& subnet);

// Runs kDHCPApplyScript, its output combined: it puts the Kea file in force.
RunResult runDHCPApply();

bool looksLikeIPv4(std::string_view s);
bool looksLikeMAC(std::string_view s);
// A reservation's host name, as the editor and a restore take it: no line
// breaks, tabs or other control characters. The error names the value.
Error checkReservationHostname(std::string_view hostname);
bool ipLess(std::string_view a, std::string_view b);
// A text that passes looksLikeIPv4 without its leading zeros.
std::string canonicalIPv4(std::string_view s);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::DHCPSubnet);
ZYT_JSON_EXTERN(zyt::appliance::DHCPReservation);
ZYT_JSON_EXTERN(zyt::appliance::DHCPLease);
