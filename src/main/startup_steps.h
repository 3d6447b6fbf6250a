#pragma once
// zyt-api's start-up steps, in their order (see core/startup.h).
#include <vector>

#include "core/sessions.h"
#include "core/startup.h"

namespace zyt {

std::vector<core::StartupStep> startupSteps(core::SessionStore& sessions);

}  // namespace zyt
