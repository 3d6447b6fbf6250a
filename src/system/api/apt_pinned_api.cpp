#include "system/api/apt_pinned_api.h"

#include <cstdio>

#include "platform/tasks.h"
#include "system/apt_pinned.h"

namespace zyt::system {

namespace {

struct StartedReply {
  bool started = true;
  std::string note;

  static constexpr std::string_view jsonName = "startedReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("started", &StartedReply::started),
                      json::field("note", &StartedReply::note)};
  }
};

}  // namespace

api::Result handleAPTStatus(const api::Request&) {
  refreshAPTStatus();
  return api::Reply::json(200, aptStateCopy());
}

api::Result handleAPTApply(const api::Request&) {
  spawnTask("apt upgrade", [] {
    if (Error err = applyAPTUpgrades()) {
      std::printf("[apt-upgrade] failed: %s\n", err.message().c_str());
      std::fflush(stdout);
    }
  });
  return api::Reply::json(202,
                          StartedReply{.note = "Debian package upgrade running in background. Poll "
                                               "/api/system/updates/apt for status."});
}

api::Result handleAPTHistory(const api::Request&) {
  return api::Reply::json(200, readAPTHistory());
}

}  // namespace zyt::system
