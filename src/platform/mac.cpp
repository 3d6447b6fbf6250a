#include <string>

#include "platform/netaddr.h"
#include "platform/text.h"
#include "platform/hex.h"

namespace zyt::net {
namespace {

// Two hex digits at s[0..1]; when more text follows, the next byte must be `sep`.
bool hexPair(std::string_view s, char sep, uint8_t& out) {
  if (s.size() < 2 || (s.size() > 2 && s[2] != sep)) return false;
  const int hi = hex::digitValue(s[0]), lo = hex::digitValue(s[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

bool validLength(size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

Error parseMAC(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<uint8_t> hw;
  bool ok = false;
  if (s.size() >= 14) {
    if (s[2] == ':' || s[2] == '-') {
      const size_t n = (s.size() + 1) / 3;
      if ((s.size() + 1) % 3 == 0 && validLength(n)) {
        hw.resize(n);
        ok = true;
        for (size_t i = 0, x = 0; ok && i < n; ++i, x += 3) ok = hexPair(s.substr(x), s[2], hw[i]);
      }
    } else if (s[4] == '.') {
      const size_t n = 2 * (s.size() + 1) / 5;
      if ((s.size() + 1) % 5 == 0 && validLength(n)) {
        hw.resize(n);
        ok = true;
        for (size_t i = 0, x = 0; ok && i < n; i += 2, x += 5) {
          ok = hexPair(s.substr(x, 2), 0, hw[i]) && hexPair(s.substr(x + 2), '.', hw[i + 1]);
        }
      }
    }
  }
  if (!ok) {
    if (s.empty()) return Error("invalid MAC address");
    return Error("address " + std::string(s) + ": invalid MAC address");
  }
  out = std::move(hw);
  return {};
}

std::string macString(const std::vector<uint8_t>& hw) {
  std::string s;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) s.push_back(':');
    hex::appendByte(s, hw[i]);
  }
  return s;
}

}  // namespace zyt::net
