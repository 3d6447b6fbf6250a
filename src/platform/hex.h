#pragma once
// Hexadecimal digits, both ways, for the parsers and writers that read or
// write them one at a time (addresses, MAC texts, JSON escapes).
#include <cstdint>
#include <string>

namespace zyt::hex {

// 0-15 for 0-9, a-f and A-F; -1 for any other byte.
constexpr int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits.
inline void appendByte(std::string& out, uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0xF]);
}

}  // namespace zyt::hex
