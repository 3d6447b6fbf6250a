#include "core/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/raw_client.h"

namespace zyt::core {
namespace {

using namespace std::chrono_literals;

class ServerFixture : public ::testing::Test {
 protected:
  void start(Handler h, std::chrono::milliseconds headerTimeout = 300ms) {
    HttpServer::Options options;
    options.headerTimeout = headerTimeout;
    start(std::move(h), options);
  }
  void start(Handler h, HttpServer::Options options) {
    server = std::make_unique<HttpServer>(std::move(h), std::move(options));
    ASSERT_FALSE(server->bind("127.0.0.1:0"));
    thread = std::thread([this] { (void)server->serve(); });
    // Listening since bind(): a client's connection waits in the backlog
    // until the loop accepts it.
  }
  void TearDown() override {
    releaseHeld();
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    setLogSink(nullptr);
  }
  // For handlers that stand for slow ones: they return once the test (or
  // TearDown, before it stops the server) releases them.
  void holdUntilReleased() {
    std::unique_lock lk(holdMu);
    holdCv.wait(lk, [this] { return released; });
  }
  void releaseHeld() {
    {
      std::lock_guard lk(holdMu);
      released = true;
    }
    holdCv.notify_all();
  }
  void captureLog() {
    setLogSink([this](std::string_view l) {
      std::lock_guard lk(logMu);
      logged.emplace_back(l);
    });
  }
  // The lines logged since captureLog(); logging stops.
  std::vector<std::string> loggedLines() {
    setLogSink(nullptr);
    std::lock_guard lk(logMu);
    return logged;
  }
  int dial() { return test::dialLoopback(server->boundPort()); }
  static void send(int fd, const std::string& s) { test::sendText(fd, s); }
  // Everything until the peer closes or `wait` passes without data.
  static std::string readAll(int fd, std::chrono::milliseconds wait = 2000ms) {
    return test::receive(fd, wait).bytes;
  }
  using Received = test::Received;
  static Received receive(int fd, std::chrono::milliseconds wait = 2000ms) {
    return test::receive(fd, wait);
  }
  static std::string awaitReply(int fd, std::string_view needle,
                                std::chrono::milliseconds wait = 2000ms) {
    return test::awaitReply(fd, needle, wait);
  }
  // One request on a new connection; the reply and whether the server closed.
  Received exchange(const std::string& request, std::chrono::milliseconds wait = 2000ms) {
    const int fd = dial();
    send(fd, request);
    Received r = receive(fd, wait);
    ::close(fd);
    return r;
  }

  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::mutex logMu;
  std::vector<std::string> logged;
  // What handlers share with the test lives here, not in the test's own
  // frame: the server outlives the test body until TearDown.
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool released = false;
  std::atomic<int> calls{0};
  std::atomic<size_t> bodyCapacity{0};
  std::mutex seenMu;
  std::vector<std::string> seen;
};

Handler echo() {
  return [](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(req.method + " " + req.remote_addr + " " + req.body, "text/plain");
  };
}

TEST_F(ServerFixture, HeaderMustArriveInTime) {
  start(echo());
  const int fd = dial();
  send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(500ms);
  send(fd, "\r\n");
  EXPECT_EQ(readAll(fd), "");  // dropped without a reply
  ::close(fd);
}

// The header has its own limit; the body only the whole request's, which a
// route with a bigger body limit gets in proportion. Past it: 408 and closed,
// while other clients are served.
TEST_F(ServerFixture, SlowBodyIsAnsweredAtTheRequestDeadline) {
  HttpServer::Options options;
  options.headerTimeout = 300ms;
  options.requestTimeout = 1000ms;
  options.bodyLimit = [](const httplib::Request& req) {
    return req.path == "/big" ? 2 * kDefaultBodyLimit : kDefaultBodyLimit;
  };
  start(echo(), options);
  const auto begun = std::chrono::steady_clock::now();
  const int plain = dial(), big = dial();
  const std::string head = " HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nab";
  send(plain, "POST /a" + head);
  send(big, "POST /big" + head);
  // Each byte comes well within the header limit, the body past it.
  for (const char* part : {"c", "d", "e"}) {
    std::this_thread::sleep_for(200ms);
    send(plain, part);
    send(big, part);
  }
  const Received fresh = exchange("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(fresh.bytes.find("GET 127.0.0.1"), std::string::npos) << fresh.bytes;
  for (const char* part : {"f", "g"}) {
    std::this_thread::sleep_for(200ms);
    send(plain, part);
    send(big, part);
  }
  const Received late = receive(plain, 1000ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1000ms);
  EXPECT_TRUE(late.bytes.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << late.bytes;
  EXPECT_NE(late.bytes.find("Connection: close\r\n"), std::string::npos) << late.bytes;
  EXPECT_TRUE(late.bytes.ends_with("\r\n\r\n408 Request Timeout")) << late.bytes;
  EXPECT_TRUE(late.closed);
  ::close(plain);
  send(big, "h");
  EXPECT_NE(awaitReply(big, "POST 127.0.0.1 abcdefgh").find("POST 127.0.0.1 abcdefgh"),
            std::string::npos);
  // The same connection idles past both limits and serves again.
  std::this_thread::sleep_for(1200ms);
  send(big, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string again = readAll(big);
  EXPECT_NE(again.find("GET 127.0.0.1"), std::string::npos) << again;
  EXPECT_EQ(again.find("Keep-Alive"), std::string::npos) << again;
  ::close(big);
}

TEST(RequestTimeout, GrowsWithTheBodyLimitInWholeDefaultLimits) {
  HttpServer::Options options;
  const std::vector<std::pair<size_t, std::chrono::milliseconds>> cases = {
      {0, 30s},
      {64 << 10, 30s},
      {kDefaultBodyLimit, 30s},
      {kDefaultBodyLimit + 1, 60s},
      {size_t{64} << 20, 120s},
      {SIZE_MAX, 1024 * 30s},
  };
  for (const auto& [limit, want] : cases) EXPECT_EQ(requestTimeoutFor(options, limit), want) << limit;
}

// Byte ranges are the handler's to serve: the server never cuts a reply.
TEST_F(ServerFixture, RangeHeaderIsLeftToTheHandler) {
  start([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/part") {
      res.status = 206;
      res.set_header("Content-Range", "bytes 5-9/10");
      res.set_content("56789", "text/plain");
      return;
    }
    res.status = 200;
    res.set_content("0123456789", "text/plain");
  });
  for (const char* range : {"bytes=0-3", "bytes=5-100", "bytes=-2"}) {
    const Received whole = exchange(std::string("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: ") +
                                    range + "\r\n\r\n");
    EXPECT_TRUE(whole.bytes.starts_with("HTTP/1.1 200 ")) << range << "\n" << whole.bytes;
    EXPECT_TRUE(whole.bytes.ends_with("\r\n\r\n0123456789")) << range << "\n" << whole.bytes;
  }
  const Received part =
      exchange("GET /part HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=5-100\r\n\r\n");
  EXPECT_TRUE(part.bytes.starts_with("HTTP/1.1 206 ")) << part.bytes;
  EXPECT_NE(part.bytes.find("Content-Range: bytes 5-9/10\r\n"), std::string::npos) << part.bytes;
  EXPECT_TRUE(part.bytes.ends_with("\r\n\r\n56789")) << part.bytes;
}

TEST_F(ServerFixture, HandlerFaultDropsOnlyItsConnection) {
  captureLog();
  start([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/boom") throw std::runtime_error("index out of range");
    res.status = 200;
    res.set_content("fine", "text/plain");
  });
  int fd = dial();
  send(fd, "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
  fd = dial();
  send(fd, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(readAll(fd).find("fine"), std::string::npos);
  ::close(fd);
  const auto lines = loggedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("http: panic serving 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(": index out of range"), std::string::npos) << lines[0];
}

TEST_F(ServerFixture, SecondListenerOnTheSameAddressFails) {
  start(echo());
  HttpServer second(echo());
  const std::string addr = "127.0.0.1:" + std::to_string(server->boundPort());
  const Error err = second.bind(addr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp " + addr + ": bind: address already in use");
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
    const Received r = exchange(c.request + next, 1000ms);
    const std::string status = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_TRUE(r.bytes.starts_with(status)) << c.request << "\n" << r.bytes;
    EXPECT_TRUE(r.closed) << c.request;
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

// The limit is asked before the body is read: a larger declared body is
// refused without waiting for it, a chunked one as soon as it grows past it.
TEST_F(ServerFixture, BodyLimitIsAskedBeforeTheBodyIsRead) {
  HttpServer::Options options;
  options.bodyLimit = [this](const httplib::Request& req) -> size_t {
    std::lock_guard lk(seenMu);
    seen.push_back(req.method + " " + req.path + " " + req.get_header_value("X-Route"));
    return req.path == "/small" ? 10 : kDefaultBodyLimit;
  };
  start(echo(), options);
  auto post = [](const std::string& path, const std::string& framing, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Route: r1\r\n" + framing + "\r\n" + body;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string request, status, reply;
  };
  const std::vector<Case> cases = {
      // Only the header is sent: the refusal cannot have waited for the body.
      {post("/small", "Content-Length: 11\r\n", ""), "413", "413 Request Entity Too Large"},
      {post("/small", "Content-Length: 10\r\n", "0123456789"), "200", "POST 127.0.0.1 0123456789"},
      {post("/big", "Content-Length: 11\r\n", "0123456789a"), "200", "POST 127.0.0.1 0123456789a"},
      {post("/small", chunked, "6\r\n012345\r\n5\r\n6789a\r\n"), "413", ""},
      {post("/small", chunked, "6;x=1\r\n012345\r\n4\r\n6789\r\n0\r\nT: v\r\n\r\n"), "200",
       "POST 127.0.0.1 0123456789"},
      {post("/small", chunked, "A\r\n0123456789\r\n0\r\n\r\n"), "200", "POST 127.0.0.1 0123456789"},
      {post("/small", chunked, "g\r\nab\r\n0\r\n\r\n"), "400", "400 Bad Request"},
      {post("/small", chunked, "2\r\nabXY0\r\n\r\n"), "400", ""},
      {post("/small", "Content-Length: 11\r\nExpect: 100-continue\r\n", ""), "413", ""},
  };
  for (const auto& c : cases) {
    const Received r = exchange(c.request, 500ms);
    EXPECT_EQ(r.bytes.substr(0, 12), "HTTP/1.1 " + c.status) << c.request << "\n" << r.bytes;
    if (!c.reply.empty()) {
      EXPECT_NE(r.bytes.find("\r\n\r\n" + c.reply), std::string::npos) << c.request << r.bytes;
    }
    EXPECT_EQ(r.closed, c.status != "200") << c.request;
  }
  {
    std::lock_guard lk(seenMu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "POST /small r1");
  }

  // Asked to continue, in any case, a body within the limit is let in.
  for (const std::string expect : {"100-continue", "100-Continue"}) {
    const int fd = dial();
    send(fd, post("/small", "Content-Length: 2\r\nExpect: " + expect + "\r\nConnection: close\r\n",
                  ""));
    EXPECT_EQ(receive(fd, 500ms).bytes, "HTTP/1.1 100 Continue\r\n\r\n") << expect;
    send(fd, "ab");
    const std::string reply = readAll(fd);
    EXPECT_NE(reply.find("POST 127.0.0.1 ab"), std::string::npos) << expect;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << expect;
    ::close(fd);
  }
}

// Without a limit of its own every request may carry 16 MiB, held in one
// string reserved from its declared length.
TEST_F(ServerFixture, DefaultLimitAndOneReservedBody) {
  start([this](const httplib::Request& req, httplib::Response& res) {
    bodyCapacity = req.body.capacity();
    res.status = 200;
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  Received r = exchange("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(kDefaultBodyLimit + 1) + "\r\n\r\n");
  EXPECT_EQ(r.bytes.substr(0, 12), "HTTP/1.1 413") << r.bytes;
  EXPECT_TRUE(r.closed);

  const std::string body(3 << 20, 'x');
  r = exchange("PUT /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(r.bytes.find("\r\n\r\n" + std::to_string(body.size())), std::string::npos) << r.bytes;
  EXPECT_EQ(bodyCapacity, body.size());
}

// At the cap a new connection closes the one that has waited longest for a
// request, else the one inside a request that has gone longest without
// moving a byte; only when every connection is being answered is it refused.
TEST_F(ServerFixture, AtTheCapTheLeastProgressMakesRoom) {
  HttpServer::Options options;
  options.maxConnections = 2;
  start(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/hold") holdUntilReleased();
        echo()(req, res);
      },
      options);
  // The reply is read before its worker has let the connection go, and until
  // then it cannot be chosen: a moment's wait lets the loop have it back.
  auto served = [](int fd, const std::string& path) {
    send(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const bool ok = awaitReply(fd, "GET 127.0.0.1").find("GET 127.0.0.1") != std::string::npos;
    std::this_thread::sleep_for(50ms);
    return ok;
  };
  const int older = dial();
  ASSERT_TRUE(served(older, "/1"));
  const int newer = dial();
  ASSERT_TRUE(served(newer, "/2"));

  const int third = dial();
  ASSERT_TRUE(served(third, "/3"));
  EXPECT_TRUE(receive(older, 1000ms).closed);
  ASSERT_TRUE(served(newer, "/4"));  // it began a request since: `third` is idle longest now

  const int fourth = dial();
  ASSERT_TRUE(served(fourth, "/5"));
  EXPECT_TRUE(receive(third, 1000ms).closed);
  ::close(older);
  ::close(third);

  // Both inside a request: the one whose body stalled first goes.
  const std::string slow = "POST /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nab";
  send(newer, slow);
  send(fourth, slow);
  std::this_thread::sleep_for(200ms);
  send(fourth, "c");
  std::this_thread::sleep_for(200ms);
  const Received fresh = exchange("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(fresh.bytes.find("GET 127.0.0.1"), std::string::npos) << fresh.bytes;
  const Received evicted = receive(newer, 1000ms);
  EXPECT_TRUE(evicted.closed);
  EXPECT_EQ(evicted.bytes, "");
  send(fourth, "d");
  EXPECT_NE(readAll(fourth).find("POST 127.0.0.1 abcd"), std::string::npos);
  ::close(newer);
  ::close(fourth);

  // Both being answered: nothing can make room, so the next one is refused.
  const int held1 = dial(), held2 = dial();
  send(held1, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  send(held2, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  const Received refused = exchange("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.bytes,
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 23\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n503 Service Unavailable");
  EXPECT_TRUE(refused.closed);
  releaseHeld();
  for (int fd : {held1, held2}) {
    EXPECT_NE(awaitReply(fd, "GET 127.0.0.1").find("GET 127.0.0.1"), std::string::npos);
    ::close(fd);
  }
}

// A reader that has stopped taking its reply waits on itself as an idle
// client does: at the cap the one that stopped first goes, though it is
// inside a request and the idle one is not.
TEST_F(ServerFixture, AStalledReaderGoesBeforeALaterIdleClient) {
  HttpServer::Options options;
  options.maxConnections = 2;
  const std::string big(8 << 20, 'x');
  start(
      [&big](const httplib::Request& req, httplib::Response& res) {
        res.status = 200;
        res.set_content(req.path == "/big" ? big : std::string("small"), "text/plain");
      },
      options);
  const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server->boundPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  send(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  awaitReply(reader, "HTTP/1.1 200");
  // The reply stalls from here on; the idle client is served after it has.
  std::this_thread::sleep_for(150ms);
  const int idle = dial();
  send(idle, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(awaitReply(idle, "small").find("small"), std::string::npos);
  std::this_thread::sleep_for(50ms);  // until its worker has let it go

  const Received fresh = exchange("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(fresh.bytes.ends_with("small")) << fresh.bytes.substr(0, 100);
  EXPECT_FALSE(receive(idle, 200ms).closed);
  const Received stalled = receive(reader, 2000ms);
  EXPECT_TRUE(stalled.closed);
  EXPECT_LT(stalled.bytes.size(), big.size());
  ::close(reader);
  ::close(idle);
}

// A client that trickles its request in has moved more lately than one only
// just accepted, yet at the cap it is the one to go: the newcomer is read and
// served within its first moments, the trickler has had its share of them.
TEST_F(ServerFixture, AtTheCapAFreshClientOutlastsATrickler) {
  HttpServer::Options options;
  options.maxConnections = 2;
  options.headerTimeout = 5s;
  start(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("small", "text/plain"); },
      options);
  const std::string fresh = "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const auto& [opening, trickled] : std::vector<std::pair<std::string, std::string>>{
           {"GET / HTTP/1.1\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
           {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'a')},
       }) {
    SCOPED_TRACE(opening);
    const int trickler = dial();
    send(trickler, opening);
    std::atomic<bool> stop{false};
    std::thread drip([&, bytes = trickled] {
      for (size_t i = 0; i < bytes.size() && !stop; ++i) {
        if (::send(trickler, &bytes[i], 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(5ms);
      }
    });
    // Past the trickler's own first moments; then the fresh client is
    // accepted before the trickler's next byte.
    std::this_thread::sleep_for(200ms);
    const int waiting = dial();
    std::this_thread::sleep_for(10ms);

    const Received newcomer = exchange(fresh);
    EXPECT_TRUE(newcomer.bytes.ends_with("small")) << newcomer.bytes.substr(0, 100);
    send(waiting, fresh);
    const Received served = receive(waiting);
    EXPECT_TRUE(served.bytes.ends_with("small")) << served.bytes.substr(0, 100);
    EXPECT_TRUE(receive(trickler).closed);
    stop = true;
    drip.join();
    ::close(trickler);
    ::close(waiting);
  }
}

// Every state a connection can stall in ends at its own deadline, and at the
// cap a newcomer closes it and is served.
TEST_F(ServerFixture, EveryStalledStateIsDeadlinedOrEvicted) {
  HttpServer::Options options;
  options.headerTimeout = 400ms;
  options.requestTimeout = 700ms;
  options.idleTimeout = 700ms;
  options.writeTimeout = 400ms;
  options.replyRate = size_t{1} << 30;
  const std::string big(8 << 20, 'x'), mid(64 << 10, 'x');
  const Handler h = [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(req.path == "/big" ? big : req.path == "/mid" ? mid : "small", "text/plain");
  };
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += "GET /mid HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::function<void(int)> enter;
    std::chrono::milliseconds limit;
    std::string endsWith;  // what the stalled client last reads; empty: nothing new
  };
  const std::vector<Case> cases = {
      {"idle", [&](int fd) { send(fd, get); awaitReply(fd, "small"); }, 700ms, ""},
      {"fresh", [](int) {}, 400ms, ""},
      {"reading header", [](int fd) { send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n"); }, 400ms, ""},
      {"reading body",
       [](int fd) { send(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"); },
       700ms, "408 Request Timeout"},
      // The first bytes read show the reply is on its way; then nothing is.
      {"writing a reply",
       [](int fd) {
         send(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
         awaitReply(fd, "HTTP/1.1 200");
       },
       400ms, ""},
      {"pipelining",
       [&](int fd) {
         send(fd, pipelined);
         awaitReply(fd, "HTTP/1.1 200");
       },
       400ms, ""},
  };
  auto slowDial = [this] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server->boundPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Reads nothing until the deadline should have passed, then everything.
  auto endOf = [](int fd, std::chrono::milliseconds after) {
    std::this_thread::sleep_for(after);
    return receive(fd, 1500ms);
  };
  for (const bool atCap : {false, true}) {
    options.maxConnections = atCap ? 1 : 64;
    start(h, options);
    for (const auto& c : cases) {
      const int fd = slowDial();
      c.enter(fd);
      std::this_thread::sleep_for(100ms);
      if (atCap) {
        const Received fresh = exchange("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(fresh.bytes.ends_with("small")) << c.name << ": " << fresh.bytes.substr(0, 200);
        const Received r = endOf(fd, 0ms);
        EXPECT_TRUE(r.closed) << c.name;
      } else {
        const auto begun = std::chrono::steady_clock::now();
        const Received r = endOf(fd, c.limit + 300ms);
        EXPECT_TRUE(r.closed) << c.name;
        EXPECT_TRUE(r.bytes.ends_with(c.endsWith)) << c.name << ": " << r.bytes.substr(0, 200);
        if (c.name.starts_with("writing") || c.name == "pipelining") {
          EXPECT_LT(r.bytes.size(), big.size()) << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begun, c.limit + 2500ms) << c.name;
      }
      ::close(fd);
    }
    server->stop();
    thread.join();
  }
}

// A client address holds at most its own limit of connections: one more
// closes that address's least busy one, and other addresses are untouched.
// Loopback, the reverse proxy's address, may be exempt.
TEST_F(ServerFixture, OneAddressHoldsAtMostItsLimit) {
  for (const bool loopbackUnlimited : {false, true}) {
    HttpServer::Options options;
    options.maxPerAddress = 2;
    options.loopbackUnlimited = loopbackUnlimited;
    start(echo(), options);
    auto from = [this](const char* source) {
      const int fd = test::dialLoopback(server->boundPort(), source);
      send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(awaitReply(fd, "GET 127.0.0.").find("GET 127.0.0."), std::string::npos);
      std::this_thread::sleep_for(20ms);
      return fd;
    };
    const int a1 = from("127.0.0.2"), other = from("127.0.0.3"), a2 = from("127.0.0.2");
    const int a3 = from("127.0.0.2");
    EXPECT_EQ(receive(a1, 300ms).closed, !loopbackUnlimited);
    for (int fd : {other, a2, a3}) EXPECT_FALSE(receive(fd, 100ms).closed) << loopbackUnlimited;
    for (int fd : {a1, other, a2, a3}) ::close(fd);
    server->stop();
    thread.join();
  }
}

// A kept request (one with credentials, judged from its cookies as sent) is
// never closed to make room.
TEST_F(ServerFixture, PrivilegedRequestKeepsItsSlot) {
  HttpServer::Options options;
  options.maxConnections = 1;
  options.privileged = [](const httplib::Request& req) {
    return req.get_header_value("Cookie") == "s=%61";
  };
  start(echo(), options);
  const int kept = dial();
  send(kept, "POST /a HTTP/1.1\r\nHost: x\r\nCookie: s=%61\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(100ms);
  const Received refused = exchange("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 ")) << refused.bytes;
  send(kept, "cd");
  EXPECT_NE(awaitReply(kept, "abcd").find("POST 127.0.0.1 abcd"), std::string::npos);
  ::close(kept);
}

// Connections cost no thread, and handlers that block do not hold up a fresh
// request: the pool grows past its workers when they are all stuck.
TEST_F(ServerFixture, ConnectionsCostNoThreadAndSlowHandlersNoWait) {
  start([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/hold") holdUntilReleased();
    echo()(req, res);
  });
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
    return n;
  };
  std::this_thread::sleep_for(50ms);
  const size_t before = threads();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) fds.push_back(dial());
  for (int fd : fds) send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int fd : fds) EXPECT_NE(awaitReply(fd, "GET 127.0.0.1").find("GET"), std::string::npos);
  // A thread each would be 300 more; a stalled machine may add a few workers.
  EXPECT_LT(threads(), before + 40);

  const size_t held = 2 * std::max<size_t>(8, std::thread::hardware_concurrency());
  for (size_t i = 0; i < held; ++i) send(fds[i], "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  const Received fresh = exchange("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(fresh.bytes.find("GET 127.0.0.1"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
  releaseHeld();
  for (int fd : fds) ::close(fd);
}

// However many slow requests are in flight, with credentials or without, a
// quick one never waits for them: a worker is kept for it. Once the slow
// ones are let go, every one of them is answered.
TEST_F(ServerFixture, SlowRequestsNeverHoldTheWorkerOfQuickOnes) {
  HttpServer::Options options;
  options.privileged = [](const httplib::Request& req) {
    return req.get_header_value("Cookie") == "s=1";
  };
  options.quick = [](const httplib::Request& req) { return req.path.starts_with("/quick"); };
  start(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/slow") {
          ++calls;
          holdUntilReleased();
        }
        echo()(req, res);
      },
      options);
  std::vector<int> slow;
  for (int i = 0; i < 400; ++i) {
    slow.push_back(dial());
    send(slow.back(), std::string("GET /slow HTTP/1.1\r\nHost: x\r\n") +
                          (i % 2 ? "Cookie: s=1\r\n" : "") + "\r\n");
  }
  // Until the pool has grown as far as it goes: more handlers have begun
  // than the pool ever starts with.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (calls < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(calls, 200);

  std::vector<double> ms;
  const int kept = dial();
  for (int i = 0; i < 60; ++i) {
    const std::string cookie = i % 2 ? "Cookie: s=1\r\n" : "";
    const auto t0 = std::chrono::steady_clock::now();
    std::string reply;
    if (i % 3 == 0) {
      send(kept, "GET /quick/me HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n");
      reply = awaitReply(kept, "GET 127.0.0.1");
    } else {
      reply = exchange("POST /quick/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + cookie +
                       "Content-Length: 2\r\n\r\nab")
                  .bytes;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << i << ": " << reply;
  }
  ::close(kept);
  std::sort(ms.begin(), ms.end());
  RecordProperty("quick_p50_ms", std::to_string(ms[ms.size() / 2]));
  RecordProperty("quick_p99_ms", std::to_string(ms[ms.size() * 99 / 100]));
  EXPECT_LT(calls, 400);  // some slow requests still wait for a worker

  releaseHeld();
  for (int fd : slow) {
    EXPECT_NE(awaitReply(fd, "GET 127.0.0.1", 10s).find("GET 127.0.0.1"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(calls, 400);
}

// A keep-alive connection that waits too long for its next request is closed
// without a reply; one that asks in time is served.
TEST_F(ServerFixture, IdleKeepAliveConnectionIsClosed) {
  HttpServer::Options options;
  options.headerTimeout = 2000ms;
  options.idleTimeout = 600ms;
  start(echo(), options);
  const int fd = dial();
  send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(awaitReply(fd, "GET 127.0.0.1").find("GET 127.0.0.1"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  send(fd, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(awaitReply(fd, "GET 127.0.0.1").find("GET 127.0.0.1"), std::string::npos);
  const auto idleFrom = std::chrono::steady_clock::now();
  const Received r = receive(fd, 3000ms);
  const auto idled = std::chrono::steady_clock::now() - idleFrom;
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_GE(idled, 300ms);
  EXPECT_LT(idled, 2000ms);
  ::close(fd);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlimit lowered{std::min<rlim_t>(rl.rlim_max, 512), rl.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const size_t now = raiseOpenFileLimit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
  EXPECT_EQ(now, rl.rlim_max);
}

}  // namespace
}  // namespace zyt::core
