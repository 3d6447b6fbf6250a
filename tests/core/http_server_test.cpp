#include "core/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/log.h"

namespace zyt::core {
namespace {

using namespace std::chrono_literals;

class ServerFixture : public ::testing::Test {
 protected:
  void start(Handler h, std::chrono::milliseconds headerTimeout = 300ms) {
    server = std::make_unique<HttpServer>(std::move(h), headerTimeout);
    ASSERT_FALSE(server->bind("127.0.0.1:0"));
    thread = std::thread([this] { server->serve(); });
    while (!connectOk()) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  bool connectOk() {
    const int fd = dial();
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  int dial() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server->boundPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes or `wait` passes without data.
  static std::string readAll(int fd, std::chrono::milliseconds wait = 2000ms) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  std::unique_ptr<HttpServer> server;
  std::thread thread;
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

TEST_F(ServerFixture, SlowBodyAndKeepAliveAreNotLimited) {
  start(echo());
  const int fd = dial();
  send(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  std::this_thread::sleep_for(500ms);
  send(fd, "cd");
  std::string first = readAll(fd, 1000ms);
  EXPECT_NE(first.find("POST 127.0.0.1 abcd"), std::string::npos) << first;
  // The same connection idles past the header limit and serves again.
  std::this_thread::sleep_for(500ms);
  send(fd, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(readAll(fd).find("GET 127.0.0.1"), std::string::npos);
  ::close(fd);
}

TEST_F(ServerFixture, HandlerFaultDropsOnlyItsConnection) {
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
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
  setLogSink(nullptr);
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

}  // namespace
}  // namespace zyt::core
