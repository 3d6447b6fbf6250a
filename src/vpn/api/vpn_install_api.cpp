#include "vpn/api/vpn_install_api.h"

#include "system/package_lock.h"
#include "vpn/vpn_install.h"

namespace zyt::vpn {
namespace {

struct AlreadyReply {
  bool ok = true;
  bool already = true;

  static constexpr std::string_view jsonName = "vpnInstallAlready";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ok", &AlreadyReply::ok), json::field("already", &AlreadyReply::already)};
  }
};

struct InstalledReply {
  bool ok = true;
  bool installed = true;

  static constexpr std::string_view jsonName = "vpnInstallDone";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ok", &InstalledReply::ok),
                      json::field("installed", &InstalledReply::installed)};
  }
};

api::Result installReply(VPNTool tool) {
  const VPNToolInstall r = installVPNTool(tool, system::setAptInstall);
  if (r.error) return api::internal(r.error.message());
  if (r.already) return api::Reply::json(200, AlreadyReply{});
  return api::Reply::json(200, InstalledReply{});
}

}  // namespace

api::Result handleOpenVPNInstall(const api::Request&) { return installReply(VPNTool::kOpenVPN); }

api::Result handleWireGuardInstall(const api::Request&) { return installReply(VPNTool::kWireGuard); }

}  // namespace zyt::vpn
