#include "vpn/api/ovpn_service_api.h"

#include <mutex>

#include "vpn/ovpn_apply.h"
#include "vpn/ovpn_render.h"
#include "vpn/wireguard.h"
#include "platform/json.h"

namespace zyt::vpn {
namespace {

struct ServiceBody {
  std::string action;

  static constexpr std::string_view jsonName = "ovpnServiceRequest";
  static constexpr auto jsonFields() { return json::Fields{json::field("action", &ServiceBody::action)}; }
};

template <class Applied>
struct AppliedReply {
  Applied applied;
  std::string note;

  static constexpr std::string_view jsonName = "ovpnServiceReply";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("applied", &AppliedReply::applied),
                      field("note", &AppliedReply::note, json::kOmitEmpty)};
  }
};

}  // namespace

api::Result handleOpenVPNService(const api::Request& req) {
  ServiceBody body;
  if (!req.tryDecodeObject(body)) return api::invalid("invalid body");
  const OVPNConfig cfg = readVPNConfig().openvpn;
  if (body.action == "stop") {
    OVPNStopResult stopped = stopOpenVPN(cfg);
    std::string note;
    if (stopped.state == "down") {
      note = "the service is stopped. It starts again on the next save or reboot while OpenVPN is enabled.";
    }
    return api::Reply::json(200, AppliedReply<OVPNStopResult>{std::move(stopped), std::move(note)});
  }
  if (body.action == "start" || body.action == "restart") {
    if (!cfg.enabled) return api::invalid("the OpenVPN server is disabled — enable it first");
    return api::Reply::json(200, AppliedReply<OVPNApplyResult>{applyOpenVPN(cfg), ""});
  }
  return api::invalid("action must be start, stop or restart");
}

api::Result handleOpenVPNPreviewConf(const api::Request&) {
  VPNConfig section;
  if (auto failure = api::readForPage(readVPNConfigForUpdate, section)) return *failure;
  auto reply =
      api::Reply::bytes(200, renderOVPNServerConf(section.openvpn), "text/plain; charset=utf-8");
  reply.header("Cache-Control", "no-store");
  return reply;
}

}  // namespace zyt::vpn
