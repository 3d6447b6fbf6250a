#pragma once
// The generic JSON value itself, for the units that look inside one (build,
// query or walk it); records encode and decode through "platform/json.h"
// alone.
#include <nlohmann/json.hpp>

#include "platform/json.h"
