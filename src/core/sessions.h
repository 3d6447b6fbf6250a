#pragma once
// Cookie sessions of the administrator: a random token in the cookie
// "zyt_session", valid for 12 hours from sign-in, kept across restarts in
// "/var/lib/zyt/sessions.json". The API program owns one SessionStore; route
// handlers reach it through their request, never through a global.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/guarded.h"

namespace httplib {
struct Request;
}

namespace zyt::core {

struct SessionRec {
  std::string username;
  std::string role;
  int64_t expires = 0;  // Unix nanoseconds
};

constexpr int64_t kSessionLifetimeNs = 43200LL * 1'000'000'000LL;
constexpr const char* kSessionCookie = "zyt_session";
constexpr const char* kSessionsFile = "/var/lib/zyt/sessions.json";

// The value of the first valid cookie of that name in one "Cookie" header,
// byte for byte as the header holds it: no quotes taken off, no NUL ending it
// early.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);
// The same over the request's "Cookie" headers, the first that holds one.
std::optional<std::string> requestCookie(const httplib::Request& req, std::string_view name);
// Every valid value of that name, header by header, in the order sent.
std::vector<std::string> requestCookies(const httplib::Request& req, std::string_view name);
void forEachCookieValue(std::string_view cookieHeader, std::string_view name,
                        const std::function<bool(std::string_view)>& f);

class SessionStore {
 public:
  // Found only while the current time is not after its expiry; changes nothing.
  std::optional<SessionRec> find(std::string_view token) const;
  // The session of the first of the request's "zyt_session" cookies that
  // holds one.
  std::optional<SessionRec> current(const httplib::Request& req) const;
  std::optional<SessionRec> currentOf(const std::vector<std::string>& tokens) const;
  // A new token (48 lower-case hex characters) valid for 12 hours; saves the file.
  std::string create(const std::string& username, const std::string& role);
  // Forgets the token, known or not, and saves the file.
  void destroy(std::string_view token);

  // Restores the unexpired sessions of the file: all or nothing.
  void load();
  // Writes the unexpired sessions; a failure is logged, the table stays.
  void save();

  // Tests move the clock; nullptr restores the real one.
  void setClockForTest(int64_t (*now)()) { clock_ = now; }
  void clear();

 private:
  int64_t now() const;

  SharedGuarded<std::unordered_map<std::string, SessionRec>> sessions_;
  // Held for a whole save, so the shared temporary file has one writer and a
  // later snapshot is never replaced by an earlier one. Taken before, never
  // inside, the table's lock.
  std::mutex saveMu_;
  int64_t (*clock_)() = nullptr;
};

}  // namespace zyt::core
