#pragma once
// Texts exactly as the appliance's other tools and stored files expect them:
// quoting, lists, durations, times, integers, white space and case rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zyt::go {

// ---- formatting ----------------------------------------------------------
// Double-quoted with backslash escapes; non-printable runes and invalid bytes
// escaped (strconv.Quote rules).
std::string quote(std::string_view s);
// "[a b c]": items unquoted, joined by one blank.
std::string list(const std::vector<std::string>& items);
// "["a" "b c"]": each item quoted.
std::string quoteList(const std::vector<std::string>& items);
// True for runes printed raw by quote(): categories L, M, N, P, S and U+0020.
bool isPrint(char32_t r);

// ---- durations -----------------------------------------------------------
// "0s", "999ns", "1.5µs", "12.345678ms", "1m2.5s", "2h0m0s".
std::string formatDuration(int64_t nanos);

// ---- time ----------------------------------------------------------------
int64_t nowUnixNano();
// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the
// local zone (or UTC); "Z" whenever the offset is zero.
std::string formatRFC3339Nano(int64_t unixNano, bool local = true);
// Seconds only; the fraction is truncated.
std::string formatRFC3339(int64_t unixNano, bool local = true);
// The same in a fixed zone `offsetSec` seconds east of UTC.
std::string formatRFC3339NanoFixed(int64_t unixNano, int offsetSec);
// Seconds east of UTC of the local zone at that instant.
int localOffsetAt(int64_t unixNano);
// Strict "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)"; nullopt when invalid.
std::optional<int64_t> parseRFC3339(std::string_view s);
// The same, also giving the text's offset in seconds east of UTC.
std::optional<int64_t> parseRFC3339(std::string_view s, int& offsetSec);
// "2006/01/02 15:04:05" in the local zone.
std::string logTimestamp(int64_t unixNano);

// ---- integers ------------------------------------------------------------
// Optional sign, ASCII digits, nothing else. Errors read
// `strconv.Atoi: parsing "x": invalid syntax` / `...: value out of range`.
Error atoi(std::string_view s, int64_t& out);
// base 2..36, bits 8/16/32/64 (0 means 64); fn name "strconv.ParseInt".
Error parseInt(std::string_view s, int base, int bits, int64_t& out);
// No sign at all; fn name "strconv.ParseUint".
Error parseUint(std::string_view s, int base, int bits, uint64_t& out);
// fmt.Sscan("%d"): skip leading blanks, one sign, digits as far as they go.
// False (and out = 0) when there are no digits.
bool scanLeadingInt(std::string_view s, int64_t& out);

// ---- strings -------------------------------------------------------------
bool isSpace(char32_t r);  // unicode.IsSpace
std::string_view trimSpace(std::string_view s);
std::vector<std::string> fields(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
// n < 0: all; n == 0: none; n > 0: at most n items, the last holds the rest.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);
std::string_view trim(std::string_view s, std::string_view cutset);
std::string_view trimLeft(std::string_view s, std::string_view cutset);
std::string_view trimRight(std::string_view s, std::string_view cutset);
std::string join(const std::vector<std::string>& items, std::string_view sep);
// Simple (one-to-one) Unicode case mapping; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Unicode simple case folding comparison.
bool equalFold(std::string_view a, std::string_view b);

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

}  // namespace zyt::go
