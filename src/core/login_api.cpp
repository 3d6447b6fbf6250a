#include "core/login_api.h"

#include <fmt/core.h>

#include "core/login.h"
#include "platform/failure_limiter.h"
#include "platform/json.h"

namespace zyt::core {

namespace {

constexpr const char* kRole = "superadmin";
// The session cookie's attributes; its clearing copy carries the same.
constexpr const char* kCookieAttributes = "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax";
constexpr const char* kClearingAttributes = "; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

struct LoginRequest {
  std::string username;
  std::string password;
  static constexpr std::string_view jsonName = "loginRequest";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("username", &LoginRequest::username),
                      json::field("password", &LoginRequest::password)};
  }
};

struct UserJSON {
  std::string username;
  std::string role;
  static constexpr std::string_view jsonName = "userJSON";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("username", &UserJSON::username),
                      json::field("role", &UserJSON::role)};
  }
};

struct UserReply {
  UserJSON user;
  static constexpr std::string_view jsonName = "userReply";
  static constexpr auto jsonFields() { return json::Fields{json::field("user", &UserReply::user)}; }
};

FailureLimiter& signInLimiter() {
  static FailureLimiter limiter;
  return limiter;
}

}  // namespace

api::Result handleLogin(const api::Request& req) {
  LoginRequest body;
  const bool decoded = req.tryDecode(body);
  auto attempt = signInLimiter().attempt(req.limitedAddress(), decoded ? body.username : "");
  if (!attempt.allowed()) {
    return api::Reply::error({429, std::string(kTooManyFailures)})
        .header("Retry-After", std::to_string(attempt.retryAfterSeconds()));
  }
  if (!decoded) return api::invalid("invalid body");
  if (!verifyAdminLogin(body.username, body.password)) {
    attempt.failed();
    return api::Failure{401, "Invalid username or password"};
  }
  attempt.succeeded();
  const std::string token = req.sessions().create(body.username, kRole);
  return api::Reply::json(200, UserReply{{body.username, kRole}})
      .header("Set-Cookie", std::string(kSessionCookie) + "=" + token + kCookieAttributes);
}

api::Result handleLogout(const api::Request& req) {
  if (const auto token = req.cookie(kSessionCookie)) req.sessions().destroy(*token);
  return api::Reply::empty(204).header("Set-Cookie",
                                       fmt::format("{}={}", kSessionCookie, kClearingAttributes));
}

api::Result handleMe(const api::Request& req) {
  const SessionRec& s = *req.session();
  return api::Reply::json(200, UserReply{{s.username, s.role}});
}

}  // namespace zyt::core
