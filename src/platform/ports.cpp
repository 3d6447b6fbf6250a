#include "platform/ports.h"

#include "platform/text.h"

namespace zyt::ports {

std::optional<int64_t> parseNumber(std::string_view text, Syntax syntax, int64_t min,
                                   int64_t max) {
  int64_t v = 0;
  if (syntax == Syntax::kGoAtoi) {
    if (text::atoi(text, v)) return std::nullopt;
  } else {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (syntax == Syntax::kNftDecimal && text[0] == '0' && text.size() > 1) return std::nullopt;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace zyt::ports
