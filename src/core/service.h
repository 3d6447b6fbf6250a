#pragma once
#include <functional>
#include <string>

#include "core/router.h"
#include "core/startup.h"

namespace zyt::core {

// ZYT_API_ADDR, for tests and the demo; the appliance listens on 127.0.0.1:8080.
std::string apiListenAddress();

// Start-up, route table, listen and serve. Returns the process exit status:
// only a failure to listen or serve ends it, with status 1.
int runApi(const StartupSteps& steps, const std::function<void(Router&)>& registerRoutes);

}  // namespace zyt::core
