#pragma once
// The sign-in routes: "/api/login" and "/api/logout" (POST), "/api/me" (any
// method).
#include <optional>
#include <string_view>

#include "core/api.h"
#include "platform/failure_limiter.h"

namespace zyt::core {

// An attempt of `limiter`, its account's delay waited out off the workers
// (core/park.h): nullopt when the request has been parked for it, to be
// served again, with this attempt, once the delay is over.
std::optional<FailureLimiter::Attempt> signInAttempt(FailureLimiter& limiter,
                                                     std::string_view address,
                                                     std::string_view account, bool trusted);

api::Result handleLogin(const api::Request& req);
api::Result handleLogout(const api::Request& req);
api::Result handleMe(const api::Request& req);

}  // namespace zyt::core
