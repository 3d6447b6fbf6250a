#pragma once
// Replacing a generated file so that a reader (a daemon at reload, another
// request) sees either the old content or the new, never half of it.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zyt {

// Writes `data` to PATH.tmp with exactly `mode` (set before any byte is
// written), then renames it over `path`; the write or the rename error.
Error writeFileSafe(const std::string& path, std::string_view data, mode_t mode);

}  // namespace zyt
