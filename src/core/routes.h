#pragma once
#include "core/router.h"

namespace zyt::core {

// The API's route table.
void registerRoutes(Router& router);

}  // namespace zyt::core
