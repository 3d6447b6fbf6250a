#pragma once
// The head of a request, from its first byte to the blank line, judged by one
// reading of HTTP/1.1's message syntax, so that where a request and its body
// end is decided once, here, and nothing the server passes on can be read
// another way by a proxy in front of it:
// - every line ends in CRLF; a bare LF or a CR elsewhere is refused;
// - the request line is three words split by single spaces, and the version
//   is HTTP/1.0 or HTTP/1.1;
// - a field line is a token name, a colon at once, and a value of visible
//   characters, spaces and tabs; a continuation line (obs-fold), a space
//   before the colon, NUL or any other control character is refused;
// - an HTTP/1.1 request carries exactly one Host, an HTTP/1.0 one at most one;
// - Connection is a list of tokens across all its lines, in any case;
// - a body is framed by Content-Length (digits, repeated only with the same
//   value) or by Transfer-Encoding ending in chunked, never both; its chunk
//   lines follow the same rules.
// Empty lines before the request line are skipped.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zyt::core {

// Bytes a head may take, blank line included; past it the connection is
// dropped without a reply.
inline constexpr size_t kHeadMax = 64 * 1024;
// The longest request line (longer: 414) and field line (longer: 400), its
// CRLF included, as the HTTP library that reads the head again counts it.
inline constexpr size_t kHeadLineMax = 8192;

// Where a head ends in the bytes received so far, found across reads.
class HeadScanner {
 public:
  enum class Result { More, Whole, TooLarge };
  // `in` holds everything received since the request began; once Whole,
  // the head is in.substr(begin(), end() - begin()). A bare LF ends the scan
  // as well: the head is judged, and refused, at once.
  Result scan(std::string_view in);
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  void reset() { *this = {}; }

 private:
  size_t scanned_ = 0, lineStart_ = 0, begin_ = 0, end_ = 0;
};

struct HeadField {
  std::string_view name, value;  // the value without its surrounding spaces
};

// A judged head. Its views point into the text it was parsed from.
struct RequestHead {
  // 400, 414 or 501, answered without reading a body and then closed; 0 for
  // a head that may be served.
  int refusal = 0;
  std::string_view method, target, version;  // empty when the request line is refused
  std::vector<HeadField> fields;
  enum class Body { None, Length, Chunked } body = Body::None;
  uint64_t length = 0;
  bool expectContinue = false;  // "Expect: 100-continue", in any case
  // The connection may serve another request: HTTP/1.1 without a "close"
  // token, HTTP/1.0 with "keep-alive" and without "close", the tokens taken
  // from every Connection line in any case.
  bool keepAlive = false;
  // Why a head is refused, for the log.
  std::string_view reason;

  void clear();
};

// Judges `head` (request line to blank line, as HeadScanner found it) into
// `out`, whose field list keeps its capacity between requests.
void parseHead(std::string_view head, RequestHead& out);

// The lines of a chunked body, without their CRLF. A chunk-size line: hex
// digits at once (at most 16), then nothing or extensions after a ";"; the
// size in `size`. A trailer line: a field line as in a head.
bool parseChunkSize(std::string_view line, uint64_t& size);
bool isTrailerLine(std::string_view line);

// ASCII case-insensitive equality, as names and tokens of HTTP compare.
bool equalFoldASCII(std::string_view a, std::string_view b);
// Digits only, no sign, no space; false on overflow.
bool parseDigits(std::string_view s, uint64_t& out);

}  // namespace zyt::core
