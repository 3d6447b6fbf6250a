#pragma once
// The stored form of the administrator's password, shared by the sign-in and
// the restore that accepts an account file.
#include <string>

namespace zyt {

// Whether a stored "password_hash" has the one form the sign-in can match:
// "$6$salt$hash" without a rounds field.
bool adminHashFormUsable(const std::string& hash);

}  // namespace zyt
