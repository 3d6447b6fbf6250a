#pragma once
// A server on a loopback port for the tests of the HTTP server and its parts,
// with raw clients to drive it byte by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http_server.h"
#include "platform/log.h"
#include "support/raw_client.h"
#include "support/wait.h"

namespace zyt::core {

using namespace std::chrono_literals;

inline Handler echo() {
  return [](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(req.method + " " + req.remote_addr + " " + req.body, "text/plain");
  };
}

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
  // echo(), a request for `path` counted in `calls` and held first.
  Handler holdingOn(std::string path) {
    return [this, path = std::move(path)](const httplib::Request& req, httplib::Response& res) {
      if (req.path == path) {
        ++calls;
        holdUntilReleased();
      }
      echo()(req, res);
    };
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
  // Until the server's own view of its connections satisfies `holds`.
  template <class Holds>
  bool serverShows(Holds holds) {
    return test::waitUntil([&] { return holds(server->counts()); });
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

}  // namespace zyt::core
