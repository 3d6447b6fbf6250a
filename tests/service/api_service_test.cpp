// The built zyt-api as a whole: sign-in, sessions across a restart, the
// start-up steps, SIGHUP and a second instance on the same address.
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/program_process.h"
#include "support/http_client.h"
#include "support/raw_client.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

std::string adminFile(const std::string& password) {
  RunResult r;
  RunOptions o;
  o.argv = {"openssl", "passwd", "-6", "-salt", "Zq8bL2xw", "-stdin"};
  o.stdinData = password;
  r = runProcess(o);
  std::string hash = r.out.substr(0, r.out.find('\n'));
  return R"({"username":"admin","password_hash":")" + hash + R"(","role":"superadmin"})";
}

class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { root.write("/etc/zyt/admin.json", adminFile("correct horse"), 0600); }

  // The administrator's session cookie ("name=value"), or "" after a failure.
  static std::string signIn(test::HttpClient& c) {
    auto login = c.post("/api/login", R"({"username":"admin","password":"correct horse"})",
                        "application/json");
    if (!login || login->status != 200) {
      ADD_FAILURE() << "sign-in failed";
      return "";
    }
    const std::string cookie = login->header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  test::TempRoot root;
};

TEST_F(ApiServiceTest, SessionSurvivesRestart) {
  root.write("/var/lib/zyt/reboot-required", "");
  root.write("/var/lib/zyt/reboot-required.pkgs", "nginx\n");
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  EXPECT_FALSE(root.exists("/var/lib/zyt/reboot-required"));
  EXPECT_FALSE(root.exists("/var/lib/zyt/reboot-required.pkgs"));

  test::HttpClient c("127.0.0.1", api.port());
  auto login = c.post("/api/login", R"({"username":"admin","password":"correct horse"})",
                      "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string cookie = login->header("Set-Cookie");
  const std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(api.stop(), 128 + SIGTERM);

  test::ApiProcess again({}, api.port());
  ASSERT_TRUE(again.start()) << again.log();
  test::HttpClient c2("127.0.0.1", again.port());
  auto me = c2.get("/api/me", {{"Cookie", session}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(me->body, "{\"user\":{\"username\":\"admin\",\"role\":\"superadmin\"}}\n");
  EXPECT_EQ(me->header("Content-Type"), "application/json");

  auto unknown = c2.get("/api/unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "404 page not found\n");

  const std::string log = again.log();
  EXPECT_NE(log.find(" zyt-api listening on " + again.address() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" GET /api/me "), std::string::npos) << log;
}

TEST_F(ApiServiceTest, StartupFailuresAreLoggedAndTheServerStillListens) {
  root.write("/etc/zyt/config.json", R"({"firewall":{"rules":[{"id":5}]}})");
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  EXPECT_NE(api.log().find("firewall config migration: read old config: json: cannot unmarshal"),
            std::string::npos)
      << api.log();
  EXPECT_EQ(root.read("/etc/zyt/config.json"), R"({"firewall":{"rules":[{"id":5}]}})");
}

TEST_F(ApiServiceTest, SighupIsTakenAndDoesNotEndTheService) {
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  api.signal(SIGHUP);
  ASSERT_TRUE(test::waitUntil([&] { return api.log().find("SIGHUP received") != std::string::npos; }))
      << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  auto me = c.get("/api/me");
  ASSERT_TRUE(me) << api.log();
  EXPECT_EQ(me->status, 401);
  EXPECT_NE(api.log().find("SIGHUP received — re-applying firewall (picks up fresh GeoIP/aliases)"),
            std::string::npos);
}

// Neither program takes an argument: asked for help it prints its usage and
// ends, given anything else it refuses with the usage on standard error, and
// in neither case does it start serving.
TEST_F(ApiServiceTest, BothProgramsTakeNoArguments) {
  for (const test::Program& p : {test::kZytApi, test::kIdentityAgent}) {
    const std::string usage = std::string("usage: ") + p.file + "\n";
    const struct {
      std::vector<std::string> args;
      int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"serve"}, 2},
        {{"-h"}, 2},
        {{"--help", "x"}, 2},
        {{""}, 2},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.file) + " " + (c.args.empty() ? "" : c.args.front()));
      RunOptions o;
      o.argv = {std::string(ZYT_BINARY_DIR "/") + p.file};
      o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
      o.timeout = 10s;
      const RunResult r = runProcess(o);
      EXPECT_EQ(r.exitCode, c.status) << r.error.message() << r.err;
      EXPECT_TRUE((c.status == 0 ? r.out : r.err).find(usage) != std::string::npos) << r.out << r.err;
      EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
      if (c.status != 0) {
        EXPECT_TRUE(r.err.find("unexpected argument") != std::string::npos) << r.err;
      }
    }
  }
}

TEST_F(ApiServiceTest, SecondInstanceOnTheSameAddressExitsWithStatusOne) {
  test::ApiProcess first;
  ASSERT_TRUE(first.start()) << first.log();
  test::ApiProcess second({}, first.port());
  second.start(0ms);  // the port answers already: only the exit tells
  EXPECT_EQ(second.waitExit(test::kPatience), 1);
  EXPECT_NE(second.log().find("listen tcp " + first.address() + ": bind: address already in use"),
            std::string::npos)
      << second.log();
}

// The sign-in is the one route a stranger reaches: its body is capped before a
// byte of it is read, and a body-less POST is answered at once.
TEST_F(ApiServiceTest, StrangersBodiesAreCappedAndBodilessPostsAnswered) {
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  c.setReadTimeout(5s);
  auto big = c.post("/api/login", std::string(200 << 10, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "{\"error\":\"request body too large\"}\n");
  EXPECT_EQ(big->header("Content-Type"), "application/json");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(api.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "POST /api/logout HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0) << "no answer to a POST without a body";
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 204"));
}

// A request framed two ways, or with line ends read two ways, is refused
// alone: the signed-in request hidden behind it never runs.
TEST_F(ApiServiceTest, AHiddenSecondRequestNeverRuns) {
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  const std::string session = signIn(c);
  ASSERT_FALSE(session.empty());
  const std::string hidden =
      "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + session + "\r\n\r\n";
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string both = "Content-Length: " + std::to_string(5 + hidden.size()) + "\r\n";
  for (const std::string& request : {
           head + both + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
           head + "Transfer-Encoding: chunked\r\n" + both + "\r\n0\r\n\r\n" + hidden,
           head + "Content-Length: " + std::to_string(hidden.size()) + "\n\n" + hidden,
       }) {
    const int fd = test::dialLoopback(api.port());
    test::sendText(fd, request);
    const test::Received r = test::receive(fd);
    ::close(fd);
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << r.bytes;
    EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos) << request << r.bytes;
    EXPECT_TRUE(r.closed) << request;
  }
}

// Sign-ins that trickle their bodies are answered 408 at the whole-request
// limit (shortened here), and while they trickle a fresh client is served.
TEST_F(ApiServiceTest, TricklingSignInBodiesAreCutOffWhileOthersAreServed) {
  test::ApiProcess api(std::map<std::string, std::string>{{"ZYT_REQUEST_TIMEOUT_MS", "1500"}});
  ASSERT_TRUE(api.start()) << api.log();
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = test::dialLoopback(api.port());
    ASSERT_GE(fd, 0);
    test::sendText(fd, "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 60000\r\n\r\n{");
    slow.push_back(fd);
  }
  const auto begun = std::chrono::steady_clock::now();
  for (int step = 0; step < 4; ++step) {
    std::this_thread::sleep_for(300ms);
    for (int fd : slow) test::sendText(fd, " ");
  }
  const auto asked = std::chrono::steady_clock::now();
  const int fresh = test::dialLoopback(api.port());
  test::sendText(fresh, "GET /api/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const test::Received me = test::receive(fresh, 1000ms);
  ::close(fresh);
  EXPECT_TRUE(me.bytes.starts_with("HTTP/1.1 401 ")) << me.bytes;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  size_t timedOut = 0;
  for (int fd : slow) {
    const test::Received r = test::receive(fd, 3000ms);
    if (r.closed && r.bytes.starts_with("HTTP/1.1 408 Request Timeout\r\n")) ++timedOut;
    ::close(fd);
  }
  EXPECT_EQ(timedOut, slow.size());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
}

// What a browser page of another origin, a guesser and a dressed-up cookie
// meet on the wire.
TEST_F(ApiServiceTest, BrowserGuardsOnTheWire) {
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  const std::string right = R"({"username":"admin","password":"correct horse"})";
  auto login = c.post("/api/login", right, "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string cookie = login->header("Set-Cookie");
  const std::string session = cookie.substr(0, cookie.find(';'));
  auto me = [&](const std::string& cookieHeader) {
    auto r = c.get("/api/me", {{"Cookie", cookieHeader}});
    return r ? r->status : -1;
  };
  // Every reply is dated; a query may hold a "?".
  auto asked = c.get("/api/me?a=b?c", {{"Cookie", session}});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 200) << asked->body;
  EXPECT_TRUE(asked->header("Date").ends_with(" GMT")) << asked->header("Date");

  // A sign-out posted from another page of the site leaves the session alone.
  auto forged = c.post("/api/logout", {{"Cookie", session}, {"Sec-Fetch-Site", "same-site"}}, "",
                       "text/plain");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(forged->body, "{\"error\":\"cross-origin request refused\"}\n");
  EXPECT_EQ(me(session), 200);

  // Only the token as it was issued signs in: no escapes undone, no quotes taken off.
  const std::string token = session.substr(session.find('=') + 1);
  EXPECT_EQ(me("zyt_session=" + token + "%00junk"), 401);
  EXPECT_EQ(me("zyt_session=\"" + token + "\""), 401);
  EXPECT_EQ(me("zyt_session=%22" + token + "%22"), 401);
  EXPECT_EQ(me(fmt::format("zyt_session=%{:02X}{}", token[0], token.substr(1))), 401);

  const std::string origin = "http://127.0.0.1:" + std::to_string(api.port());
  auto out = c.post("/api/logout", {{"Cookie", session}, {"Origin", origin}}, "", "text/plain");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(me(session), 401);

  const test::HttpHeaders proxied = {{"X-Real-IP", "192.0.2.9"}};
  for (int i = 0; i < 10; ++i) {
    auto r = c.post("/api/login", proxied, R"({"username":"admin","password":"guess"})",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << i;
  }
  auto limited = c.post("/api/login", proxied, right, "application/json");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  const int retry = std::atoi(limited->header("Retry-After").c_str());
  EXPECT_GT(retry, 240);  // the first guess's age off five minutes
  EXPECT_LE(retry, 300);
  auto other = c.post("/api/login", {{"X-Real-IP", "192.0.2.10"}}, right, "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

// Behind the proxy a guesser cannot buy a fresh budget by writing its
// address another way; a header that holds no address counts as the peer
// itself, and an IPv6 client is its /64.
TEST_F(ApiServiceTest, GuessingIsCountedPerClientInEverySpelling) {
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  const std::string wrong = R"({"username":"admin","password":"guess"})";
  const std::string right = R"({"username":"admin","password":"correct horse"})";
  auto status = [&](const std::string& realIp, const std::string& body) {
    test::HttpHeaders h;
    if (!realIp.empty()) h.push_back({"X-Real-IP", realIp});
    auto r = c.post("/api/login", h, body, "application/json");
    return r ? r->status : -1;
  };
  const struct {
    const char* limited;                 // ten failures under this spelling
    std::vector<const char*> sameClient;  // then refused under each of these
    const char* otherClient;
  } cases[] = {
      {"198.51.100.5",
       {"198.51.100.05", "::ffff:198.51.100.5", "198.51.100.5:4444", "[::ffff:198.51.100.5]:80",
        "198.51.100.5%eth0", " 198.51.100.5 "},
       "198.51.100.6"},
      {"2001:db8:5:6::1",
       {"2001:DB8:5:6::1", "2001:0db8:0005:0006:0000:0000:0000:0001", "[2001:db8:5:6::1]",
        "[2001:db8:5:6::1]:4444", "2001:db8:5:6::1%lan0", "2001:db8:5:6:ffff::9"},
       "2001:db8:5:7::1"},
      // Not an address: the loopback peer is counted, whatever the text.
      {"unknown", {"nonsense", "198.51.100.300", ""}, "198.51.100.7"},
  };
  for (const auto& k : cases) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(status(k.limited, wrong), 401) << k.limited << " " << i;
    for (const char* s : k.sameClient) EXPECT_EQ(status(s, right), 429) << k.limited << " as " << s;
    EXPECT_EQ(status(k.otherClient, right), 200) << k.otherClient;
  }
}

// Guesses at one account spread over addresses, each within its own
// budget, slow the account's next sign-in; the right password still gets
// in.
TEST_F(ApiServiceTest, SpreadGuessesSlowTheAccountButNeverLockItOut) {
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  auto signIn = [&](int client, const std::string& password) {
    const auto start = std::chrono::steady_clock::now();
    auto r = c.post("/api/login", {{"X-Real-IP", "198.51.100." + std::to_string(client)}},
                    R"({"username":"admin","password":")" + password + R"("})", "application/json");
    return std::pair{r ? r->status : -1, std::chrono::steady_clock::now() - start};
  };
  for (int i = 0; i < 11; ++i) ASSERT_EQ(signIn(i, "guess").first, 401) << i;
  const auto [status, waited] = signIn(100, "correct horse");
  EXPECT_EQ(status, 200);
  EXPECT_GE(waited, 250ms);
  EXPECT_EQ(signIn(101, "correct horse").first, 200);
}

// The account's bound holds whatever names are sent beside it: ten thousand
// junk names from as many addresses (refused without hashing, so cheap,
// and sent from many connections at once, as a flood would be) do not make
// it forget the administrator's failures, and guesses split between the two
// names that take the same password count together.
TEST_F(ApiServiceTest, TheGuessBoundHoldsWhateverNamesAreSent) {
  const struct {
    const char* name;
    std::vector<std::string> guessed;  // the names guessed in turn
    int junk;                          // then this many junk sign-ins
  } cases[] = {
      {"junk names after the guesses", {"admin"}, 10000},
      {"guesses split over both names", {"admin", "tovex"}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::ApiProcess api;
    ASSERT_TRUE(api.start()) << api.log();
    auto signIn = [&](test::HttpClient& c, int address, const std::string& user,
                      const std::string& password) {
      const std::string ip = fmt::format("10.{}.{}.{}", address / 62500, address / 250 % 250, address % 250);
      const auto start = std::chrono::steady_clock::now();
      auto r = c.post("/api/login", {{"X-Real-IP", ip}},
                      fmt::format(R"({{"username":"{}","password":"{}"}})", user, password),
                      "application/json");
      return std::pair{r ? r->status : -1, std::chrono::steady_clock::now() - start};
    };
    test::HttpClient c("127.0.0.1", api.port());
    int address = 0;
    for (int i = 0; i < 11; ++i) {
      ASSERT_EQ(signIn(c, ++address, k.guessed[i % k.guessed.size()], "guess").first, 401) << i;
    }
    constexpr int kFlooders = 32;
    std::atomic<int> next{0}, odd{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < kFlooders; ++t) {
      flood.emplace_back([&] {
        test::HttpClient own("127.0.0.1", api.port());
        for (int i; (i = next++) < k.junk;) {
          const int status = signIn(own, 100 + i, "junk" + std::to_string(i), "two\\nlines").first;
          if (status != 401 && status != 429) ++odd;
        }
      });
    }
    for (auto& t : flood) t.join();
    EXPECT_EQ(odd, 0);
    address += k.junk + 100;
    for (const std::string& name : k.guessed) {
      const auto [status, waited] = signIn(c, ++address, name, "guess");
      EXPECT_TRUE(status == 429 || (status == 401 && waited >= 250ms))
          << name << ": " << status << " after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    }
  }
}

// A page of a sibling host can set a "zyt_session" for the parent domain,
// which the browser sends before the administrator's own: every value sent
// is tried, in one Cookie line or several, and sign-out ends the live one.
TEST_F(ApiServiceTest, EverySessionCookieSentIsTried) {
  test::ApiProcess api;
  ASSERT_TRUE(api.start()) << api.log();
  test::HttpClient c("127.0.0.1", api.port());
  const std::string session = signIn(c);
  ASSERT_FALSE(session.empty());
  const std::string sibling = "zyt_session=00112233445566778899aabbccddeeff0011223344556677";
  const std::vector<test::HttpHeaders> signedIn = {
      {{"Cookie", sibling + "; " + session}},
      {{"Cookie", "zyt_session=; " + session}},
      {{"Cookie", "zyt_session=\"quoted\"; other=1; " + session}},
      {{"Cookie", sibling}, {"Cookie", session}},
  };
  for (const auto& h : signedIn) {
    auto me = c.get("/api/me", h);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200) << h.front().second;
  }
  auto out = c.post("/api/logout", {{"Cookie", sibling + "; " + session}}, "", "text/plain");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  auto me = c.get("/api/me", {{"Cookie", session}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 401) << "signed out";
}

}  // namespace
}  // namespace zyt
