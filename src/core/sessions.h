#pragma once
// Cookie sessions of the administrator: a random token in the cookie
// "zyt_session", valid for 12 hours from sign-in, kept across restarts in
// "/var/lib/zyt/sessions.json".
#include <httplib.h>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace zyt::core {

struct sessionRec {
  std::string username;
  std::string role;
  int64_t expires = 0;  // Unix nanoseconds
};

constexpr int64_t kSessionLifetimeNs = 43200LL * 1'000'000'000LL;
constexpr const char* kSessionCookie = "zyt_session";

// The value of the first valid cookie of that name, as a browser sent it.
std::optional<std::string> requestCookie(const httplib::Request& req, std::string_view name);

std::optional<sessionRec> currentSession(const httplib::Request& req);
std::string newSession(const std::string& username, const std::string& role);
void destroySession(const httplib::Request& req);
void loadSessions();
void saveSessions();

// Tests move the clock; nullptr restores the real one.
void setSessionClockForTest(int64_t (*now)());
void clearSessionsForTest();

}  // namespace zyt::core
