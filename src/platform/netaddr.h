#pragma once
// The appliance's own address types: IP addresses, networks, host:port
// pairs and hardware addresses, parsed and printed exactly as the stored
// files and replies hold them (no zones, no leading zeros in IPv4).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zyt::net {

// ---- addresses -----------------------------------------------------------
class IP {
 public:
  IP() = default;  // the nil address: prints "<nil>"
  static IP fromBytes16(const uint8_t b[16]);
  static IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool isNil() const { return nil_; }
  // To4() != nil: dotted IPv4 or IPv4-mapped IPv6.
  bool is4() const;
  const uint8_t* bytes16() const { return b_; }  // always the 16-byte form
  std::string str() const;                       // Go's IP.String()

  bool isLoopback() const;
  bool isLinkLocalUnicast() const;
  bool isLinkLocalMulticast() const;
  bool isUnspecified() const;
  bool operator==(const IP& o) const;

 private:
  uint8_t b_[16] = {};
  bool nil_ = true;
};

// net.ParseIP: no zones, brackets or prefixes; IPv4 without leading zeros.
std::optional<IP> parseIP(std::string_view s);
// An address as clients and proxies spell it: surrounding blanks, a port
// ("198.51.100.5:4444", "[2001:db8::1]:80"), brackets, a "%zone" and
// zero-padded IPv4 parts ("198.51.100.05") are accepted and dropped, so
// that every spelling of one address gives the same IP.
std::optional<IP> parseLooseIP(std::string_view s);

// A network as net.IPNet holds it: the masked address and a mask of 4 or 16
// bytes (maskBits 32 or 128) with `ones` leading one bits.
struct IPNet {
  IP ip;
  int ones = 0;
  int maskBits = 0;
  std::string str() const;  // Go's IPNet.String()
  bool contains(const IP& a) const;
};

struct CIDR {
  IP addr;    // as written
  IPNet net;  // masked
};
// net.ParseCIDR; the error text is "invalid CIDR address: " + s.
Error parseCIDR(std::string_view s, CIDR& out);

// net.SplitHostPort; errors read "address X: missing port in address" etc.
Error splitHostPort(std::string_view hostport, std::string& host, std::string& port);

// ---- hardware addresses --------------------------------------------------
// net.ParseMAC: hex pairs joined by ":" or "-" (one separator throughout) or
// groups of four joined by "."; 6, 8 or 20 bytes. The error text is
// "address " + s + ": invalid MAC address".
Error parseMAC(std::string_view s, std::vector<uint8_t>& out);
// HardwareAddr.String(): lower-case pairs joined by ":".
std::string macString(const std::vector<uint8_t>& hw);

}  // namespace zyt::net
