// Both built programs as a client meets them on the wire: what a reply says
// of its connection, and how the connection ends.
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/netns.h"
#include "support/program_process.h"
#include "support/raw_client.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

// One program and the requests every row sends it.
struct Target {
  const char* name;
  test::Program program;
  std::string page;    // a GET answered at once
  std::string signIn;  // a whole sign-in request, body included
  std::string tooLarge;  // a head whose declared body is past the limit
};

std::vector<Target> wireTargets() {
  const std::string json = R"({"username":"admin","password":"correct horse"})";
  const std::string form = "username=u&password=p";
  return {
      {"zyt-api", test::kZytApi, "/api/me",
       fmt::format("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   json.size(), json),
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 99999999\r\n\r\n{"},
      {"zyt-identity-agent", test::kIdentityAgent, "/",
       fmt::format("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
                   form.size(), form),
       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 99999999\r\n\r\nu"},
  };
}

std::string wireAdminFile(const std::string& password) {
  RunResult r = runProcess(
      {.argv = {"openssl", "passwd", "-6", "-salt", "Zq8bL2xw", "-stdin"}, .stdinData = password});
  return R"({"username":"admin","password_hash":")" + r.out.substr(0, r.out.find('\n')) +
         R"(","role":"superadmin"})";
}

// The status lines of the replies in `bytes`, one per reply.
size_t wireReplyCount(const std::string& bytes) {
  size_t n = 0;
  for (size_t at = 0; (at = bytes.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
    ++n;
  }
  return n;
}

// The first reply's Connection header; "-" when it has none.
std::string wireConnectionOf(const std::string& bytes) {
  const std::string head = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
  const size_t at = head.find("\r\nConnection: ");
  if (at == std::string::npos) return "-";
  const size_t from = at + 14;
  return head.substr(from, head.find("\r\n", from) - from);
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
    root.write("/etc/zyt/admin.json", wireAdminFile("correct horse"), 0600);
  }
  test::TempRoot root;
};

// The reply's Connection header says what the server then does, however
// the request spelt its own: a spelling the head's parse does not take as
// "close" (an escape, say) keeps the connection, and the reply says so.
TEST_F(WireTest, TheReplysConnectionHeaderFollowsWhatTheServerDoes) {
  const struct {
    const char* version;
    const char* lines;  // Connection lines of the first request
    bool closes;
    const char* header;  // the first reply's Connection, "-" for none
  } rows[] = {
      {"HTTP/1.1", "", false, "-"},
      {"HTTP/1.1", "Connection: close\r\n", true, "close"},
      {"HTTP/1.1", "Connection: CLOSE\r\n", true, "close"},
      {"HTTP/1.1", "Connection: %63lose\r\n", false, "-"},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", true, "close"},
      {"HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n", true, "close"},
      {"HTTP/1.1", "Connection: close%2C keep-alive\r\n", false, "-"},
      {"HTTP/1.0", "", true, "close"},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false, "keep-alive"},
      {"HTTP/1.0", "Connection: %6Beep-alive\r\n", true, "close"},
  };
  for (const Target& t : wireTargets()) {
    test::ProgramProcess program(t.program);
    ASSERT_TRUE(program.start()) << program.log();
    for (const auto& row : rows) {
      SCOPED_TRACE(fmt::format("{}: {} {}", t.name, row.version, row.lines));
      const int fd = test::dialLoopback(program.port());
      ASSERT_GE(fd, 0);
      test::sendText(fd, fmt::format("GET {} {}\r\nHost: 127.0.0.1\r\n{}\r\n", t.page, row.version,
                                     row.lines));
      test::sendText(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                     t.page));
      const test::Received r = test::receive(fd, 2s);
      ::close(fd);
      EXPECT_EQ(wireConnectionOf(r.bytes), row.header) << r.bytes;
      EXPECT_EQ(wireReplyCount(r.bytes), row.closes ? 1u : 2u) << r.bytes;
      EXPECT_TRUE(r.closed);
    }
  }
}

// A client that ends its sending side gets every reply it asked for, and
// then the connection is closed at once, whenever the end came: with the
// request's last bytes, or once the replies were in.
TEST_F(WireTest, AHalfClosedClientIsAnsweredAndReleased) {
  for (const Target& t : wireTargets()) {
    test::ProgramProcess program(t.program);
    ASSERT_TRUE(program.start()) << program.log();
    const std::string get = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", t.page);
    const struct {
      const char* shape;
      std::string request;
      size_t replies;
    } shapes[] = {
        {"one GET", get, 1},
        {"a pipelined pair", get + get, 2},
        {"a sign-in", t.signIn, 1},
        {"a body too large", t.tooLarge, 1},
    };
    for (const auto& s : shapes) {
      for (const bool withRequest : {true, false}) {
        // The end coming with the request is a race with the loop's read:
        // a few tries each.
        for (int attempt = 0; attempt < (withRequest ? 5 : 1); ++attempt) {
          SCOPED_TRACE(fmt::format("{}: {}, end {}", t.name, s.shape,
                                   withRequest ? "with the request" : "after the replies"));
          const int fd = test::dialLoopback(program.port());
          ASSERT_GE(fd, 0);
          test::sendText(fd, s.request);
          std::string got;
          if (withRequest) {
            ::shutdown(fd, SHUT_WR);
          } else {
            while (wireReplyCount(got) < s.replies) {
              const std::string more = test::awaitReply(fd, "\r\n");
              if (more.empty()) break;
              got += more;
            }
            ::shutdown(fd, SHUT_WR);
          }
          const auto ended = std::chrono::steady_clock::now();
          const test::Received r = test::receive(fd, 1500ms);
          ::close(fd);
          got += r.bytes;
          EXPECT_EQ(wireReplyCount(got), s.replies) << got;
          EXPECT_TRUE(r.closed) << "still open 1.5 s after the end";
          EXPECT_LT(std::chrono::steady_clock::now() - ended, 1500ms);
        }
      }
    }
  }
}

// Every kind of reply a browser can meet (the handlers', the router's own,
// the library's and the server's refusals of a head it will not read)
// carries what the browser needs to defend its user: nosniff on every one,
// no framing of any HTML page, and no-store on every reply of the API.
TEST_F(WireTest, EveryKindOfReplyCarriesTheBrowsersGuards) {
  const std::string h = "Host: 127.0.0.1\r\nConnection: close\r\n";
  const std::string twoHosts = "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n";
  const std::string longTarget = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + h + "\r\n";
  const struct {
    const char* program;
    const char* name;
    std::string request;
    const char* status;
    bool cacheable = false;  // a route whose replies say their own caching
  } rows[] = {
      {"zyt-api", "a handler's refusal", "GET /api/me HTTP/1.1\r\n" + h + "\r\n", "401"},
      {"zyt-api", "the site icons' route", "GET /api/filter/favicon?d=a.example HTTP/1.1\r\n" + h + "\r\n",
       "401", true},
      {"zyt-api", "a sign-in", "", "200"},
      {"zyt-api", "no route", "GET /nowhere HTTP/1.1\r\n" + h + "\r\n", "404"},
      {"zyt-api", "the router's redirect", "GET /api//me HTTP/1.1\r\n" + h + "\r\n", "301"},
      {"zyt-api", "a method not served", "DELETE /api/login HTTP/1.1\r\n" + h + "\r\n", "405"},
      {"zyt-api", "a body too large", "", "413"},
      {"zyt-api", "a head refused unread", twoHosts, "400"},
      {"zyt-api", "a target too long", longTarget, "414"},
      {"zyt-identity-agent", "the sign-in page", "GET / HTTP/1.1\r\n" + h + "\r\n", "200"},
      {"zyt-identity-agent", "a sign-in while disabled", "", "503"},
      {"zyt-identity-agent", "a cross-origin write",
       "POST /login HTTP/1.1\r\n" + h + "Origin: http://evil.example\r\nContent-Length: 0\r\n\r\n", "403"},
      {"zyt-identity-agent", "a body too large", "", "413"},
      {"zyt-identity-agent", "a head refused unread", twoHosts, "400"},
      {"zyt-identity-agent", "a target too long", longTarget, "414"},
  };
  for (const Target& t : wireTargets()) {
    test::ProgramProcess program(t.program);
    ASSERT_TRUE(program.start()) << program.log();
    for (const auto& row : rows) {
      if (std::string_view(row.program) != t.name) continue;
      SCOPED_TRACE(fmt::format("{}: {}", t.name, row.name));
      std::string request = row.request;
      if (request.empty()) request = std::string_view(row.status) == "413" ? t.tooLarge : t.signIn;
      const int fd = test::dialLoopback(program.port());
      ASSERT_GE(fd, 0);
      test::sendText(fd, request);
      const std::string reply = test::awaitReply(fd, "\r\n\r\n");
      ::close(fd);
      const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
      ASSERT_TRUE(head.starts_with(fmt::format("HTTP/1.1 {} ", row.status))) << head;
      auto count = [&](std::string_view line) {
        size_t n = 0;
        for (size_t at = 0; (at = head.find(line, at)) != std::string::npos; ++at) ++n;
        return n;
      };
      EXPECT_EQ(count("\r\nX-Content-Type-Options: nosniff\r\n"), 1u) << head;
      if (head.find("\r\nContent-Type: text/html") != std::string::npos) {
        EXPECT_EQ(count("\r\nX-Frame-Options: DENY\r\n"), 1u) << head;
        EXPECT_EQ(count("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"), 1u) << head;
      }
      if (t.program.file == test::kZytApi.file) {
        EXPECT_EQ(count("\r\nCache-Control: no-store\r\n"), row.cacheable ? 0u : 1u) << head;
      }
    }
  }
}

}  // namespace
}  // namespace zyt
