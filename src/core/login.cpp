#include "core/login.h"
#include "platform/admin_hash.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/json.h"
#include "platform/root.h"

namespace zyt::core {

namespace {

// Written by the image's installer; it holds the password hash.
const WrittenFile& kAdminFile = declareWrittenFile("/etc/zyt/admin.json", 0600);

constexpr const char* kFixedLoginName = "tovex";

// Hashed in place of the stored hash when the name is unknown or the stored
// hash has no usable form, so that every refusal costs one hashing: the
// answer's timing tells nothing about the account.
constexpr const char* kDummySalt = "zytNoAccount";
constexpr const char* kDummyHash =
    "$6$zytNoAccount$7XOf32g9USl7XNJG3y8avKsl1EcV3v4S0ALnql7XqxL6d4tK3w5mwHhMpV7yZ6.U8srqC1MOOM5jw5"
    "brvIxMP/";

std::function<std::string(const std::string&, const std::string&)> hasherForTest;

struct AdminJSON {
  std::string username;
  std::string password_hash;
  std::string role;
  static constexpr std::string_view jsonName = "adminJSON";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("username", &AdminJSON::username),
                      json::field("password_hash", &AdminJSON::password_hash),
                      json::field("role", &AdminJSON::role)};
  }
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
  if (readFile(sysPath(kAdminFile.path), text)) return fallbackAccepts(username, password);
  AdminJSON admin;
  if (json::unmarshal(text, admin)) return false;
  const bool nameOk = username == admin.username || username == kFixedLoginName;
  const auto parts = text::splitN(admin.password_hash, "$", 4);
  const bool real = nameOk && adminHashFormUsable(admin.password_hash);
  const std::string salt = real ? parts[2] : kDummySalt;
  const std::string& want = real ? admin.password_hash : std::string(kDummyHash);
  const std::string hashed = hasherForTest ? hasherForTest(password, salt)
                                           : sha512Crypt(password, salt);
  const std::string computed(text::trimSpace(hashed));
  const bool match = !computed.empty() && constantTimeEqual(computed, want);
  return real && match;
}

std::optional<std::string> adminAccountOf(std::string_view username) {
  // Whichever name it is signed in with, the account is the one password.
  static const std::string kAccount = "administrator";
  std::string text;
  if (readFile(sysPath(kAdminFile.path), text)) {
    const char* user = std::getenv(kFallbackUserEnv);
    const char* pass = std::getenv(kFallbackPasswordEnv);
    if (user && pass && *user && *pass && username == user) return kAccount;
    return std::nullopt;
  }
  AdminJSON admin;
  if (json::unmarshal(text, admin)) return std::nullopt;
  if (username == admin.username || username == kFixedLoginName) return kAccount;
  return std::nullopt;
}

void setPasswordHasherForTest(
    std::function<std::string(const std::string& password, const std::string& salt)> hasher) {
  hasherForTest = std::move(hasher);
}

}  // namespace zyt::core
