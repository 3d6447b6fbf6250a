#include "vpn/api/vpn_install_api.h"

#include "system/package_lock.h"
#include "vpn/vpn_install.h"

namespace zyt::vpn {
namespace {

struct AlreadyReply {
  bool ok = true;
  bool already = true;
  json::Slice<StepFailure> warnings;

  static constexpr std::string_view jsonName = "vpnInstallAlready";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ok", &AlreadyReply::ok), json::field("already", &AlreadyReply::already),
                        json::field("warnings", &AlreadyReply::warnings, json::kOmitEmpty)};
  }
};

struct InstalledReply {
  bool ok = true;
  bool installed = true;
  json::Slice<StepFailure> warnings;

  static constexpr std::string_view jsonName = "vpnInstallDone";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ok", &InstalledReply::ok),
                        json::field("installed", &InstalledReply::installed),
                        json::field("warnings", &InstalledReply::warnings, json::kOmitEmpty)};
  }
};

api::Result installReply(VPNTool tool) {
  const VPNToolInstall r = installVPNTool(tool, system::setAptInstall);
  if (r.error) return api::internal(r.error.message());
  if (r.already) return api::Reply::json(200, AlreadyReply{.warnings = r.warnings.warnings()});
  return api::Reply::json(200, InstalledReply{.warnings = r.warnings.warnings()});
}

}  // namespace

api::Result handleOpenVPNInstall(const api::Request&) { return installReply(VPNTool::kOpenVPN); }

api::Result handleWireGuardInstall(const api::Request&) { return installReply(VPNTool::kWireGuard); }

}  // namespace zyt::vpn
