#pragma once
// Sign-in of the single administrator against "/etc/zyt/admin.json".
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zyt::core {

// The fallback account, accepted only while the account file cannot be read,
// comes from these two settings of the service's environment; without both
// there is none.
constexpr const char* kFallbackUserEnv = "ZYT_FALLBACK_ADMIN_USER";
constexpr const char* kFallbackPasswordEnv = "ZYT_FALLBACK_ADMIN_PASSWORD";

bool verifyAdminLogin(const std::string& username, const std::string& password);
// The account `username` signs in to, as verifyAdminLogin reads the names
// (the administrator's, the fixed one, or the fallback's): all one, since one
// password opens it; nullopt for a name that opens nothing.
std::optional<std::string> adminAccountOf(std::string_view username);
// "$6$salt$hash" as `openssl passwd -6 -salt salt` prints it; empty when the
// password or salt cannot be hashed that way.
std::string sha512Crypt(const std::string& password, const std::string& salt);
// Tests see which hashing a sign-in does; an empty function restores sha512Crypt.
void setPasswordHasherForTest(
    std::function<std::string(const std::string& password, const std::string& salt)> hasher);

}  // namespace zyt::core
