#include "vpn/api/ovpn_status_api.h"

#include <fmt/core.h>

#include <optional>
#include <vector>

#include "platform/text.h"
#include "platform/host_tools.h"
#include "vpn/ovpn_apply.h"
#include "vpn/ovpn_ca.h"
#include "vpn/ovpn_crl.h"
#include "vpn/ovpn_render.h"
#include "vpn/ovpn_runtime.h"
#include "vpn/vpn_host.h"
#include "vpn/wireguard.h"
#include "vpn/vpn_firewall_status.h"

namespace zyt::vpn {

namespace {

struct CAExpiry {
  std::string cn;
  std::string not_after;
  int64_t days_left = 0;
  bool expiring_soon = false;

  static constexpr std::string_view jsonName = "ovpnCAExpiry";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("cn", &CAExpiry::cn), field("not_after", &CAExpiry::not_after),
                      field("days_left", &CAExpiry::days_left),
                      field("expiring_soon", &CAExpiry::expiring_soon)};
  }
};

struct StatusReply {
  bool enabled = false;
  bool installed = false;
  std::string instance;
  std::string device;
  std::string protocol;
  int64_t port = 0;
  OVPNServiceState service;
  std::vector<OVPNClientStatus> clients;
  int64_t connected_count = 0;
  int64_t total_clients = 0;
  int64_t revoked_count = 0;
  VPNFirewallBlock firewall;
  std::optional<CAExpiry> ca;
  std::optional<OVPNCRLInfo> crl;
  std::string crl_warning;
  std::string error;
  std::optional<std::vector<std::string>> journal;

  static constexpr std::string_view jsonName = "ovpnStatusReply";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = StatusReply;
    return json::Fields{field("enabled", &R::enabled),
                      field("installed", &R::installed),
                      field("instance", &R::instance),
                      field("device", &R::device),
                      field("protocol", &R::protocol),
                      field("port", &R::port),
                      field("service", &R::service),
                      field("clients", &R::clients),
                      field("connected_count", &R::connected_count),
                      field("total_clients", &R::total_clients),
                      field("revoked_count", &R::revoked_count),
                      field("firewall", &R::firewall),
                      field("ca", &R::ca, kOmitEmpty),
                      field("crl", &R::crl, kOmitEmpty),
                      field("crl_warning", &R::crl_warning, kOmitEmpty),
                      field("error", &R::error, kOmitEmpty),
                      field("journal", &R::journal, kOmitEmpty)};
  }
};

}  // namespace

int64_t ovpnDaysUntil(std::string_view rfc3339, int64_t nowNanos) {
  const auto at = text::parseRFC3339(rfc3339);
  if (!at) return 0;
  constexpr int64_t kHour = 3600LL * 1'000'000'000LL;
  return ((*at - nowNanos) / kHour) / 24;
}

api::Result handleOpenVPNStatus(const api::Request&) {
  VPNConfig section;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, section)) return *failure;
  const OVPNConfig& c = section.openvpn;
  int64_t revoked = 0;
  for (const auto& cl : c.clients) revoked += cl.revoked ? 1 : 0;
  const OVPNServiceState service = ovpnServiceState(c.instance);

  std::vector<OVPNClientStatus> connected;
  std::string error;
  std::optional<std::vector<std::string>> journal;
  if (Error err = ovpnCheckInstance(c.instance)) {
    error = err.message();
  } else if (c.enabled) {
    if (service.active == "active") {
      if (auto err = ovpnReadStatus(c.instance, c.clients, connected)) {
        connected.clear();
        error = fmt::format("the server is running but its status file could not be read ({}): {}",
                            ovpnStatusPathFor(c.instance), err.message());
      }
    } else {
      error = fmt::format("{} is not running ({})", service.unit, service.active);
      journal = ovpnJournalTail(service.unit, 20);
    }
  }

  StatusReply reply{.enabled = c.enabled,
                    .installed = commandExists("openvpn"),
                    .instance = c.instance,
                    .device = c.device,
                    .protocol = c.protocol,
                    .port = c.port,
                    .service = service,
                    .connected_count = static_cast<int64_t>(connected.size()),
                    .total_clients = static_cast<int64_t>(c.clients.size()),
                    .revoked_count = revoked,
                    .firewall = ovpnFirewallStatus(c),
                    .error = error,
                    .journal = journal};
  reply.clients = std::move(connected);
  if (OVPNCA ca; ovpnCAMetaFromDisk(ca)) {
    const int64_t days = ovpnDaysUntil(ca.not_after, host().ovpnNow());
    reply.ca = CAExpiry{.cn = ca.cn, .not_after = ca.not_after, .days_left = days, .expiring_soon = days < 90};
  }
  if (OVPNCRLInfo crl; !ovpnCRLInfo(crl)) {
    if (crl.expired) {
      reply.crl_warning = "the certificate revocation list has EXPIRED. OpenVPN treats that as fatal and refuses "
                          "every client, including clients that were never revoked. Saving the OpenVPN settings "
                          "rebuilds it.";
    }
    reply.crl = crl;
  }
  return api::Reply::json(200, reply);
}

}  // namespace zyt::vpn
