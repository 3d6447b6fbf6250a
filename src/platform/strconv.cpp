#include "platform/text.h"
#include "platform/utf8.h"

namespace zyt::text {
namespace {

enum class Fail { None, Syntax, Range, Base, BitSize };

struct Parsed {
  uint64_t value = 0;
  Fail fail = Fail::None;
};

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned core shared by ParseInt and ParseUint. The first overflow
// wins over later junk, as in Go.
Parsed parseUnsigned(std::string_view s, int base, int bits) {
  Parsed p;
  if (s.empty()) {
    p.fail = Fail::Syntax;
    return p;
  }
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2, s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8, s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16, s.remove_prefix(2);
      } else {
        base = 8, s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    p.fail = Fail::Base;
    return p;
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) {
    p.fail = Fail::BitSize;
    return p;
  }
  const uint64_t maxVal = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      p.fail = Fail::Syntax;
      return p;
    }
    if (d >= base) {
      p.fail = Fail::Syntax;
      return p;
    }
    if (n >= cutoff) {
      p.value = maxVal, p.fail = Fail::Range;
      return p;
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n || n1 > maxVal) {
      p.value = maxVal, p.fail = Fail::Range;
      return p;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) {
    p.fail = Fail::Syntax;
    return p;
  }
  p.value = n;
  return p;
}

Error numError(std::string_view fn, std::string_view s, Fail fail, int base, int bits) {
  std::string why;
  switch (fail) {
    case Fail::Syntax: why = "invalid syntax"; break;
    case Fail::Range: why = "value out of range"; break;
    case Fail::Base: why = fmt::format("invalid base {}", base); break;
    case Fail::BitSize: why = fmt::format("invalid bit size {}", bits); break;
    case Fail::None: return Error();
  }
  return errorf("strconv.{}: parsing {}: {}", fn, quote(s), why);
}

Error parseSigned(std::string_view fn, std::string_view s, int base, int bits, int64_t& out) {
  out = 0;
  if (s.empty()) return numError(fn, s, Fail::Syntax, base, bits);
  const std::string_view s0 = s;
  const bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  const Parsed p = parseUnsigned(s, base, bits);
  if (p.fail != Fail::None && p.fail != Fail::Range) return numError(fn, s0, p.fail, base, bits);
  const int b = bits == 0 ? 64 : bits;
  const uint64_t cutoff = uint64_t{1} << (b - 1);
  if (!neg && p.value >= cutoff) {
    out = static_cast<int64_t>(cutoff - 1);
    return numError(fn, s0, Fail::Range, base, bits);
  }
  if (neg && p.value > cutoff) {
    out = static_cast<int64_t>(0 - cutoff);
    return numError(fn, s0, Fail::Range, base, bits);
  }
  out = neg ? static_cast<int64_t>(0 - p.value) : static_cast<int64_t>(p.value);
  return Error();
}

}  // namespace

Error atoi(std::string_view s, int64_t& out) { return parseSigned("Atoi", s, 10, 0, out); }

Error parseInt(std::string_view s, int base, int bits, int64_t& out) {
  return parseSigned("ParseInt", s, base, bits, out);
}

Error parseUint(std::string_view s, int base, int bits, uint64_t& out) {
  const Parsed p = parseUnsigned(s, base, bits);
  out = p.value;
  return numError("ParseUint", s, p.fail, base, bits);
}

bool scanLeadingInt(std::string_view s, int64_t& out) {
  out = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = utf8::decode(s, i, r);
    if (n == 0 || !isSpace(r)) break;
    i += n;
  }
  const size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  int64_t v;
  // An overflowing number is an error, and the target keeps its zero.
  if (parseInt(s.substr(start, i - start), 10, 64, v)) return false;
  out = v;
  return true;
}

}  // namespace zyt::text
