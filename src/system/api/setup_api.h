#pragma once
// The first-boot wizard's routes. They serve a machine nobody has signed in
// to yet, so they are open; detection closes once setup is complete and
// completion is refused from then on.
#include <mutex>
#include <vector>

#include "core/api.h"
#include "core/router.h"

namespace zyt::system {

// Held while a completion is checked, validated and started.
extern std::mutex setupLock;

api::Result handleSetupState(const api::Request& req);
api::Result handleSetupDetect(const api::Request& req);
api::Result handleSetupComplete(const api::Request& req);

std::vector<core::Route> setupRoutes();

}  // namespace zyt::system
