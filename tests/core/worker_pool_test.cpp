#include "core/worker_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/connections.h"
#include "core/server_fixture.h"
#include "support/wait.h"

namespace zyt::core {
namespace {

// With two workers, one slow request in hand leaves only the kept worker:
// a second slow one waits for it while a quick one goes ahead, and
// requests with credentials go before others.
TEST(WorkerPool, KeepsAWorkerForQuickRequests) {
  WorkerPool pool;
  pool.start(2, [](bool) {});  // two workers counted; the test takes their part
  WorkerPool::Worker a(false), b(false);
  Conn slow1, slow2, quick, kept;
  pool.push(&slow1, WorkerPool::laneOf(false, false));
  EXPECT_EQ(pool.take(a), &slow1);
  pool.push(&slow2, WorkerPool::laneOf(false, false));
  EXPECT_FALSE(pool.ready());
  pool.push(&quick, WorkerPool::laneOf(false, true));
  ASSERT_TRUE(pool.ready());
  EXPECT_EQ(pool.take(b), &quick);
  // Done with the first slow one: room for a slow request again, one with
  // credentials first.
  pool.push(&kept, WorkerPool::laneOf(true, false));
  EXPECT_EQ(pool.take(a), &kept);
  EXPECT_FALSE(pool.ready());  // the worker left is the one kept for quick requests
  EXPECT_EQ(pool.take(a), &slow2);
  pool.stop();
}

// Stuck workers bring more only while the process's memory is within the
// budget: past it, waiting requests add no worker.
TEST(WorkerPool, GrowsOnlyWithinTheMemoryBudget) {
  for (const size_t resident : {WorkerPool::kGrowthBudget - 1, WorkerPool::kGrowthBudget}) {
    WorkerPool pool;
    std::atomic<int> extra{0};
    pool.setResidentProbe([resident] { return resident; });
    pool.start(2, [&](bool more) { extra += more; });
    Conn waiting[3];
    for (Conn& c : waiting) pool.push(&c, WorkerPool::laneOf(false, false));
    pool.grow(WorkerPool::Clock::now() + std::chrono::seconds(1));
    pool.stop();
    EXPECT_EQ(extra.load(), resident < WorkerPool::kGrowthBudget ? 3 : 0) << resident;
  }
}

// Connections cost no thread, and handlers that block do not hold up a fresh
// request: the pool grows past its workers when they are all stuck.
TEST_F(ServerFixture, ConnectionsCostNoThreadAndSlowHandlersNoWait) {
  // Dialling all 300 before the first request is sent may outlast the
  // fixture's short head deadline on a loaded machine.
  start(holdingOn("/hold"), 30s);
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
    return n;
  };
  // The workers start before the loop serves: all there once it has.
  ASSERT_NE(exchange("GET /w HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").bytes.find("GET"),
            std::string::npos);
  const size_t before = threads();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) fds.push_back(dial());
  for (int fd : fds) send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int fd : fds) EXPECT_NE(awaitReply(fd, "GET 127.0.0.1").find("GET"), std::string::npos);
  // A thread each would be 300 more; a stalled machine may add a few workers.
  EXPECT_LT(threads(), before + 40);

  const size_t held = 2 * std::max<size_t>(8, std::thread::hardware_concurrency());
  for (size_t i = 0; i < held; ++i) send(fds[i], "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  // Every one in its handler: the pool has grown past its workers once.
  ASSERT_TRUE(test::waitUntil([&] { return calls == static_cast<int>(held); }));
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
  start(holdingOn("/slow"), options);
  std::vector<int> slow;
  for (int i = 0; i < 400; ++i) {
    slow.push_back(dial());
    send(slow.back(), std::string("GET /slow HTTP/1.1\r\nHost: x\r\n") +
                          (i % 2 ? "Cookie: s=1\r\n" : "") + "\r\n");
  }
  // Until the pool has grown as far as it goes: more handlers have begun
  // than the pool ever starts with.
  ASSERT_TRUE(test::waitUntil([this] { return calls >= 200; })) << calls;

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

}  // namespace
}  // namespace zyt::core
