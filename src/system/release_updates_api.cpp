#include "system/release_updates_api.h"

#include "system/package_lock.h"
#include "system/release_manifest.h"

namespace zyt::lifecycle {

api::Result handleUpdatesStatus(const api::Request&) {
  UpdateState s = updateStateCopy();
  s.current_version = currentBoxVersion();
  return api::Reply::json(200, s);
}

api::Result handleUpdatesCheck(const api::Request&) {
  if (Error err = pollManifest()) return api::Failure(502, err.message());
  return api::Reply::json(200, updateStateCopy());
}

std::vector<core::Route> releaseUpdateRoutes() {
  const std::string any(core::kAnyMethod);
  return {
      {any, "/api/system/updates", handleUpdatesStatus},
      {"POST", "/api/system/updates/check", handleUpdatesCheck},
  };
}

}  // namespace zyt::lifecycle
