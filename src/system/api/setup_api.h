#pragma once
// The first-boot wizard's routes. They serve a machine nobody has signed in
// to yet, so they are open; detection closes once setup is complete and
// completion is refused from then on.
#include <cstddef>

#include "core/api.h"

namespace zyt::system {

// A stranger's request: keep what it may send small.
inline constexpr size_t kSetupBodyLimit = size_t{64} << 10;

api::Result handleSetupState(const api::Request& req);
api::Result handleSetupDetect(const api::Request& req);
api::Result handleSetupComplete(const api::Request& req);

}  // namespace zyt::system
