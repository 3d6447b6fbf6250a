#pragma once
// A scanner for the compact JSON our own writers produce (printable ASCII
// strings without escapes, whole numbers): hot paths read such bodies and
// lines directly and hand anything else to the generic decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zyt {

struct PlainJsonScanner {
  std::string_view s;
  size_t i = 0;

  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool take(char c) {
    blanks();
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // A string of printable ASCII without escapes.
  bool plainString(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        out = s.substr(start, i - start);
        ++i;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++i;
    }
    return false;
  }
  // A whole number of at most 18 digits: no overflow to think about, and
  // fractions or exponents go to the generic decoder.
  bool integer(int64_t& out) {
    blanks();
    const bool neg = i < s.size() && s[i] == '-';
    if (neg) ++i;
    const size_t start = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 18) v = v * 10 + (s[i++] - '0');
    const size_t n = i - start;
    if (n == 0 || (n > 1 && s[start] == '0')) return false;
    if (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == 'E')) {
      return false;
    }
    out = neg ? -v : v;
    return true;
  }
  // `{ member, ... }` or `[ elem, ... ]`, each read by `one`.
  template <class F>
  bool list(char open, char close, F&& one) {
    if (!take(open)) return false;
    if (take(close)) return true;
    for (;;) {
      if (!one()) return false;
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }
};

}  // namespace zyt
