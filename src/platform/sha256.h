#pragma once
#include <string>
#include <string_view>

namespace zyt {

// SHA-256 of the bytes of `s`, as 64 lower-case hexadecimal digits.
std::string sha256sum(std::string_view s);

}  // namespace zyt
