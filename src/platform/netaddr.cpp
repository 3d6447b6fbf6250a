#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "platform/netaddr.h"
#include "platform/text.h"
#include "platform/hex.h"

namespace zyt::net {
namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Dotted decimal: four parts 0-255, no leading zeros, nothing else.
bool parseIPv4(std::string_view s, uint8_t out[4]) {
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (s[i] - '0');
      ++digits;
      if (val > 255) return false;
    } else if (s[i] == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

// RFC 4291 text without a zone; an embedded dotted IPv4 may end it.
bool parseIPv6(std::string_view s, uint8_t ip[16]) {
  std::memset(ip, 0, 16);
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = hex::digitValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      if (off > 3) return false;  // more than four digits in a group
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      if (!parseIPv4(s, ip + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::memset(ip + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

enum class Family { None, V4, V6 };

// netip.ParseAddr without zones; reports which syntax was used.
Family parseAddr(std::string_view s, uint8_t out[16]) {
  for (const char c : s) {
    if (c == '.') {
      std::memcpy(out, kV4InV6Prefix, 12);
      return parseIPv4(s, out + 12) ? Family::V4 : Family::None;
    }
    if (c == ':') return parseIPv6(s, out) ? Family::V6 : Family::None;
    if (c == '%') return Family::None;
  }
  return Family::None;
}

std::string dotted(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952: the longest run (the first of equals) of two or more zero groups becomes "::".
std::string ipv6Text(const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int zeroStart = -1, zeroLen = 0;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > zeroLen) zeroStart = i, zeroLen = j - i;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      out += "::";
      i += zeroLen;
      if (i >= 8) break;
    } else if (i > 0) {
      out.push_back(':');
    }
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// The address and mask bytes Go compares and prints for a network: the IPv4
// form when the address has one. Empty when the pair makes no sense.
struct NetForm {
  const uint8_t* ip = nullptr;
  uint8_t mask[16] = {};
  int len = 0;
};

void fillMask(uint8_t* mask, int len, int ones) {
  for (int i = 0; i < len; ++i) {
    const int bits = std::min(std::max(ones - 8 * i, 0), 8);
    mask[i] = static_cast<uint8_t>(0xFF00 >> bits);
  }
}

NetForm netForm(const IPNet& n) {
  NetForm f;
  if (n.ip.isNil() || (n.maskBits != 32 && n.maskBits != 128)) return f;
  uint8_t mask[16];
  fillMask(mask, n.maskBits / 8, n.ones);
  const bool v4 = n.ip.is4();
  if (!v4 && n.maskBits == 32) return f;
  f.ip = v4 ? n.ip.bytes16() + 12 : n.ip.bytes16();
  f.len = v4 ? 4 : 16;
  std::memcpy(f.mask, mask + (n.maskBits / 8 - f.len), static_cast<size_t>(f.len));
  return f;
}

int leadingOnes(const uint8_t* mask, int len) {
  int ones = 0;
  for (int i = 0; i < len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(mask[i] >> bit & 1)) return ones;
      ++ones;
    }
  }
  return ones;
}

}  // namespace

IP IP::fromBytes16(const uint8_t b[16]) {
  IP ip;
  std::memcpy(ip.b_, b, 16);
  ip.nil_ = false;
  return ip;
}

IP IP::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
  return fromBytes16(bytes);
}

bool IP::is4() const { return !nil_ && std::memcmp(b_, kV4InV6Prefix, 12) == 0; }

std::string IP::str() const {
  if (nil_) return "<nil>";
  return is4() ? dotted(b_ + 12) : ipv6Text(b_);
}

bool IP::isLoopback() const {
  if (is4()) return b_[12] == 127;
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return !nil_ && std::memcmp(b_, kLoopback, 16) == 0;
}

bool IP::isLinkLocalUnicast() const {
  if (is4()) return b_[12] == 169 && b_[13] == 254;
  return !nil_ && b_[0] == 0xFE && (b_[1] & 0xC0) == 0x80;
}

bool IP::isLinkLocalMulticast() const {
  if (is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  return !nil_ && b_[0] == 0xFF && (b_[1] & 0x0F) == 0x02;
}

bool IP::isUnspecified() const {
  if (nil_) return false;
  if (is4()) return std::memcmp(b_ + 12, "\0\0\0\0", 4) == 0;
  static constexpr uint8_t kZero[16] = {};
  return std::memcmp(b_, kZero, 16) == 0;
}

bool IP::operator==(const IP& o) const {
  if (nil_ || o.nil_) return nil_ == o.nil_;
  return std::memcmp(b_, o.b_, 16) == 0;
}

std::optional<IP> parseIP(std::string_view s) {
  uint8_t b[16];
  if (parseAddr(s, b) == Family::None) return std::nullopt;
  return IP::fromBytes16(b);
}

std::optional<IP> parseLooseIP(std::string_view s) {
  s = text::trimSpace(s);
  if (s.starts_with('[')) {
    const size_t end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view rest = s.substr(end + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1 ||
                          !std::all_of(rest.begin() + 1, rest.end(), isDigit))) {
      return std::nullopt;
    }
    s = s.substr(1, end - 1);
  } else if (const size_t colon = s.find(':');
             colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    s = s.substr(0, colon);  // IPv4 with a port
  }
  s = s.substr(0, s.find('%'));
  if (s.find(':') != std::string_view::npos) return parseIP(s);
  // Dotted IPv4 whose parts may carry leading zeros, read as decimal.
  const std::vector<std::string> parts = text::split(s, ".");
  if (parts.size() != 4) return std::nullopt;
  uint8_t b[4];
  for (size_t i = 0; i < 4; ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), isDigit)) return std::nullopt;
    const int v = std::stoi(p);
    if (v > 255) return std::nullopt;
    b[i] = static_cast<uint8_t>(v);
  }
  return IP::v4(b[0], b[1], b[2], b[3]);
}

std::string IPNet::str() const {
  const NetForm f = netForm(*this);
  if (f.ip == nullptr) return "<nil>";
  const std::string addr = f.len == 4 ? dotted(f.ip) : ipv6Text(f.ip);
  return fmt::format("{}/{}", addr, leadingOnes(f.mask, f.len));
}

bool IPNet::contains(const IP& a) const {
  const NetForm f = netForm(*this);
  if (f.ip == nullptr || a.isNil()) return false;
  const int len = a.is4() ? 4 : 16;
  if (len != f.len) return false;
  const uint8_t* b = a.bytes16() + (16 - len);
  for (int i = 0; i < len; ++i) {
    if ((f.ip[i] & f.mask[i]) != (b[i] & f.mask[i])) return false;
  }
  return true;
}

Error parseCIDR(std::string_view s, CIDR& out) {
  // Formatted only on failure: most callers parse valid addresses in bulk.
  const auto bad = [s] { return errorf("invalid CIDR address: {}", s); };
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  uint8_t b[16];
  const Family family = parseAddr(s.substr(0, slash), b);
  if (family == Family::None) return bad();
  const std::string_view len = s.substr(slash + 1);
  const int maxBits = family == Family::V4 ? 32 : 128;
  int ones = 0;
  if (len.empty()) return bad();
  for (const char c : len) {
    if (!isDigit(c)) return bad();
    ones = ones * 10 + (c - '0');
    if (ones > maxBits) return bad();
  }
  uint8_t mask[16];
  fillMask(mask, 16, family == Family::V4 ? ones + 96 : ones);
  uint8_t masked[16];
  for (int i = 0; i < 16; ++i) masked[i] = b[i] & mask[i];
  out.addr = IP::fromBytes16(b);
  out.net.ip = IP::fromBytes16(masked);
  out.net.ones = ones;
  out.net.maskBits = maxBits;
  return Error();
}

Error splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  auto fail = [&](std::string_view why) {
    // Go leaves out the "address" part for an empty input.
    if (hostport.empty()) return Error(std::string(why));
    return errorf("address {}: {}", hostport, why);
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view h;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  host = h;
  port = hostport.substr(i + 1);
  return Error();
}

}  // namespace zyt::net
