#pragma once
// Strict UTF-8 decoding, shared by quoting, JSON and case mapping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zyt::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the rune starting at s[pos]. Returns its byte length, or 0 when the
// bytes there are not valid UTF-8 (stray continuation, truncated, overlong,
// surrogate, above U+10FFFF); then `rune` is kReplacement and one byte should
// be skipped.
size_t decode(std::string_view s, size_t pos, char32_t& rune);

void append(std::string& out, char32_t rune);

// Replaces every byte that is not part of valid UTF-8 by U+FFFD, one per byte.
std::string sanitize(std::string_view s);
bool valid(std::string_view s);

}  // namespace zyt::utf8
