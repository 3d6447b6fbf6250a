#include "core/request_parser.h"

#include <algorithm>

#include "platform/hex.h"

namespace zyt::core {

namespace {

bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTchar(static_cast<unsigned char>(c)); });
}

// Visible characters, spaces, tabs and bytes above ASCII: no NUL, CR or any
// other control character.
bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool isTarget(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F;
  });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `f` with each element of a comma-separated list, trimmed; empty
// elements are skipped, as the list syntax allows.
template <class F>
void forEachElement(std::string_view list, F f) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view e = trimOWS(list.substr(0, comma));
    if (!e.empty()) f(e);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// uri-host [":" port]: a bracketed address literal or a registered name.
bool isHost(std::string_view s) {
  auto nameChar = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("-._~%!$&'()*+,;=").find(ch) != std::string_view::npos;
  };
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = s.substr(1, close - 1);
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(),
                                        [&](char c) { return c == ':' || nameChar(c); })) {
      return false;
    }
    s.remove_prefix(close + 1);
  } else {
    while (!s.empty() && nameChar(s.front())) s.remove_prefix(1);
  }
  if (s.empty()) return true;
  if (s.front() != ':') return false;
  s.remove_prefix(1);
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  return colon != std::string_view::npos && isToken(line.substr(0, colon)) &&
         isFieldValue(line.substr(colon + 1));
}

bool parseRequestLine(std::string_view line, RequestHead& out) {
  const size_t a = line.find(' ');
  const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  out.method = line.substr(0, a);
  out.target = line.substr(a + 1, b - a - 1);
  out.version = line.substr(b + 1);
  return isToken(out.method) && isTarget(out.target) &&
         (out.version == "HTTP/1.1" || out.version == "HTTP/1.0");
}

}  // namespace

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool parseDigits(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool parseChunkSize(std::string_view line, uint64_t& size) {
  size_t digits = 0;
  uint64_t v = 0;
  for (; digits < line.size() && hex::digitValue(line[digits]) >= 0; ++digits) {
    v = (v << 4) | static_cast<uint64_t>(hex::digitValue(line[digits]));
  }
  if (digits == 0 || digits > 16) return false;
  const std::string_view rest = trimOWS(line.substr(digits));
  if (!rest.empty() && (rest.front() != ';' || !isFieldValue(rest))) return false;
  size = v;
  return true;
}

bool isTrailerLine(std::string_view line) { return isFieldLine(line); }

HeadScanner::Result HeadScanner::scan(std::string_view in) {
  for (size_t i = scanned_; i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    const bool crlf = i > lineStart_ && in[i - 1] == '\r';
    const bool blank = crlf && i - 1 == lineStart_;
    if (blank && lineStart_ == begin_) {
      // An empty line before the request line.
      begin_ = lineStart_ = i + 1;
      continue;
    }
    if (!crlf || blank) {
      end_ = i + 1;
      scanned_ = i + 1;
      return end_ > kHeadMax ? Result::TooLarge : Result::Whole;
    }
    lineStart_ = i + 1;
  }
  scanned_ = in.size();
  return in.size() > kHeadMax ? Result::TooLarge : Result::More;
}

void RequestHead::clear() {
  refusal = 0;
  method = target = version = {};
  fields.clear();
  body = Body::None;
  length = 0;
  expectContinue = keepAlive = false;
  reason = {};
}

void parseHead(std::string_view head, RequestHead& out) {
  out.clear();
  auto refuse = [&out](int status, std::string_view reason) {
    out.refusal = status;
    out.reason = reason;
  };

  size_t hosts = 0, codings = 0, chunked = 0;
  bool hostValid = true, lengthSeen = false, encodingSeen = false, lastChunked = false;
  bool closeToken = false, keepAliveToken = false;
  bool firstLine = true;
  for (;;) {
    const size_t lf = head.find('\n');
    // Every line, the blank one too, ends in CRLF.
    if (lf == std::string_view::npos || lf == 0 || head[lf - 1] != '\r') {
      return refuse(400, "a line not ended by CRLF");
    }
    const std::string_view line = head.substr(0, lf - 1);
    head.remove_prefix(lf + 1);
    if (firstLine) {
      firstLine = false;
      if (line.size() + 2 > kHeadLineMax) return refuse(414, "request line too long");
      if (!parseRequestLine(line, out)) {
        out.method = out.target = out.version = {};
        return refuse(400, "malformed request line");
      }
      continue;
    }
    if (line.empty()) break;
    if (line.size() + 2 > kHeadLineMax) return refuse(400, "field line too long");
    // A name runs to the colon: a line that begins with a space or tab
    // (obs-fold) or has one before the colon has none.
    if (!isFieldLine(line)) return refuse(400, "malformed field line");
    const size_t colon = line.find(':');
    const HeadField f{line.substr(0, colon), trimOWS(line.substr(colon + 1))};
    out.fields.push_back(f);
    if (equalFoldASCII(f.name, "Host")) {
      ++hosts;
      hostValid = hostValid && isHost(f.value);
    } else if (equalFoldASCII(f.name, "Content-Length")) {
      uint64_t n = 0;
      if (!parseDigits(f.value, n) || (lengthSeen && n != out.length)) {
        return refuse(400, "invalid Content-Length");
      }
      out.length = n;
      lengthSeen = true;
    } else if (equalFoldASCII(f.name, "Connection")) {
      forEachElement(f.value, [&](std::string_view token) {
        closeToken = closeToken || equalFoldASCII(token, "close");
        keepAliveToken = keepAliveToken || equalFoldASCII(token, "keep-alive");
      });
    } else if (equalFoldASCII(f.name, "Transfer-Encoding")) {
      encodingSeen = true;
      forEachElement(f.value, [&](std::string_view coding) {
        ++codings;
        lastChunked = equalFoldASCII(coding, "chunked");
        chunked += lastChunked;
      });
    } else if (equalFoldASCII(f.name, "Expect")) {
      forEachElement(f.value, [&](std::string_view e) {
        out.expectContinue = out.expectContinue || equalFoldASCII(e, "100-continue");
      });
    }
  }
  if (!hostValid) return refuse(400, "invalid Host");
  if (hosts > 1 || (hosts == 0 && out.version == "HTTP/1.1")) {
    return refuse(400, hosts > 1 ? "more than one Host" : "no Host");
  }
  out.keepAlive = !closeToken && (out.version == "HTTP/1.1" || keepAliveToken);
  if (encodingSeen) {
    // Framed by the coding alone, and only where chunked ends it once: any
    // other reading of such a request is a second framing of it.
    if (lengthSeen) return refuse(400, "both Content-Length and Transfer-Encoding");
    if (out.version == "HTTP/1.0" || !lastChunked || chunked != 1) {
      return refuse(400, "Transfer-Encoding not ending in chunked once");
    }
    if (codings != 1) return refuse(501, "a transfer coding other than chunked");
    out.length = 0;
    out.body = RequestHead::Body::Chunked;
    return;
  }
  if (out.length > 0) out.body = RequestHead::Body::Length;
}

}  // namespace zyt::core
