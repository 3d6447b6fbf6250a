#pragma once
#include "core/router.h"

namespace zyt {

// The API's route table: where the handlers of every feature meet.
void registerRoutes(core::Router& router);

}  // namespace zyt
