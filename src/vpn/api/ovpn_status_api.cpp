#include "vpn/api/ovpn_status_api.h"

#include <fmt/core.h>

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
  if (c.enabled) {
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

  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("enabled");
  w.boolean(c.enabled);
  w.key("installed");
  w.boolean(commandExists("openvpn"));
  w.key("instance");
  w.string(c.instance);
  w.key("device");
  w.string(c.device);
  w.key("protocol");
  w.string(c.protocol);
  w.key("port");
  w.integer(c.port);
  w.key("service");
  json::encodeTo(w, service);
  w.key("clients");
  w.beginArray();
  for (const auto& s : connected) json::encodeTo(w, s);
  w.endArray();
  w.key("connected_count");
  w.integer(static_cast<int64_t>(connected.size()));
  w.key("total_clients");
  w.integer(static_cast<int64_t>(c.clients.size()));
  w.key("revoked_count");
  w.integer(revoked);
  w.key("firewall");
  json::encodeTo(w, ovpnFirewallStatus(c));
  if (OVPNCA ca; ovpnCAMetaFromDisk(ca)) {
    const int64_t days = ovpnDaysUntil(ca.not_after, host().ovpnNow());
    w.key("ca");
    w.beginObject();
    w.key("cn");
    w.string(ca.cn);
    w.key("not_after");
    w.string(ca.not_after);
    w.key("days_left");
    w.integer(days);
    w.key("expiring_soon");
    w.boolean(days < 90);
    w.endObject();
  }
  if (OVPNCRLInfo crl; !ovpnCRLInfo(crl)) {
    w.key("crl");
    json::encodeTo(w, crl);
    if (crl.expired) {
      w.key("crl_warning");
      w.string("the certificate revocation list has EXPIRED. OpenVPN treats that as fatal and refuses every "
               "client, including clients that were never revoked. Saving the OpenVPN settings rebuilds it.");
    }
  }
  if (!error.empty()) {
    w.key("error");
    w.string(error);
  }
  if (journal) {
    w.key("journal");
    w.beginArray();
    for (const auto& l : *journal) w.string(l);
    w.endArray();
  }
  w.endObject();
  return api::Reply::jsonText(200, std::move(out));
}

}  // namespace zyt::vpn
