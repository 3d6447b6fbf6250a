#pragma once
// Sign-in of the single administrator against "/etc/zyt/admin.json".
#include <functional>
#include <string>

namespace zyt::core {

// The fallback account, accepted only while the account file cannot be read,
// comes from these two settings of the service's environment; without both
// there is none.
constexpr const char* kFallbackUserEnv = "ZYT_FALLBACK_ADMIN_USER";
constexpr const char* kFallbackPasswordEnv = "ZYT_FALLBACK_ADMIN_PASSWORD";

bool verifyAdminLogin(const std::string& username, const std::string& password);
// "$6$salt$hash" as `openssl passwd -6 -salt salt` prints it; empty when the
// password or salt cannot be hashed that way.
std::string sha512Crypt(const std::string& password, const std::string& salt);
// Tests see which hashing a sign-in does; an empty function restores sha512Crypt.
void setPasswordHasherForTest(
    std::function<std::string(const std::string& password, const std::string& salt)> hasher);

}  // namespace zyt::core
