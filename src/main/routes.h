#pragma once
// The API's route table: where the handlers of every feature meet.
#include <vector>

#include "core/router.h"

namespace zyt {

std::vector<core::Route> apiRoutes();

}  // namespace zyt
