#include "core/login.h"

#include <fmt/format.h>

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>

#include "core/reply.h"
#include "core/sessions.h"
#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/json.h"
#include "platform/root.h"

namespace zyt::core {

namespace {

constexpr const char* kFixedLoginName = "tovex";
constexpr const char* kRole = "superadmin";

struct adminJSON {
  std::string username;
  std::string password_hash;
  std::string role;
  static constexpr std::string_view jsonName = "adminJSON";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("username", &adminJSON::username),
                      json::field("password_hash", &adminJSON::password_hash),
                      json::field("role", &adminJSON::role)};
  }
};

struct loginRequest {
  std::string username;
  std::string password;
  static constexpr std::string_view jsonName = "loginRequest";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("username", &loginRequest::username),
                      json::field("password", &loginRequest::password)};
  }
};

struct userJSON {
  std::string username;
  std::string role;
  static constexpr std::string_view jsonName = "userJSON";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("username", &userJSON::username),
                      json::field("role", &userJSON::role)};
  }
};

struct userReply {
  userJSON user;
  static constexpr std::string_view jsonName = "userReply";
  static constexpr auto jsonFields() { return std::tuple{json::field("user", &userReply::user)}; }
};

bool constantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool fallbackAccepts(const std::string& username, const std::string& password) {
  const char* user = std::getenv(kFallbackUserEnv);
  const char* pass = std::getenv(kFallbackPasswordEnv);
  if (!user || !pass || !*user || !*pass) return false;
  // Both compared in full, whatever the first comparison said.
  const bool userOk = constantTimeEqual(username, user);
  const bool passOk = constantTimeEqual(password, pass);
  return userOk && passOk;
}

}  // namespace

std::string sha512Crypt(const std::string& password, const std::string& salt) {
  // The hashing tool reads the password as one line of text: a line break or
  // a NUL would end it early, so such a password cannot be the stored one.
  if (password.find('\n') != std::string::npos || password.find('\0') != std::string::npos) {
    return {};
  }
  auto data = std::make_unique<crypt_data>();
  const std::string setting = "$6$" + salt;
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  if (!out || out[0] == '*') return {};
  return out;
}

bool verifyAdminLogin(const std::string& username, const std::string& password) {
  std::string text;
  if (readFile(sysPath("/etc/zyt/admin.json"), text)) return fallbackAccepts(username, password);
  adminJSON admin;
  if (json::unmarshal(text, admin)) return false;
  if (username != admin.username && username != kFixedLoginName) return false;
  const auto parts = go::splitN(admin.password_hash, "$", 4);
  if (parts.size() != 4 || parts[1] != "6") return false;
  const std::string& salt = parts[2];
  // Only the plain form can match: a rounds field would change the hash's meaning.
  if (salt.rfind("rounds=", 0) == 0) return false;
  const std::string computed(go::trimSpace(sha512Crypt(password, salt)));
  return !computed.empty() && constantTimeEqual(computed, admin.password_hash);
}

void handleLogin(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return writeMethodNotAllowed(res);
  loginRequest body;
  if (json::decodeFirst(req.body, body)) return writeErr(res, 400, "invalid body");
  if (!verifyAdminLogin(body.username, body.password)) {
    return writeErr(res, 401, "Invalid username or password");
  }
  const std::string token = newSession(body.username, kRole);
  res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + token +
                                   "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");
  writeJSON(res, 200, userReply{{body.username, kRole}});
}

void handleLogout(const httplib::Request& req, httplib::Response& res) {
  destroySession(req);
  res.set_header("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0", kSessionCookie));
  res.status = 204;
}

void handleMe(const httplib::Request& req, httplib::Response& res) {
  const auto s = currentSession(req);
  if (!s) return writeErr(res, 401, "not authenticated");
  writeJSON(res, 200, userReply{{s->username, s->role}});
}

}  // namespace zyt::core
