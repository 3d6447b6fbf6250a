#pragma once
// The sign-in routes: "/api/login" and "/api/logout" (POST), "/api/me" (any
// method).
#include "core/api.h"

namespace zyt::core {

api::Result handleLogin(const api::Request& req);
api::Result handleLogout(const api::Request& req);
api::Result handleMe(const api::Request& req);

}  // namespace zyt::core
