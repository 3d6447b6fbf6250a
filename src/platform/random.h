#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zyt {

// Kernel CSPRNG; a failure ends the process (no weak token is ever made).
void randomBytes(void* buf, size_t n);
std::string hexEncode(std::string_view bytes);
// n random bytes as 2n lower-case hexadecimal characters.
std::string randomHex(size_t n);

}  // namespace zyt
