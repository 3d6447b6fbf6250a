#include "core/login_api.h"

#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/device_tokens.h"
#include "core/login.h"
#include "core/park.h"
#include "platform/failure_limiter.h"
#include "platform/json.h"

namespace zyt::core {

namespace {

constexpr const char* kRole = "superadmin";
// The session cookie's attributes; its clearing copy carries the same.
constexpr const char* kCookieAttributes = "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax";
constexpr const char* kClearingAttributes = "; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
// The device token goes to the sign-in route alone.
constexpr const char* kDeviceCookieAttributes =
    "; Path=/api/login; Max-Age=2592000; HttpOnly; SameSite=Strict";
static_assert(kDeviceTokenLifetimeNs / 1'000'000'000 == 2592000,
              "the device cookie lives as long as its token");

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
  // Names that open no account are all counted as one: a flood of them
  // neither crowds out the administrator's failures nor buys fresh guesses.
  static FailureLimiter limiter({.accountOf = adminAccountOf});
  return limiter;
}

}  // namespace

std::optional<FailureLimiter::Attempt> signInAttempt(FailureLimiter& limiter,
                                                     std::string_view address,
                                                     std::string_view account, bool trusted) {
  // Served again once its delay is over: the attempt it waited with.
  if (auto held = park::keptAs<FailureLimiter::Attempt>()) return std::move(*held);
  FailureLimiter::Attempt a = limiter.attempt(address, account, trusted);
  if (!a.allowed() || a.delayNs() == 0) return a;
  const std::chrono::nanoseconds delay(a.delayNs());
  if (!park::available()) {
    std::this_thread::sleep_for(delay);
    return a;
  }
  park::until(std::make_shared<FailureLimiter::Attempt>(std::move(a)), park::Clock::now() + delay);
  return std::nullopt;
}

api::Result handleLogin(const api::Request& req) {
  LoginRequest body;
  const bool decoded = req.tryDecode(body);
  // The first device token of the account among those sent.
  std::string device;
  bool trusted = false;
  for (const std::string& d : req.cookies(kDeviceCookie)) {
    if (decoded && deviceTokens().trusted(d, body.username)) {
      device = d;
      trusted = true;
      break;
    }
  }
  auto attempt =
      signInAttempt(signInLimiter(), req.limitedAddress(), decoded ? body.username : "", trusted);
  if (!attempt) return api::parked();  // answered once its delay is over
  if (!attempt->allowed()) {
    return api::Reply::error({429, std::string(kTooManyFailures)})
        .header("Retry-After", std::to_string(attempt->retryAfterSeconds()));
  }
  if (!decoded) return api::invalid("invalid body");
  if (!verifyAdminLogin(body.username, body.password)) {
    attempt->failed();
    if (trusted) deviceTokens().failed(device);
    return api::Failure{401, "Invalid username or password"};
  }
  attempt->succeeded();
  const std::string token = req.sessions().create(body.username, kRole);
  api::Reply reply = api::Reply::json(200, UserReply{{body.username, kRole}});
  reply.header("Set-Cookie", std::string(kSessionCookie) + "=" + token + kCookieAttributes);
  if (!trusted) {
    reply.header("Set-Cookie", std::string(kDeviceCookie) + "=" + deviceTokens().issue(body.username) +
                                   kDeviceCookieAttributes);
  }
  return reply;
}

api::Result handleLogout(const api::Request& req) {
  // Every one sent: the one the browser put first may be another site's.
  for (const std::string& token : req.cookies(kSessionCookie)) req.sessions().destroy(token);
  return api::Reply::empty(204).header("Set-Cookie",
                                       fmt::format("{}={}", kSessionCookie, kClearingAttributes));
}

api::Result handleMe(const api::Request& req) {
  const SessionRec& s = *req.session();
  return api::Reply::json(200, UserReply{{s.username, s.role}});
}

}  // namespace zyt::core
