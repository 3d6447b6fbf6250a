#pragma once
// "/api/system/backup", "/api/system/restore", "/api/system/power" and
// "/api/system/time".
#include <cstddef>

#include "core/api.h"

namespace zyt::appliance {

// A larger restore upload is refused with 413 before it is read.
inline constexpr size_t kRestoreUploadLimit = size_t{64} << 20;

api::Result handleSystemBackup(const api::Request& req);
api::Result handleSystemRestore(const api::Request& req);
api::Result handleSystemPower(const api::Request& req);
api::Result handleSystemTime(const api::Request& req);

}  // namespace zyt::appliance
