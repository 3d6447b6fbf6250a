#include "inspection/ops_dashboard_eve.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <cmath>

namespace zyt::inspection {

namespace {

// Bytes that stand for themselves inside a JSON string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool hex4(const unsigned char* q, unsigned& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = q[i];
    unsigned v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    cp = cp * 16 + v;
  }
  return true;
}

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The content of a string already checked by EveAlertScanner::string.
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  while (p < end) {
    const auto* bs = static_cast<const unsigned char*>(memchr(p, '\\', end - p));
    if (!bs) bs = end;
    out.append(reinterpret_cast<const char*>(p), bs - p);
    if (bs == end) break;
    p = bs + 1;
    switch (*p++) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        hex4(p, cp);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned lo = 0;
          hex4(p + 2, lo);
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        appendUtf8(out, cp);
        break;
      }
      default: out += static_cast<char>(p[-1]); break;  // " \ /
    }
  }
}

// The decoder refuses a number whose value overflows a double.
bool finiteNumber(const unsigned char* start, const unsigned char* end) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string token(reinterpret_cast<const char*>(start), end - start);
  return std::isfinite(strtod_l(token.c_str(), nullptr, c));
}

}  // namespace

bool mayBeEveAlert(std::string_view line) {
  return memmem(line.data(), line.size(), "\"alert\"", 7) ||
         memmem(line.data(), line.size(), "\\u", 2);
}

void EveAlertScanner::blanks() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

bool EveAlertScanner::take(char c) {
  blanks();
  if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
    ++p_;
    return true;
  }
  return false;
}

std::string_view EveAlertScanner::text(const Str& s, std::string& buf) {
  if (!s.escaped) return s.raw;
  unescape(s.raw, buf);
  return buf;
}

bool EveAlertScanner::string(Str& out) {
  ++p_;  // the opening quote
  const unsigned char* start = p_;
  out.escaped = false;
  for (;;) {
    while (p_ < end_ && kPlain[*p_]) ++p_;
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '"') {
      out.raw = {reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)};
      ++p_;
      return true;
    }
    if (c == '\\') {
      out.escaped = true;
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p_ += 2;
          continue;
        case 'u': {
          unsigned cp = 0;
          if (end_ - p_ < 6 || !hex4(p_ + 2, cp)) return false;
          p_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, lo) ||
                lo < 0xDC00 || lo > 0xDFFF) {
              return false;
            }
            p_ += 6;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          continue;
        }
        default:
          return false;
      }
    }
    if (c < 0x80) return false;  // a control character
    // One UTF-8 sequence, shortest form, no surrogates, at most U+10FFFF.
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c == 0xE0) {
      more = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      more = 2;
    } else if (c == 0xED) {
      more = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      more = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      more = 3;
    } else if (c == 0xF4) {
      more = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more || p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= more; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += more + 1;
  }
}

bool EveAlertScanner::number() {
  const unsigned char* start = p_;
  bool exponent = false;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (isDigit(*p_)) {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  } else {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    exponent = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  // Without an exponent, under 309 integer digits always fit a double.
  if (exponent || p_ - start > 300) return finiteNumber(start, p_);
  return true;
}

bool EveAlertScanner::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

// Steps over one value with a stack of its own: nesting depth is the
// line's business, not the call stack's.
bool EveAlertScanner::skipValue() {
  stack_.clear();
  const auto key = [this] {
    blanks();
    Str k;
    return p_ < end_ && *p_ == '"' && string(k) && take(':');
  };
  for (;;) {
    blanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        ++p_;
        if (take('}')) break;
        stack_.push_back('}');
        if (!key()) return false;
        continue;
      case '[':
        ++p_;
        if (take(']')) break;
        stack_.push_back(']');
        continue;
      case '"': {
        Str s;
        if (!string(s)) return false;
        break;
      }
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (*p_ != '-' && !isDigit(*p_)) return false;
        if (!number()) return false;
        break;
    }
    // After a value: close what ends here, then a separator.
    for (;;) {
      if (stack_.empty()) return true;
      if (take(stack_.back())) {
        stack_.pop_back();
        continue;
      }
      if (!take(',')) return false;
      if (stack_.back() == '}' && !key()) return false;
      break;
    }
  }
}

bool EveAlertScanner::rawValue(std::string_view& out) {
  const unsigned char* start = p_;
  if (!skipValue()) return false;
  out = {reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)};
  return true;
}

bool EveAlertScanner::textValue(std::string_view& raw, Str& s, bool& isText) {
  const unsigned char* start = p_;
  if (p_ < end_ && *p_ == '"') {
    if (!string(s)) return false;
    isText = true;
  } else {
    if (!skipValue()) return false;
    isText = false;
  }
  raw = {reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)};
  return true;
}

// `{ "key": value, ... }` at p_; `value(key)` reads each value (the key
// view lasts only until it reads a nested key).
template <class F>
bool EveAlertScanner::members(F&& value) {
  ++p_;  // the opening brace
  if (take('}')) return true;
  for (;;) {
    blanks();
    Str k;
    if (p_ == end_ || *p_ != '"' || !string(k) || !take(':')) return false;
    blanks();
    if (!value(text(k, keyBuf_))) return false;
    if (take('}')) return true;
    if (!take(',')) return false;
  }
}

bool EveAlertScanner::alertObject() {
  action = signatureId = {};
  sig_ = {};
  sigText_ = false;
  if (p_ == end_ || *p_ != '{') return skipValue();
  return members([this](std::string_view key) {
    if (key == "action") return rawValue(action);
    if (key == "signature_id") return rawValue(signatureId);
    if (key == "signature") {
      std::string_view raw;
      return textValue(raw, sig_, sigText_);
    }
    return skipValue();
  });
}

bool EveAlertScanner::httpObject() {
  hostname_ = {};
  hostnameText_ = false;
  if (p_ == end_ || *p_ != '{') return skipValue();
  return members([this](std::string_view key) {
    if (key != "hostname") return skipValue();
    std::string_view raw;
    return textValue(raw, hostname_, hostnameText_);
  });
}

bool EveAlertScanner::object() {
  return members([this](std::string_view key) {
    if (key == "event_type") {
      std::string_view raw;
      Str s;
      bool isText = false;
      if (!textValue(raw, s, isText)) return false;
      isAlert_ = isText && text(s, keyBuf_) == "alert";
      return true;
    }
    if (key == "timestamp") return rawValue(timestamp);
    if (key == "src_ip") return rawValue(srcIp);
    if (key == "dest_ip") return textValue(destIp, dest_, destText_);
    if (key == "alert") return alertObject();
    if (key == "http") return httpObject();
    return skipValue();
  });
}

bool EveAlertScanner::scan(std::string_view line) {
  // The decoder takes a NUL byte between tokens for the end of its input
  // and refuses one inside a token: ending the line there does both.
  if (const void* nul = memchr(line.data(), '\0', line.size())) {
    line = line.substr(0, static_cast<const char*>(nul) - line.data());
  }
  p_ = reinterpret_cast<const unsigned char*>(line.data());
  end_ = p_ + line.size();
  // A byte order mark is skipped, but only whole and only first.
  if (p_ < end_ && *p_ == 0xEF) {
    if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
    p_ += 3;
  }
  timestamp = srcIp = destIp = action = signatureId = signature = host = {};
  isAlert_ = sigText_ = hostnameText_ = destText_ = false;
  sig_ = hostname_ = dest_ = {};
  blanks();
  if (p_ == end_ || *p_ != '{' || !object()) return false;
  blanks();
  if (p_ != end_ || !isAlert_) return false;

  if (sigText_) signature = text(sig_, sigBuf_);
  if (hostnameText_) host = text(hostname_, hostBuf_);
  if (host.empty() && destText_) host = text(dest_, hostBuf_);
  return true;
}

}  // namespace zyt::inspection
