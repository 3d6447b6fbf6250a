#pragma once
// Texts exactly as the appliance's other tools and stored files expect them:
// quoting, lists, durations, times, integers, white space and case rules.
// Stored files and replies depend on every byte these write, so a change of
// output here is a change of the appliance's file formats.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zyt::text {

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
// HTTP's date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t unixSeconds);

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
bool contains(const std::vector<std::string>& items, std::string_view item);
// Simple (one-to-one) Unicode case mapping; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Unicode simple case folding comparison.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace zyt::text
