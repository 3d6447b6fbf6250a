#include "core/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "support/raw_client.h"
#include "core/server_fixture.h"

namespace zyt::core {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerFixture, HeaderMustArriveInTime) {
  start(echo());
  const int fd = dial();
  send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n");
  // Its header being read, then no longer held: the rest comes too late.
  ASSERT_TRUE(serverShows([](const HttpServerCounts& n) { return n.inState[Conn::Header] == 1; }));
  ASSERT_TRUE(serverShows([](const HttpServerCounts& n) { return n.open == 0; }));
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
  // The same connection idles past both limits and serves again: the idle
  // time itself is what is tested, from the moment the loop has it back.
  ASSERT_TRUE(serverShows(
      [](const HttpServerCounts& n) { return n.open == 1 && n.byRank[Candidate::Waiting] == 1; }));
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
      {post("/small", chunked, "6\r\n012345\r\n5\r\n6789a\r\n"), "413",
       "413 Request Entity Too Large"},
      {post("/small", chunked, "6;x=1\r\n012345\r\n4\r\n6789\r\n0\r\nT: v\r\n\r\n"), "200",
       "POST 127.0.0.1 0123456789"},
      {post("/small", chunked, "A\r\n0123456789\r\n0\r\n\r\n"), "200", "POST 127.0.0.1 0123456789"},
      {post("/small", chunked, "g\r\nab\r\n0\r\n\r\n"), "400", "400 Bad Request"},
      {post("/small", chunked, "2\r\nabXY0\r\n\r\n"), "400", "400 Bad Request"},
      {post("/small", "Content-Length: 11\r\nExpect: 100-continue\r\n", ""), "413",
       "413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    const Received r = exchange(c.request, 500ms);
    EXPECT_EQ(r.bytes.substr(0, 12), "HTTP/1.1 " + c.status) << c.request << "\n" << r.bytes;
    EXPECT_NE(r.bytes.find("\r\n\r\n" + c.reply), std::string::npos) << c.request << r.bytes;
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

// A body refused on its size is still read away, declared length or chunked
// to the peer's close, so that a peer that sends it all (a proxy with the
// body it buffered) is not reset before it reads the reply.
TEST_F(ServerFixture, ARefusedBodyIsReadAwayBeforeTheClose) {
  HttpServer::Options options;
  options.bodyLimit = [](const httplib::Request&) { return size_t{1} << 20; };
  options.jsonTooLarge = true;
  start(echo(), options);
  const std::string body(8 << 20, 'x');
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    const std::string request =
        "PUT /a HTTP/1.1\r\nHost: x\r\n" +
        (chunked ? fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                               body.size(), body)
                 : fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body));
    const int fd = dial();
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(sent, request.size()) << std::strerror(errno);
    ::shutdown(fd, SHUT_WR);
    const Received r = receive(fd);
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 413 ")) << r.bytes;
    EXPECT_TRUE(r.bytes.ends_with("\r\n\r\n{\"error\":\"request body too large\"}\n")) << r.bytes;
    EXPECT_TRUE(r.closed);
    ::close(fd);
  }
}

// Refused bodies read away beside a client that keeps asking: each drain
// goes a slice per turn of the loop, so however fast thirty-two peers send
// what is read away, the other client is answered within a few turns.
TEST_F(ServerFixture, ReadingAwayRefusedBodiesLeavesOthersServed) {
  HttpServer::Options options;
  options.bodyLimit = [](const httplib::Request&) { return size_t{1} << 20; };
  start(echo(), options);
  constexpr int kDrains = 32;
  constexpr size_t kEach = size_t{64} << 20;
  std::vector<int> drains;
  for (int i = 0; i < kDrains; ++i) {
    drains.push_back(dial());
    // Room for much of a body at once, so that each read finds plenty.
    const int big = 8 << 20;
    ::setsockopt(drains.back(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    send(drains.back(), fmt::format("PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kEach));
  }
  std::atomic<bool> sending{true};
  std::thread blast([&] {
    const std::string chunk(256 << 10, 'x');
    std::vector<size_t> sent(kDrains, 0);
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < kDrains; ++i) {
        if (sent[i] >= kEach) continue;
        more = true;
        const ssize_t n = ::send(drains[i], chunk.data(), std::min(chunk.size(), kEach - sent[i]),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent[i] += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent[i] = kEach;
      }
    }
    sending = false;
  });
  const int client = dial();
  std::chrono::nanoseconds slowest{0};
  int asked = 0;
  while (sending) {
    const auto start = std::chrono::steady_clock::now();
    send(client, "GET /me HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(awaitReply(client, "GET 127.0.0.1 ").find("GET 127.0.0.1 "), std::string::npos) << asked;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    ++asked;
  }
  blast.join();
  std::printf("%d asked while draining, slowest %.1f ms\n", asked,
              std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_GT(asked, 0);
  EXPECT_LT(slowest, 75ms);
  for (int fd : drains) {
    EXPECT_TRUE(test::receive(fd).bytes.starts_with("HTTP/1.1 413 "));
    ::close(fd);
  }
  ::close(client);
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
  // A real idle time below the limit, from the moment the loop has it back.
  ASSERT_TRUE(serverShows([](const HttpServerCounts& n) { return n.byRank[Candidate::Waiting] == 1; }));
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

// The socket is edge-triggered: a read that fills its buffer may leave bytes
// no edge will announce. A request that ends at, just before or just after a
// read's end, with others behind it in the same write, is answered with them,
// the client sending nothing more. The loop is held while the last part
// arrives, so that the server's reads fall where each row puts them.
TEST_F(ServerFixture, EveryReadIsDrainedBeforeTheConnectionWaits) {
  // Shared with the loop, which outlives the test's frame; let go for good
  // whichever way the test ends, so that the server can stop.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, let = false, done = false;
  };
  const auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> g;
    ~Opener() {
      std::lock_guard lk(g->mu);
      g->done = true;
      g->cv.notify_all();
    }
  } const opener{gate};
  std::mutex& mu = gate->mu;
  std::condition_variable& cv = gate->cv;
  bool& holding = gate->holding;
  bool& let = gate->let;
  HttpServer::Options options;
  options.quick = [gate](const httplib::Request& req) {
    if (req.path != "/hold") return true;
    std::unique_lock lk(gate->mu);
    gate->holding = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->let || gate->done; });
    gate->holding = gate->let = false;
    return true;
  };
  start([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(req.path + " " + std::to_string(req.body.size()) + ";", "text/plain");
  }, options);
  const auto queuedOut = [](int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> behind = {
      {"one request", {"/b"}},
      {"two requests", {"/b", "/c"}},
  };
  for (const size_t steps : {1, 2, 3}) {
    for (const int off : {-1, 0, 1}) {
      for (const auto& [name, paths] : behind) {
        const std::string row = std::to_string(steps) + " steps " + std::to_string(off) + ", " + name;
        const size_t whole = steps * kReadStep + off;
        // A body of the length that makes head and body `whole` bytes.
        size_t body = 0;
        std::string head;
        for (;;) {
          head = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body) +
                 "\r\n\r\n";
          if (head.size() + body == whole) break;
          body = whole - head.size();
        }
        const std::string first = head + std::string(body, 'x');
        ASSERT_EQ(first.size(), whole) << row;
        std::string rest;
        for (const auto& p : paths) rest += "GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n";
        const int fd = dial();
        // All but the last read step goes first, and is read in any pieces.
        const size_t early = (steps - 1) * kReadStep;
        const uint64_t before = server->counts().bytesRead;
        send(fd, first.substr(0, early));
        ASSERT_TRUE(serverShows([&](const HttpServerCounts& n) { return n.bytesRead == before + early; }))
            << row;
        const int holder = dial();
        send(holder, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
        {
          std::unique_lock lk(mu);
          ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return holding; })) << row;
        }
        send(fd, first.substr(early) + rest);
        EXPECT_TRUE(test::waitUntil([&] { return queuedOut(fd) == 0; })) << row;
        {
          std::lock_guard lk(mu);
          let = true;
        }
        cv.notify_all();
        std::string want = "/a " + std::to_string(body) + ";";
        for (const auto& p : paths) want += p + " 0;";
        const std::string got = awaitReply(fd, paths.back() + " 0;", 3000ms);
        std::string bodies;
        for (size_t at = 0; (at = got.find("\r\n\r\n", at)) != std::string::npos; at += 4) {
          const size_t end = got.find(';', at);
          bodies += got.substr(at + 4, end + 1 - at - 4);
        }
        EXPECT_EQ(bodies, want) << row;
        ::close(fd);
        ::close(holder);
      }
    }
  }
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
