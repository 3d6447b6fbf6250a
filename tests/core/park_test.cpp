// A request that parks holds no worker while it waits and is served again
// once woken, with what it kept; one whose client goes away lets go of it.
// The router's waits (shared runs, saves finishing on a run) park so.
#include "core/park.h"

#include <gtest/gtest.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/middleware.h"
#include "core/router.h"
#include "core/server_fixture.h"
#include "platform/text.h"

namespace zyt::core {
namespace {

class Parking : public ServerFixture {
 protected:
  void SetUp() override {
    start([this](const httplib::Request& req, httplib::Response& res) {
      if (auto kept = park::keptAs<std::string>()) {
        res.set_content("again with " + *kept, "text/plain");
        return;
      }
      auto keep = std::make_shared<std::string>(req.path);
      if (req.path == "/woken") {
        std::lock_guard lk(mu);
        keptSeen = keep;
        wake = park::untilWoken(keep);
      } else if (req.path == "/woken-at-once") {
        park::untilWoken(keep)();
      } else if (req.path == "/delay") {
        park::until(keep, park::Clock::now() + 50ms);
      } else {
        res.set_content("at once", "text/plain");
        return;
      }
      res.set_content("dropped", "text/plain");
    });
  }
  bool parked() {
    std::lock_guard lk(mu);
    return static_cast<bool>(wake);
  }
  std::mutex mu;
  park::Wake wake;
  std::weak_ptr<std::string> keptSeen;
};

TEST_F(Parking, AParkedRequestHoldsNoWorkerAndIsServedAgainOnceWoken) {
  const int waiter = test::dialLoopback(server->boundPort());
  test::sendText(waiter, "GET /woken HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(test::waitUntil([&] { return parked(); }));
  ASSERT_TRUE(test::waitUntil([&] {
    const HttpServerCounts n = server->counts();
    return n.withWorker == 0 && n.inState[Conn::Parked] == 1;
  }));
  for (const char* path : {"/now", "/woken-at-once", "/delay"}) {
    const int fd = test::dialLoopback(server->boundPort());
    test::sendText(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = test::receive(fd).bytes;
    ::close(fd);
    EXPECT_NE(reply.find(std::string_view(path) == "/now" ? "at once" : std::string("again with ") + path),
              std::string::npos)
        << path << ": " << reply;
    EXPECT_EQ(reply.find("dropped"), std::string::npos) << path;
  }
  park::Wake w;
  {
    std::lock_guard lk(mu);
    w = wake;
  }
  // A request sent behind the parked one is answered after it.
  const std::string next = "GET /now HTTP/1.1\r\nHost: x\r\n\r\n";
  const uint64_t before = server->counts().bytesRead;
  test::sendText(waiter, next);
  ASSERT_TRUE(test::waitUntil([&] { return server->counts().bytesRead == before + next.size(); }));
  w();
  w();  // a second call does nothing
  const std::string reply = test::awaitReply(waiter, "at once");
  EXPECT_NE(reply.find("again with /woken"), std::string::npos) << reply;
  EXPECT_LT(reply.find("again with /woken"), reply.find("at once")) << reply;
  EXPECT_EQ(reply.find("dropped"), std::string::npos);
  ::close(waiter);
}

TEST_F(Parking, AClientThatLeavesLetsGoOfWhatItsRequestKept) {
  const int waiter = test::dialLoopback(server->boundPort());
  test::sendText(waiter, "GET /woken HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(test::waitUntil([&] { return parked(); }));
  ASSERT_TRUE(test::waitUntil([&] { return server->counts().inState[Conn::Parked] == 1; }));
  ::close(waiter);
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard lk(mu);
    return keptSeen.expired();
  }));
  EXPECT_TRUE(test::waitUntil([&] { return server->counts().open == 0; }));
  std::lock_guard lk(mu);
  wake();  // late: nothing to serve
}

// A request served again after it parked is logged once, with its whole
// wait: not the moment of its last serve.
TEST_F(ServerFixture, AParkedRequestIsLoggedOnceWithItsWholeWait) {
  start(withLog([](const httplib::Request&, httplib::Response& res) {
    if (!park::keptAs<int>()) return park::until(std::make_shared<int>(1), park::Clock::now() + 200ms);
    res.set_content("woken", "text/plain");
  }));
  captureLog();
  const int fd = test::dialLoopback(server->boundPort());
  test::sendText(fd, "GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(test::receive(fd).bytes.find("woken"), std::string::npos);
  ::close(fd);
  std::vector<std::string> lines;
  ASSERT_TRUE(test::waitUntil([&] { return !(lines = loggedLines()).empty(); }));
  ASSERT_EQ(lines.size(), 1u);
  // "GET /wait 201.5ms": at least the wait, in milliseconds or seconds.
  const std::string& line = lines[0];
  const std::string took(text::trimSpace(line.substr(line.rfind(' ') + 1)));
  size_t unit = 0;
  const double n = std::stod(took, &unit);
  const std::string suffix = took.substr(unit);
  EXPECT_TRUE((suffix == "ms" && n >= 200) || (suffix == "s" && n >= 0.2)) << line;
}

// Requests whose costs do not fit the memory budget wait off the workers for
// the one running to end, one at a time here; a request without a cost goes
// ahead meanwhile.
TEST_F(ServerFixture, RequestsOverTheMemoryBudgetWaitTheirTurn) {
  std::atomic<int> running{0}, most{0};
  HttpServer::Options options;
  options.memoryBudget = 100;
  options.slowCost = [](const httplib::Request& req) -> size_t { return req.path == "/heavy" ? 60 : 0; };
  start(
      [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/heavy") {
          most = std::max(most.load(), ++running);
          holdUntilReleased();
          --running;
        }
        res.set_content("done " + req.path, "text/plain");
      },
      options);
  std::vector<int> heavy;
  for (int i = 0; i < 3; ++i) {
    heavy.push_back(test::dialLoopback(server->boundPort()));
    test::sendText(heavy.back(), "GET /heavy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(test::waitUntil([&] {
    const HttpServerCounts n = server->counts();
    return running == 1 && n.withWorker == 1 && n.inState[Conn::Parked] == 2;
  }));
  const int light = test::dialLoopback(server->boundPort());
  test::sendText(light, "GET /light HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(test::receive(light).bytes.find("done /light"), std::string::npos);
  ::close(light);
  releaseHeld();
  for (int fd : heavy) {
    EXPECT_NE(test::receive(fd).bytes.find("done /heavy"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(most.load(), 1);
}

// However requests come to wait off the workers (woken later, out a delay,
// for room in the memory budget), they hold at most half the connection
// cap: past it a new waiter is answered 503 with Retry-After and closed,
// the parked ones stay parked, and a fresh request still finds room.
TEST_F(ServerFixture, ParkedRequestsHoldAtMostHalfTheConnectionCap) {
  const struct {
    const char* name;
    const char* path;
    size_t running;  // of the waiters, those that run rather than wait
  } rows[] = {
      {"woken later", "/woken", 0},
      {"a delay", "/delay", 0},
      {"room in the memory budget", "/heavy", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    released = false;
    std::mutex wakesMu;
    std::vector<park::Wake> wakes;
    HttpServer::Options options;
    options.maxConnections = 16;
    options.memoryBudget = 100;
    options.slowCost = [](const httplib::Request& req) -> size_t { return req.path == "/heavy" ? 60 : 0; };
    // Signed in: kept, never closed to make room.
    options.privileged = [](const httplib::Request&) { return true; };
    start(
        [&, this](const httplib::Request& req, httplib::Response& res) {
          if (req.path == "/woken") {
            std::lock_guard lk(wakesMu);
            wakes.push_back(park::untilWoken(std::make_shared<int>(1)));
          } else if (req.path == "/delay") {
            park::until(std::make_shared<int>(1), park::Clock::now() + 1min);
          } else if (req.path == "/heavy") {
            holdUntilReleased();
          }
          res.set_content("done " + req.path, "text/plain");
        },
        options);
    const size_t share = 8;
    std::vector<int> waiting;
    size_t refused = 0;
    for (size_t i = 0; i < 20; ++i) {
      const int fd = test::dialLoopback(server->boundPort());
      test::sendText(fd, fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nCookie: s=1\r\n\r\n", row.path));
      const size_t parkedBefore = std::min(share, waiting.size() > row.running ? waiting.size() - row.running : 0);
      std::string reply;
      ASSERT_TRUE(test::waitUntil([&] {
        const HttpServerCounts n = server->counts();
        if (n.inState[Conn::Parked] > parkedBefore || (waiting.size() < row.running && n.withWorker > 0)) return true;
        reply = test::awaitReply(fd, "\r\n\r\n", 10ms);
        return !reply.empty();
      })) << i;
      if (reply.empty()) {
        waiting.push_back(fd);
        continue;
      }
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
      EXPECT_NE(reply.find("\r\nRetry-After: 5\r\n"), std::string::npos) << reply;
      EXPECT_TRUE(test::receive(fd, 1s).closed);
      ::close(fd);
      ++refused;
    }
    EXPECT_EQ(waiting.size(), share + row.running);
    EXPECT_EQ(refused, 20 - share - row.running);
    EXPECT_EQ(server->counts().inState[Conn::Parked], share);
    const auto asked = std::chrono::steady_clock::now();
    const int fresh = test::dialLoopback(server->boundPort());
    test::sendText(fresh, "GET /now HTTP/1.1\r\nHost: x\r\nCookie: s=1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(test::receive(fresh).bytes.find("done /now"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    ::close(fresh);
    for (int fd : waiting) ::close(fd);
    // Stopped before what its handler shares goes out of scope.
    TearDown();
  }
}

// Through the router: the callers of a shared run, the one that found none
// going included, saves finishing on a run going elsewhere and requests for
// a lock held elsewhere all wait with no worker; once woken each gets its
// reply.
TEST_F(ServerFixture, SharedRunsFinishingSavesAndLockWaitersHoldNoWorker) {
  struct Gate {
    std::mutex mu;
    bool open = false;
    std::vector<std::function<void()>> wakes;
  };
  auto gate = std::make_shared<Gate>();
  std::atomic<int> runs{0};
  SessionStore sessions;
  Router router(sessions);
  router.add(Route{"GET", "/shared", sharedRun([&](const api::Request&) -> api::Result {
                     const int run = ++runs;
                     holdUntilReleased();
                     return api::Reply::jsonText(200, "run " + std::to_string(run));
                   }),
                   Access::Public});
  router.add(Route{"GET", "/save",
                   [gate](const api::Request& req) -> api::Result {
                     const Ready ready = [gate](std::function<void()> wake) {
                       std::lock_guard lk(gate->mu);
                       if (!gate->open) gate->wakes.push_back(std::move(wake));
                       return gate->open;
                     };
                     return finishWhen(ready, [path = req.path()] { return api::Reply::jsonText(200, "saved " + path); });
                   },
                   Access::Public});
  WakingMutex lock;
  std::atomic<int> inside{0}, most{0};
  router.add(Route{"GET", "/locked", underLock(lock, [&](const api::Request&) -> api::Result {
                     most = std::max(most.load(), ++inside);
                     --inside;
                     return api::Reply::jsonText(200, "held");
                   }),
                   Access::Public});
  start([&](const httplib::Request& req, httplib::Response& res) { router.serve(req, res); });

  constexpr int kEach = 10;
  std::vector<int> shared, saves, locked;
  lock.lock();
  for (int i = 0; i < kEach; ++i) {
    for (auto [path, fds] : {std::pair{"/shared", &shared}, {"/save", &saves}, {"/locked", &locked}}) {
      fds->push_back(test::dialLoopback(server->boundPort()));
      test::sendText(fds->back(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
  }
  ASSERT_TRUE(test::waitUntil([&] {
    const HttpServerCounts n = server->counts();
    return runs == 1 && n.withWorker == 0 && n.inState[Conn::Parked] == 3 * kEach;
  })) << server->counts().withWorker << " with a worker";
  lock.unlock();
  for (int fd : locked) {
    EXPECT_NE(test::receive(fd).bytes.find("held"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(most, 1);

  releaseHeld();
  for (int fd : shared) {
    EXPECT_NE(test::receive(fd).bytes.find("run 1"), std::string::npos);
    ::close(fd);
  }
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
    wakes.swap(gate->wakes);
  }
  for (auto& wake : wakes) wake();
  for (int fd : saves) {
    EXPECT_NE(test::receive(fd).bytes.find("saved /save"), std::string::npos);
    ::close(fd);
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zyt::core
