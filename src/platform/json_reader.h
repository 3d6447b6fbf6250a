#pragma once
// The quick reader of well-formed JSON text under the flat read
// (json_tape.h), from which the value tree is built too: a whole string or
// number at a time, handed to a builder. Private to the JSON units.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/hex.h"
#include "platform/json_value.h"
#include "platform/utf8.h"

namespace zyt::json::reader {

// Reads four hex digits at s[i..i+4); -1 when they are not.
inline int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = hex::digitValue(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

inline bool needsRepair(std::string_view s) {
  if (!utf8::valid(s)) return true;
  for (size_t p = s.find("\\u"); p != std::string_view::npos; p = s.find("\\u", p + 2)) {
    if (p + 2 < s.size() && (s[p + 2] == 'd' || s[p + 2] == 'D')) return true;
  }
  return false;
}

// The library's grammar and values for the texts that are well formed, read
// a whole string or number at a time instead of a byte per call: the library's
// reader keeps every byte it reads for its messages, which costs it most of a
// large file's parse. It hands the values to the same builder. Anything it
// does not take as it stands (an error, a byte-order mark, a surrogate escape,
// a number out of range) it leaves to the library's parse, which then gives
// its own value or its own error.
template <class Builder>
class QuickReader {
 public:
  QuickReader(std::string_view text, Builder& b) : s_(text), b_(b) {}

  // The first value, and with `whole` nothing but blanks after it.
  bool read(bool whole) {
    if (!s_.empty() && static_cast<unsigned char>(s_[0]) == 0xEF) return false;
    skipBlanks();
    if (!value()) return false;
    if (!whole) return true;
    skipBlanks();
    return i_ == s_.size();
  }

 private:
  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value() {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        std::string_view v;
        bool inText = false;
        return string(v, inText) && b_.quickString(v, inText);
      }
      case 't':
        return literal("true") && b_.boolean(true);
      case 'f':
        return literal("false") && b_.boolean(false);
      case 'n':
        return literal("null") && b_.null();
      default:
        return number();
    }
  }

  bool object() {
    ++i_;
    if (!b_.start_object(static_cast<std::size_t>(-1))) return false;
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return b_.end_object();
    }
    for (;;) {
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string_view k;
      bool inText = false;
      if (!string(k, inText) || !b_.quickKey(k, inText)) return false;
      skipBlanks();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      skipBlanks();
      if (!value()) return false;
      skipBlanks();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return b_.end_object();
      }
      if (s_[i_] != ',') return false;
      ++i_;
      skipBlanks();
    }
  }

  bool array() {
    ++i_;
    if (!b_.start_array(static_cast<std::size_t>(-1))) return false;
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return b_.end_array();
    }
    for (;;) {
      skipBlanks();
      if (!value()) return false;
      skipBlanks();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return b_.end_array();
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  // From the opening quote; the text is valid UTF-8 already. `got` is a view
  // into the text (`inText`) when the string has no escape, else into the
  // reader's scratch until the next string.
  bool string(std::string_view& got, bool& inText) {
    ++i_;
    const size_t begin = i_;
    skipPlain();
    if (i_ < s_.size() && s_[i_] == '"') {
      got = s_.substr(begin, i_ - begin);
      inText = true;
      ++i_;
      return true;
    }
    i_ = begin;
    scratch_.clear();
    inText = false;
    if (!unescape(scratch_)) return false;
    got = scratch_;
    return true;
  }

  // Past the bytes that stand for themselves in a string: eight at a time
  // while none is a quote, a backslash or a control byte.
  void skipPlain() {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (i_ + 8 <= s_.size()) {
      uint64_t w;
      std::memcpy(&w, s_.data() + i_, sizeof w);
      const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
      // A zero byte in either, or a byte below 0x20 (high bytes of UTF-8 pass).
      const uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      if (hit & kHigh) break;
      i_ += 8;
    }
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
  }

  bool unescape(std::string& out) {
    for (;;) {
      const size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) {
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_] == '"') {
        ++i_;
        return true;
      }
      if (i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const int u = hex4(s_, i_);
          if (u < 0 || (u >= 0xD800 && u <= 0xDFFF)) return false;
          utf8::append(out, static_cast<char32_t>(u));
          i_ += 4;
          break;
        }
        default:
          return false;
      }
    }
  }

  // The library's numbers: an integer that fits is signed when negative and
  // unsigned otherwise; a fraction, an exponent or an integer that does not
  // fit is a double.
  bool number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    const auto digits = [this] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      integer = false;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integer = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    if (integer) {
      if (token.front() == '-') {
        Value::number_integer_t v = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc() && r.ptr == token.data() + token.size()) return b_.number_integer(v);
      } else {
        Value::number_unsigned_t v = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc() && r.ptr == token.data() + token.size()) return b_.number_unsigned(v);
      }
    }
    // As the library converts it: strtod of the token.
    const std::string text(token);
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(d)) return false;
    return b_.number_float(d, text);
  }

  std::string_view s_;
  size_t i_ = 0;
  Builder& b_;
  std::string scratch_;
};


}  // namespace zyt::json::reader
