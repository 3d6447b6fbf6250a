#include "system/api/setup_api.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "core/sessions.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "system/setup.h"
#include "system/setup_apply.h"

namespace zyt::system {

namespace {

// Held while a completion is checked, validated and started: a work lock of
// rank 2 (platform/guarded.h).
std::mutex setupLock;
// Set under setupLock from the start of an apply until its marker exists.
bool applying = false;

struct ApplyingReply {
  bool applying = true;
  std::string poll_url, note;
  static constexpr std::string_view jsonName = "applyingReply";
  static constexpr auto jsonFields() {
    using R = ApplyingReply;
    return json::Fields{json::field("applying", &R::applying), json::field("poll_url", &R::poll_url),
                      json::field("note", &R::note)};
  }
};

// Before setup the detection is public and costs many times a plain reply:
// one reading serves every request of the same second.
SetupDetect detectedRecently() {
  static std::mutex mu;
  static std::optional<SetupDetect> last;
  static std::string lastRoot;
  static std::chrono::steady_clock::time_point at;
  std::lock_guard lk(mu);
  const auto now = std::chrono::steady_clock::now();
  const std::string root = sysPath("/");
  if (!last || root != lastRoot || now - at >= std::chrono::seconds(1)) {
    last = detectSystem();
    lastRoot = root;
    at = now;
  }
  return *last;
}

bool signedIn(const api::Request& req) {
  return req.sessions().currentOf(req.cookies(core::kSessionCookie)).has_value();
}

}  // namespace

api::Result handleSetupState(const api::Request&) {
  return api::Reply::json(200, readSetupState());
}

api::Result handleSetupDetect(const api::Request& req) {
  if (setupComplete() && !signedIn(req)) return api::Failure{401, "not authenticated"};
  return api::Reply::json(200, detectedRecently());
}

api::Result handleSetupComplete(const api::Request& req) {
  const auto done = [] { return api::conflict("setup already complete"); };
  if (setupComplete()) return done();
  std::lock_guard lk(setupLock);
  if (setupComplete()) return done();
  if (applying) return api::conflict("setup is being applied");
  SetupCompleteRequest body;
  if (!req.tryDecode(body)) return api::invalid("invalid body");
  if (Error err = validateSetupRequest(body)) return api::invalid(err.message());
  applying = true;
  const bool started = spawnTask("setup apply", [body] {
    applySetupAndMarkDone(body);
    std::lock_guard lk(setupLock);
    applying = false;
  });
  if (!started) {
    // Otherwise every later completion would wait on an apply that never ran.
    applying = false;
    return api::internal("setup apply could not be started");
  }
  return api::Reply::json(
      202, ApplyingReply{.poll_url = "/api/setup/state",
                         .note = "Applying configuration. Network may briefly disconnect. Wait "
                                 "~30s then sign in."});
}

}  // namespace zyt::system
