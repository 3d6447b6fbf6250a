#include <algorithm>

#include "platform/text.h"
#include "platform/unicode_tables.h"
#include "platform/utf8.h"

namespace zyt::text {
namespace {

// One rune at s[i] as Go's range loop sees it: an invalid byte is U+FFFD of width 1.
char32_t runeAt(std::string_view s, size_t i, size_t& width) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    width = 1;
    return b;
  }
  char32_t r;
  width = utf8::decode(s, i, r);
  if (width == 0) width = 1;
  return r;
}

// The last rune of s, found the way utf8.DecodeLastRuneInString does.
char32_t lastRune(std::string_view s, size_t& width) {
  const size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  width = 1;
  if (last < 0x80) return last;
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t r;
  const size_t n = utf8::decode(s, start, r);
  if (n == 0 || start + n != end) return utf8::kReplacement;
  width = n;
  return r;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0, w = 0; i < s.size(); i += w) out.push_back(runeAt(s, i, w));
  return out;
}

bool inSet(const std::vector<char32_t>& set, char32_t r) {
  return std::find(set.begin(), set.end(), r) != set.end();
}

template <class Pred>
std::string_view trimLeftFunc(std::string_view s, Pred keepCutting) {
  size_t i = 0;
  for (size_t w = 0; i < s.size(); i += w) {
    if (!keepCutting(runeAt(s, i, w))) break;
  }
  return s.substr(i);
}

template <class Pred>
std::string_view trimRightFunc(std::string_view s, Pred keepCutting) {
  while (!s.empty()) {
    size_t w;
    if (!keepCutting(lastRune(s, w))) break;
    s.remove_suffix(w);
  }
  return s;
}

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, w = 0; i < s.size(); i += w) utf8::append(out, map(runeAt(s, i, w)));
  return out;
}

}  // namespace

bool isSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  return trimRightFunc(trimLeftFunc(s, isSpace), isSpace);
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  bool inField = false;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const bool space = isSpace(runeAt(s, i, w));
    if (space && inField) out.emplace_back(s.substr(start, i - start));
    if (!space && !inField) start = i;
    inField = !space;
  }
  if (inField) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  return splitN(s, sep, -1);
}

std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One item per rune (an invalid byte counts as one), the last holding the rest.
    while (!s.empty()) {
      if (n > 0 && out.size() + 1 == static_cast<size_t>(n)) break;
      size_t w;
      runeAt(s, 0, w);
      out.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    if (!s.empty()) out.emplace_back(s);
    return out;
  }
  while (n < 0 || out.size() + 1 < static_cast<size_t>(n)) {
    const size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string_view trim(std::string_view s, std::string_view cutset) {
  return trimRight(trimLeft(s, cutset), cutset);
}

std::string_view trimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  const auto set = runesOf(cutset);
  return trimLeftFunc(s, [&](char32_t r) { return inSet(set, r); });
}

std::string_view trimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  const auto set = runesOf(cutset);
  return trimRightFunc(s, [&](char32_t r) { return inSet(set, r); });
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::string toLower(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return mapRunes(s, unicode::simpleLower);
}

std::string toUpper(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return mapRunes(s, unicode::simpleUpper);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    const char32_t ra = runeAt(a, i, wa);
    const char32_t rb = runeAt(b, j, wb);
    if (ra != rb && unicode::simpleFold(ra) != unicode::simpleFold(rb)) return false;
    i += wa;
    j += wb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace zyt::text
