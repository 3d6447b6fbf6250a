#pragma once
// Port numbers written as text (alias entries, service ports, ICMP codes,
// version-1 rules): one parser, told the syntax its source is read in, so
// that every caller keeps the acceptance it needs and none writes its own.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zyt::ports {

enum class Syntax {
  // Digits only, at most five, leading zeros allowed ("0443" is 443).
  kDigits,
  // Digits only, at most five, no leading zero: the number goes unquoted
  // into an nft script, and nft reads "0443" as octal.
  kNftDecimal,
  // Go's strconv.Atoi: an optional sign and any 64-bit value.
  kGoAtoi,
};

// The number `text` holds under `syntax`, when it lies within [min, max].
std::optional<int64_t> parseNumber(std::string_view text, Syntax syntax, int64_t min,
                                   int64_t max);

inline constexpr int64_t kPortMin = 1;
inline constexpr int64_t kPortMax = 65535;

// A port 1-65535.
inline std::optional<int64_t> parsePort(std::string_view text, Syntax syntax) {
  return parseNumber(text, syntax, kPortMin, kPortMax);
}

}  // namespace zyt::ports
