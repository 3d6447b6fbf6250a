#include "core/connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/server_fixture.h"
#include "support/wait.h"

namespace zyt::core {
namespace {

using Counts = const HttpServerCounts&;

// Every open connection waits for its next request (or on a stalled
// reader): none is still with the worker that served it.
bool allWaiting(Counts n) { return n.byRank[Candidate::Waiting] == n.open; }

// The ranking alone: each kind of connection where eviction puts it, and
// within a rank the one that moved a byte longest ago.
TEST(LeastProgress, RanksByWhatEachConnectionWaitsOn) {
  const auto now = Clock::now();
  struct Case {
    const char* what;
    Conn::State state;
    bool first, privileged, withWorker, dead;
    std::chrono::milliseconds still;  // since it last moved a byte, and since its accept
    Candidate::Rank rank;
  };
  using R = Candidate::Rank;
  const std::vector<Case> cases = {
      {"idle after a request", Conn::Idle, false, false, false, false, 0ms, R::Waiting},
      {"lingering", Conn::Linger, false, false, false, false, 0ms, R::Waiting},
      {"reply not taken", Conn::Writing, false, false, false, false, 60ms, R::Waiting},
      {"reply being taken", Conn::Writing, false, false, false, false, 0ms, R::Inside},
      {"inside a request", Conn::Header, false, false, false, false, 0ms, R::Inside},
      {"first request, past the grace", Conn::Header, true, false, false, false, 200ms, R::Inside},
      {"only just accepted", Conn::Idle, true, false, false, false, 0ms, R::Fresh},
      {"kept and idle", Conn::Idle, false, true, false, false, 0ms, R::KeptWaiting},
      {"kept, reply not taken", Conn::Writing, false, true, false, false, 60ms, R::None},
      {"kept inside a request", Conn::Header, false, true, false, false, 0ms, R::None},
      {"with a worker", Conn::Idle, false, false, true, false, 0ms, R::None},
      {"closed", Conn::Idle, false, false, false, true, 0ms, R::None},
  };
  for (const Case& k : cases) {
    Conn c;
    c.state = k.state;
    c.first = k.first;
    c.privileged = k.privileged;
    c.dead = k.dead;
    if (k.withWorker) c.owner = Conn::Worker;
    c.start = c.moved = now - k.still;
    const Candidate got = leastProgress({&c}, now);
    EXPECT_EQ(got.rank, k.rank) << k.what;
    EXPECT_EQ(got.conn, k.rank == R::None ? nullptr : &c) << k.what;
  }

  // Every state, as each kind of connection: one that moved a byte just
  // now, one still for 200 ms, one only just accepted, and a kept one still
  // for 200 ms. A state added to Conn needs its row here.
  struct StateRow {
    Conn::State state;
    R moving, still, fresh, keptStill;
  };
  const StateRow rows[] = {
      {Conn::Idle, R::Waiting, R::Waiting, R::Fresh, R::KeptWaiting},
      {Conn::Header, R::Inside, R::Inside, R::Fresh, R::None},
      {Conn::Body, R::Inside, R::Inside, R::Fresh, R::None},
      {Conn::Ready, R::Inside, R::Inside, R::Fresh, R::None},
      {Conn::Writing, R::Inside, R::Waiting, R::Fresh, R::None},
      {Conn::Linger, R::Waiting, R::Waiting, R::Waiting, R::KeptWaiting},
      {Conn::Parked, R::Inside, R::Inside, R::Fresh, R::None},
  };
  static_assert(std::size(rows) == Conn::kStates);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const StateRow& row = rows[i];
    ASSERT_EQ(static_cast<size_t>(row.state), i) << "rows in the order of Conn::State";
    struct Kind {
      const char* what;
      bool first, privileged;
      std::chrono::milliseconds still;
      R want;
    };
    for (const Kind& k : {Kind{"moving", false, false, 0ms, row.moving},
                          Kind{"still", false, false, 200ms, row.still},
                          Kind{"only just accepted", true, false, 0ms, row.fresh},
                          Kind{"kept and still", false, true, 200ms, row.keptStill}}) {
      Conn c;
      c.state = row.state;
      c.first = k.first;
      c.privileged = k.privileged;
      c.start = c.moved = now - k.still;
      EXPECT_EQ(rankOf(c, now), k.want) << "state " << i << ", " << k.what;
    }
  }

  // A lower rank wins over age; within one, the longest still.
  Conn idleNew, idleOld, inside;
  for (Conn* c : {&idleNew, &idleOld, &inside}) c->first = false;
  inside.state = Conn::Header;
  inside.moved = now - 10s;
  idleOld.moved = now - 2s;
  idleNew.moved = now - 1s;
  const Candidate got = leastProgress({&inside, &idleNew, &idleOld}, now);
  EXPECT_EQ(got.conn, &idleOld);
  EXPECT_EQ(got.rank, R::Waiting);
}

// At the cap a new connection closes the one that has waited longest for a
// request, else the one inside a request that has gone longest without
// moving a byte; only when every connection is being answered is it refused.
TEST_F(ServerFixture, AtTheCapTheLeastProgressMakesRoom) {
  HttpServer::Options options;
  options.maxConnections = 2;
  start(holdingOn("/hold"), options);
  // The reply is read before its worker has let the connection go, and until
  // then it cannot be chosen: served once the loop has it back.
  auto served = [this](int fd, const std::string& path) {
    send(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const bool ok = awaitReply(fd, "GET 127.0.0.1").find("GET 127.0.0.1") != std::string::npos;
    return ok && serverShows(allWaiting);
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

  // Both inside a request: the one whose body stalled first goes, though
  // the other began first.
  const std::string slow = "POST /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nab";
  const auto readingBodies = [](size_t k) { return [k](Counts n) { return n.inState[Conn::Body] == k; }; };
  send(fourth, slow);
  ASSERT_TRUE(serverShows(readingBodies(1)));
  send(newer, slow);
  ASSERT_TRUE(serverShows(readingBodies(2)));
  const uint64_t read = server->counts().bytesRead;
  send(fourth, "c");
  ASSERT_TRUE(serverShows([read](Counts n) { return n.bytesRead > read; }));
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
  ASSERT_TRUE(test::waitUntil([this] { return calls == 2; }));
  const Received refused = exchange("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.bytes.starts_with(
      "HTTP/1.1 503 Service Unavailable\r\nCache-Control: no-store\r\nConnection: close\r\n"
      "Content-Length: 23\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "))
      << refused.bytes;
  EXPECT_TRUE(refused.bytes.ends_with(" GMT\r\nX-Content-Type-Options: nosniff\r\n\r\n503 Service Unavailable"))
      << refused.bytes;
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
  // The reply stalls from here on; the idle client is served once the
  // server counts it as stalled, and counted once its worker has let it go.
  const auto waiting = [](size_t k) { return [k](Counts n) { return n.byRank[Candidate::Waiting] == k; }; };
  ASSERT_TRUE(serverShows(waiting(1)));
  const int idle = dial();
  send(idle, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(awaitReply(idle, "small").find("small"), std::string::npos);
  ASSERT_TRUE(serverShows(waiting(2)));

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
    // Past the trickler's own first moments, then the fresh client is
    // accepted: the newcomer comes while it is still fresh.
    ASSERT_TRUE(serverShows([](Counts n) { return n.byRank[Candidate::Inside] == 1; }));
    const int waiting = dial();
    ASSERT_TRUE(serverShows([](Counts n) { return n.open == 2; }));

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
    std::function<bool(Counts)> entered;  // the server's view once it stalls there
    std::chrono::milliseconds limit;
    std::string endsWith;  // what the stalled client last reads; empty: nothing new
  };
  const auto in = [](Conn::State state) { return [state](Counts n) { return n.inState[state] == 1; }; };
  // Waits for its next request, or on its reader.
  const auto waitsOnPeer = [](Counts n) { return n.byRank[Candidate::Waiting] == 1; };
  const std::vector<Case> cases = {
      {"idle", [&](int fd) { send(fd, get); awaitReply(fd, "small"); }, waitsOnPeer, 700ms, ""},
      {"fresh", [](int) {}, in(Conn::Idle), 400ms, ""},
      {"reading header", [](int fd) { send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n"); },
       in(Conn::Header), 400ms, ""},
      {"reading body",
       [](int fd) { send(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"); },
       in(Conn::Body), 700ms, "408 Request Timeout"},
      // The first bytes read show the reply is on its way; then nothing is.
      {"writing a reply",
       [](int fd) {
         send(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
         awaitReply(fd, "HTTP/1.1 200");
       },
       waitsOnPeer, 400ms, ""},
      {"pipelining",
       [&](int fd) {
         send(fd, pipelined);
         awaitReply(fd, "HTTP/1.1 200");
       },
       waitsOnPeer, 400ms, ""},
  };
  // The server has closed it, or only reads away what it may still send.
  const auto ended = [](Counts n) { return n.open == n.inState[Conn::Linger]; };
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
  for (const bool atCap : {false, true}) {
    options.maxConnections = atCap ? 1 : 64;
    start(h, options);
    for (const auto& c : cases) {
      const int fd = slowDial();
      c.enter(fd);
      ASSERT_TRUE(serverShows(c.entered)) << c.name;
      if (atCap) {
        const Received fresh = exchange("GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(fresh.bytes.ends_with("small")) << c.name << ": " << fresh.bytes.substr(0, 200);
        const Received r = receive(fd, 1500ms);
        EXPECT_TRUE(r.closed) << c.name;
      } else {
        const auto begun = std::chrono::steady_clock::now();
        // Nothing is read before: reading would move a stalled reply on.
        EXPECT_TRUE(serverShows(ended)) << c.name;
        const Received r = receive(fd, 1500ms);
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
    // Served, and back with the loop: only then may it be chosen.
    auto from = [this](const char* source) {
      const int fd = test::dialLoopback(server->boundPort(), source);
      send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(awaitReply(fd, "GET 127.0.0.").find("GET 127.0.0."), std::string::npos);
      EXPECT_TRUE(serverShows(allWaiting));
      return fd;
    };
    const int a1 = from("127.0.0.2"), other = from("127.0.0.3"), a2 = from("127.0.0.2");
    const int a3 = from("127.0.0.2");
    // Chosen when a3 was admitted, before it was served.
    EXPECT_EQ(server->counts().open, loopbackUnlimited ? 4u : 3u);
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
  // Judged from its header, and back with the loop for the rest of its body.
  ASSERT_TRUE(serverShows([](Counts n) { return n.inState[Conn::Body] == 1; }));
  const Received refused = exchange("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 ")) << refused.bytes;
  send(kept, "cd");
  EXPECT_NE(awaitReply(kept, "abcd").find("POST 127.0.0.1 abcd"), std::string::npos);
  ::close(kept);
}

}  // namespace
}  // namespace zyt::core
