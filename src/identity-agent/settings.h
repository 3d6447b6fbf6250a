#pragma once
// The identity settings, read afresh from the configuration file at every
// sign-in, so that a change made through zyt-api needs no restart.
#include <string_view>

#include "model/inspection_config.h"

namespace zyt::agent {

// A missing, unreadable or non-JSON file gives the empty (disabled)
// settings; a key of the wrong type is skipped alone. An empty group_attr
// reads as "memberOf".
inspection::Identity loadConfig();
inspection::Identity parseConfig(std::string_view text);

}  // namespace zyt::agent
