#include "core/request_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/server_fixture.h"

namespace zyt::core {
namespace {

// The end of a head is found the same way whether it arrives at once or a
// byte at a time, and what follows it is left for the next request.
TEST(HeadScanner, FindsTheEndAcrossReads) {
  struct Case {
    std::string in;
    HeadScanner::Result result;
    std::string head;  // when Whole
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {get + "GET /next", HeadScanner::Result::Whole, get},
      {"\r\n\r\n" + get, HeadScanner::Result::Whole, get},
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadScanner::Result::More, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", HeadScanner::Result::More, ""},
      // A bare LF ends the scan where it stands: the head is judged at once.
      {"GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", HeadScanner::Result::Whole,
       "GET / HTTP/1.1\r\nHost: x\n"},
      {"\n" + get, HeadScanner::Result::Whole, "\n"},
      {"GET / HTTP/1.1\r\n" + std::string(kHeadMax, 'a'), HeadScanner::Result::TooLarge, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(kHeadMax, 'a') + "\r\n\r\n",
       HeadScanner::Result::TooLarge, ""},
  };
  for (const auto& c : cases) {
    for (const bool byteByByte : {false, true}) {
      HeadScanner s;
      HeadScanner::Result r = HeadScanner::Result::More;
      for (size_t n = byteByByte ? 1 : c.in.size(); n <= c.in.size(); ++n) {
        r = s.scan(std::string_view(c.in).substr(0, n));
        if (r != HeadScanner::Result::More) break;
      }
      EXPECT_EQ(r, c.result) << c.in.substr(0, 60) << " " << byteByByte;
      if (r == HeadScanner::Result::Whole) {
        EXPECT_EQ(c.in.substr(s.begin(), s.end() - s.begin()), c.head) << byteByByte;
      }
    }
  }
}

TEST(ParseHead, GivesTheFramingAndTheFieldsAsSent) {
  RequestHead h;
  parseHead("PUT /a?b HTTP/1.1\r\nHost: x\r\nContent-Length:  12 \r\nCookie: s=%61\r\n"
            "Expect: foo, 100-CONTINUE\r\nX-Empty:\r\n\r\n",
            h);
  EXPECT_EQ(h.refusal, 0);
  EXPECT_EQ(h.method, "PUT");
  EXPECT_EQ(h.target, "/a?b");
  EXPECT_EQ(h.version, "HTTP/1.1");
  EXPECT_EQ(h.body, RequestHead::Body::Length);
  EXPECT_EQ(h.length, 12u);
  EXPECT_TRUE(h.expectContinue);
  ASSERT_EQ(h.fields.size(), 5u);
  EXPECT_EQ(h.fields[1].name, "Content-Length");
  EXPECT_EQ(h.fields[1].value, "12");
  EXPECT_EQ(h.fields[2].value, "s=%61");
  EXPECT_EQ(h.fields[4].value, "");

  // The same object judges the next head afresh.
  parseHead("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", h);
  EXPECT_EQ(h.refusal, 0);
  EXPECT_EQ(h.body, RequestHead::Body::Chunked);
  EXPECT_FALSE(h.expectContinue);
  EXPECT_EQ(h.fields.size(), 2u);
}

// A request that declares no body has none: it is answered at once and the
// connection stays usable.
TEST_F(ServerFixture, RequestWithoutLengthHasNoBody) {
  start(echo());
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    const int fd = dial();
    send(fd, std::string(method) + " /a HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = std::string("\r\n\r\n") + method + " 127.0.0.1 ";
    const std::string first = awaitReply(fd, reply, 500ms);
    EXPECT_NE(first.find(reply), std::string::npos) << method << ": " << first;
    send(fd, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(readAll(fd).find("GET 127.0.0.1"), std::string::npos) << method;
    ::close(fd);
  }
}

// Where a request and its body end is read one way only. Each request is
// followed on its connection by a second one: a request that is served lets
// the second be served after it, and one that is refused is answered alone
// and closed, so that nothing it carries can run as a request of its own.
TEST_F(ServerFixture, EveryRequestHasOneFraming) {
  start([this](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    res.status = 200;
    res.set_content("got " + req.method + " " + req.path + " [" + req.body + "]", "text/plain");
  });
  auto post = [](const std::string& headers, const std::string& body) {
    return "POST /a HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
  };
  auto get = [](const std::string& headers) { return "GET /a HTTP/1.1\r\n" + headers + "\r\n"; };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Lines of `n` characters and their CRLF.
  auto requestLine = [](size_t n) { return "GET /a?" + std::string(n - 16, 'q') + " HTTP/1.1\r\n"; };
  auto fieldLine = [](size_t n) { return "X: " + std::string(n - 3, 'v') + "\r\n"; };
  auto chunkLine = [](size_t n) { return "3;" + std::string(n - 2, 'e') + "\r\n"; };
  struct Case {
    std::string request;
    int status;
    std::string body;  // as the handler saw it, for a request served
  };
  const std::vector<Case> cases = {
      // Two framings, or a length read two ways.
      {post("Content-Length: 5\r\n" + chunked, chunks), 400, ""},
      {post(chunked + "Content-Length: 5\r\n", chunks), 400, ""},
      {post("Content-Length: 2\r\nContent-Length: 3\r\n", "abc"), 400, ""},
      {post("Content-Length: %32\r\n", "ab"), 400, ""},
      {post("Content-Length: +2\r\n", "ab"), 400, ""},
      {post("Content-Length: 0x2\r\n", "ab"), 400, ""},
      {post("Content-Length: 2 2\r\n", "ab"), 400, ""},
      {post("Content-Length: 2, 2\r\n", "ab"), 400, ""},
      {post("Content-Length: -1\r\n", ""), 400, ""},
      {post("Content-Length:\r\n", ""), 400, ""},
      {post("Content-Length: 99999999999999999999\r\n", ""), 400, ""},
      // A coding that does not end in chunked once frames nothing.
      {post("Transfer-Encoding: gzip\r\n", ""), 400, ""},
      {post(chunked + chunked, chunks), 400, ""},
      {post("Transfer-Encoding: chunked, chunked\r\n", chunks), 400, ""},
      {post("Transfer-Encoding: chunked, gzip\r\n", chunks), 400, ""},
      {post("Transfer-Encoding: %63hunked\r\n", chunks), 400, ""},
      {post("Transfer-Encoding: chunked;x=1\r\n", chunks), 400, ""},
      {post("Transfer-Encoding:\r\n", ""), 400, ""},
      {"POST /a HTTP/1.0\r\n" + chunked + "\r\n" + chunks, 400, ""},
      {post("Transfer-Encoding: gzip, chunked\r\n", chunks), 501, ""},
      // Chunk lines as strict as the head's.
      {post(chunked, "3\nabc\r\n0\r\n\r\n"), 400, ""},
      {post(chunked, " 3\r\nabc\r\n0\r\n\r\n"), 400, ""},
      {post(chunked, "3\r\nabc\r\n0\r\nno colon\r\n\r\n"), 400, ""},
      {post(chunked, "3\r\nabc\r\n0\r\n\n"), 400, ""},
      // Every line ends in CRLF: a bare LF ends none.
      {"GET /a HTTP/1.1\nHost: x\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: x\n\n", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\n\r\nabcd", 400, ""},
      {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\n" + next, 400, ""},
      // No CR, NUL or other control character inside a line.
      {get("Host: x\r\nX: a\rb\r\n"), 400, ""},
      {get("Host: x\r\nX: a" + std::string(1, '\0') + "b\r\n"), 400, ""},
      {get("Host: x\r\nX: a\x01" "b\r\n"), 400, ""},
      {"GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      // A field line is a name, a colon and a value: no continuation line,
      // no space before the colon.
      {get("Host: x\r\nX: a\r\n b\r\n"), 400, ""},
      {get(" Host: x\r\n"), 400, ""},
      {get("Host : x\r\n"), 400, ""},
      {post("Content-Length : 2\r\n", "ab"), 400, ""},
      {get("Host: x\r\n: x\r\n"), 400, ""},
      {get("Host: x\r\nno colon\r\n"), 400, ""},
      // One Host for HTTP/1.1, and a well-formed one.
      {get(""), 400, ""},
      {get("Host: x\r\nHost: y\r\n"), 400, ""},
      {get("Host: x y\r\n"), 400, ""},
      {get("Host: x/y\r\n"), 400, ""},
      {"GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.0\r\n\r\n", 200, ""},
      {get("Host: [::1]:8080\r\n"), 200, ""},
      {get("Host:\r\n"), 200, ""},
      // The request line: three words, one space apart.
      {"GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET /a  HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET /a HTTP/1.2\r\nHost: x\r\n\r\n", 400, ""},
      {"GET /a http/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET /\xC3\xA9 HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},
      {get("Host: x\r\nX: " + std::string(9000, 'a') + "\r\n"), 400, ""},
      // Lines up to the bound, their CRLF counted, as the library reads them.
      {requestLine(kHeadLineMax - 2) + "Host: x\r\n\r\n", 200, ""},
      {requestLine(kHeadLineMax - 1) + "Host: x\r\n\r\n", 414, ""},
      {requestLine(kHeadLineMax) + "Host: x\r\n\r\n", 414, ""},
      {get("Host: x\r\n" + fieldLine(kHeadLineMax - 2)), 200, ""},
      {get("Host: x\r\n" + fieldLine(kHeadLineMax - 1)), 400, ""},
      {get("Host: x\r\n" + fieldLine(kHeadLineMax)), 400, ""},
      {post(chunked, chunkLine(kHeadLineMax - 2) + "abc\r\n0\r\n\r\n"), 200, "abc"},
      {post(chunked, chunkLine(kHeadLineMax - 1) + "abc\r\n0\r\n\r\n"), 400, ""},
      // A query may hold a "?".
      {"GET /a?b=c?d HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      // Bodies framed one way are read whole, whatever the method.
      {post("Content-Length: 2\r\nContent-Length: 2\r\n", "ab"), 200, "ab"},
      {post("Content-Length:  2 \r\n", "ab"), 200, "ab"},
      {post("Content-Length: 0\r\n", ""), 200, ""},
      {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 200, "ab"},
      {post("Transfer-Encoding: Chunked\r\n", chunks), 200, "abc"},
      {post("Transfer-Encoding: , chunked\r\n", "3;e=\"x y\"\r\nabc\r\n0\r\nT: v\r\n\r\n"), 200, "abc"},
  };
  for (const auto& c : cases) {
    calls = 0;
    captureLog();
    const Received r = exchange(c.request + next, 1000ms);
    const std::vector<std::string> log = loggedLines();
    const std::string status = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_TRUE(r.bytes.starts_with(status)) << c.request << "\n" << r.bytes;
    EXPECT_TRUE(r.closed) << c.request;
    EXPECT_NE(r.bytes.find("\r\nDate: "), std::string::npos) << c.request << "\n" << r.bytes;
    // A refusal says why in the log; a request served leaves no such line.
    const std::string refused = "refused: " + std::to_string(c.status) + " ";
    const auto why = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(refused) != std::string::npos;
    });
    if (c.status == 200) {
      EXPECT_EQ(why, log.end()) << c.request << "\n" << *why;
    } else {
      ASSERT_NE(why, log.end()) << c.request;
      EXPECT_GT(why->size(), why->find(refused) + refused.size()) << *why;
    }
    if (c.status == 200) {
      const std::string line = c.request.substr(c.request.find_first_not_of("\r\n"));
      const std::string want = "got " + line.substr(0, line.find(' ')) + " /a [" + c.body + "]";
      EXPECT_NE(r.bytes.find("\r\n\r\n" + want), std::string::npos) << c.request << "\n" << r.bytes;
      // An HTTP/1.0 request without keep-alive closes after its reply.
      const bool kept = c.request.find("HTTP/1.0") == std::string::npos;
      EXPECT_EQ(calls, kept ? 2 : 1) << c.request;
      EXPECT_EQ(r.bytes.find("got GET /next") != std::string::npos, kept) << c.request;
    } else {
      EXPECT_EQ(calls, 0) << c.request;
      EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos) << c.request << "\n" << r.bytes;
      EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << r.bytes;
      EXPECT_EQ(r.bytes.find("Keep-Alive"), std::string::npos) << r.bytes;
      // The status line's words are the whole body.
      const std::string words = r.bytes.substr(9, r.bytes.find('\r') - 9);
      EXPECT_TRUE(r.bytes.ends_with("\r\n\r\n" + words)) << c.request << "\n" << r.bytes;
    }
  }
}

// Whether a connection serves the next request is read from the Connection
// tokens of every line, in any case: "close" ends it, and an HTTP/1.0
// request keeps it only with "keep-alive".
TEST_F(ServerFixture, ConnectionTokensDecideWhetherTheConnectionStays) {
  start([this](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    res.status = 200;
    res.set_content(req.path, "text/plain");
  });
  const struct {
    std::string version, fields;
    bool stays;
  } cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: Close\r\n", false},
      {"HTTP/1.1", "Connection: CLOSE\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", false},
      {"HTTP/1.1", "Connection: te,,  close ,x\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "Connection: closed, x-close\r\n", true},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true},
      {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
      {"HTTP/1.0", "Connection: x\r\nConnection: keep-alive\r\n", true},
      {"HTTP/1.0", "Connection: keep-alive, close\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.fields);
    calls = 0;
    const Received r = exchange("GET /first " + c.version + "\r\nHost: x\r\n" + c.fields +
                                "\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(calls, c.stays ? 2 : 1);
    EXPECT_EQ(r.bytes.find("/next") != std::string::npos, c.stays) << r.bytes;
    const std::string first = r.bytes.substr(0, r.bytes.find("\r\n\r\n"));
    EXPECT_EQ(first.find("\r\nConnection: close") != std::string::npos, !c.stays) << first;
  }
}

// The head's cap counts the whole head, however it arrives: past it the
// connection is dropped unanswered.
TEST_F(ServerFixture, TheHeadCapCountsTheWholeHead) {
  start(echo());
  auto head = [](size_t lines) {
    std::string h = "GET /a HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 0; i < lines; ++i) h += "X-Filler: " + std::string(1000, 'a') + "\r\n";
    return h + "Connection: close\r\n\r\n";
  };
  const Received within = exchange(head(60));
  EXPECT_TRUE(within.bytes.starts_with("HTTP/1.1 200 ")) << within.bytes.substr(0, 100);
  for (const bool inPieces : {false, true}) {
    const int fd = dial();
    const std::string big = head(70);
    if (inPieces) {
      for (size_t at = 0; at < big.size(); at += 4096) send(fd, big.substr(at, 4096));
    } else {
      send(fd, big);
    }
    const Received r = receive(fd);
    EXPECT_EQ(r.bytes, "") << inPieces;
    EXPECT_TRUE(r.closed) << inPieces;
    ::close(fd);
  }
}

}  // namespace
}  // namespace zyt::core
