// The built service under crowds of requests: readers of one large page in
// any number share one reply, requests that wait on a shared run or on the
// sign-in delay wait off the workers so every other page stays prompt, and
// guessing one account from many networks is evaluated at a bounded rate
// while the administrator's browser signs in at once. Saves waiting for the
// quiet re-apply wait off the workers too.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../bench/big_policy.h"
#include "../../bench/peak_rss.h"
#include "platform/config_file.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"
#include "platform/sha256.h"
#include "service/service_fixture.h"
#include "support/json_text.h"
#include "support/program_process.h"
#include "support/raw_client.h"
#include "support/wait.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A size line of the process's status (VmRSS now, VmHWM its peak), in MiB.
double statusMiB(pid_t pid, const char* key) {
  return static_cast<double>(bench::statusKiB(std::to_string(pid), key)) / 1024;
}

long threadsOf(pid_t pid) { return bench::statusKiB(std::to_string(pid), "Threads"); }

std::string getRequest(const std::string& path, const std::string& cookie) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
         "\r\nConnection: close\r\n\r\n";
}

std::string signInRequest(const std::string& password, const std::string& realIp,
                          const std::string& cookie = "") {
  const std::string body = R"({"username":"admin","password":")" + password + R"("})";
  return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (realIp.empty() ? std::string() : "X-Real-IP: " + realIp + "\r\n") +
         (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The 99th percentile of the times one request takes, asked one at a time.
double p99ms(size_t rounds, const std::function<void()>& ask) {
  std::vector<double> ms;
  for (size_t i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    ask();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void raiseFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

class Crowds : public test::SystemTest {
 protected:
  explicit Crowds(std::string config = "{}") : SystemTest(std::move(config), "90", "zyt-crowds") {}
  void SetUp() override {
    SystemTest::SetUp();
    raiseFileLimit();
  }

  // Signs in and keeps the session and the device token it came with.
  void signInWithDevice(int port) {
    test::HttpClient c("127.0.0.1", port);
    auto first = c.post("/api/login", R"({"username":"admin","password":"correct horse"})",
                        "application/json");
    ASSERT_TRUE(first && first->status == 200);
    for (const auto& [k, v] : first->headers) {
      if (k != "Set-Cookie") continue;
      (v.rfind("zyt_device=", 0) == 0 ? device_ : cookie_) = v.substr(0, v.find(';'));
    }
    ASSERT_FALSE(device_.empty()) << "a device token comes with the first sign-in";
    ASSERT_EQ(first->header("Set-Cookie").find("zyt_device"), std::string::npos);
  }

  // Every page that waits on none of the flood, sign-in from the browser
  // that signed in before and the session view stay prompt, and the workers
  // do not grow for the waiters.
  void othersStayPrompt(const test::ApiProcess& api, long threads, const char* flood) {
    SCOPED_TRACE(flood);
    test::HttpClient probe("127.0.0.1", api.port());
    const test::HttpHeaders session = {{"Cookie", cookie_}};
    for (const char* page : {"/api/firewall/zones", "/api/me", "/api/firewall/aliases"}) {
      const double ms = p99ms(50, [&] {
        const auto r = probe.get(page, session);
        EXPECT_TRUE(r && r->status == 200) << page;
      });
      EXPECT_LT(ms, 1000) << page << " p99 " << ms << " ms";
      std::printf("%s: %s p99 %.1f ms\n", flood, page, ms);
    }
    const double ms = p99ms(20, [&] {
      const auto r = probe.post("/api/login", {{"Cookie", device_}},
                                R"({"username":"admin","password":"correct horse"})",
                                "application/json");
      EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    });
    // Each sign-in also writes the sessions file out, which a loaded disk
    // can hold for a moment; a sign-in stuck behind the waiters took 15 s.
    EXPECT_LT(ms, 2000) << "sign-in p99 " << ms << " ms";
    std::printf("%s: sign-in with the device token p99 %.1f ms\n", flood, ms);
    // Workers added while the flood came in (a slow build serves its
    // requests slowly) leave once idle; one held by a waiter would not.
    long now = 0;
    EXPECT_TRUE(test::waitUntil([&] { return (now = threadsOf(api.pid())) <= threads + 4; }, 30s))
        << now << " threads, " << threads << " before: the waiters hold workers";
  }

  std::string cookie_, device_;
};

class LargePageCrowds : public Crowds {
 protected:
  LargePageCrowds() : Crowds(bench::configDocument(bench::bigPolicy())) {}
};

// Readers of the rules page of the benches' 10,000 rules, all at once: every
// one gets the whole page with its tag, and the service's peak stays near
// its size at rest, coming back to it once they are answered.
TEST_F(LargePageCrowds, ReadersOfOnePageShareOneReply) {
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start(60s)) << api.log();
  const std::string cookie = signIn(api.port());
  test::HttpClient one("127.0.0.1", api.port());
  one.setReadTimeout(60s);
  const auto alone = one.get("/api/firewall/rules", {{"Cookie", cookie}});
  ASSERT_TRUE(alone && alone->status == 200);
  double idle = 0;
  ASSERT_TRUE(test::waitUntil([&] { return (idle = statusMiB(api.pid(), "VmRSS")) > 0; }));
  {
    std::ofstream reset("/proc/" + std::to_string(api.pid()) + "/clear_refs");
    reset << "5";
  }

  constexpr size_t kReaders = 300;
  const auto replies = test::crowd(api.port(), kReaders,
                             [&](size_t) { return getRequest("/api/firewall/rules", cookie); }, 120s);
  const double peak = statusMiB(api.pid(), "VmHWM");
  size_t whole = 0;
  for (const test::CrowdReply& r : replies) {
    whole += r.whole && r.status == 200 && r.bodyBytes == alone->body.size() &&
             r.head.find("ETag: " + alone->header("ETag")) != std::string::npos;
  }
  EXPECT_EQ(whole, kReaders);
  EXPECT_EQ(replies[0].body, alone->body);
  EXPECT_EQ(test::parseJson(replies[0].body)["rules"].size(), 10'000u);
  EXPECT_LE(peak, idle + 200) << peak << " MiB at the peak, " << idle << " at rest";
  double now = 0;
  EXPECT_TRUE(test::waitUntil([&] { return (now = statusMiB(api.pid(), "VmRSS")) <= idle + 40; },
                              10s))
      << now << " MiB after the readers, " << idle << " at rest";
}

// Readers of the statistics of the benches' 10,000 rules, all at once,
// share one run of nft and one reply: every one gets the whole page, the
// service's peak stays near its size at rest, and the zones page answers
// promptly while they are served.
TEST_F(LargePageCrowds, ReadersOfTheStatisticsShareOneRun) {
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start(60s)) << api.log();
  const std::string cookie = signIn(api.port());
  test::HttpClient one("127.0.0.1", api.port());
  one.setReadTimeout(60s);
  const auto alone = one.get("/api/firewall/stats", {{"Cookie", cookie}});
  ASSERT_TRUE(alone && alone->status == 200) << (alone ? alone->body : "no reply");
  double idle = 0;
  ASSERT_TRUE(test::waitUntil([&] { return (idle = statusMiB(api.pid(), "VmRSS")) > 0; }));
  {
    std::ofstream reset("/proc/" + std::to_string(api.pid()) + "/clear_refs");
    reset << "5";
  }
  constexpr size_t kReaders = 300;
  std::atomic<bool> crowding{true};
  double zonesSlowest = 0;
  std::thread probe([&] {
    test::HttpClient c("127.0.0.1", api.port());
    while (crowding) {
      const auto t = Clock::now();
      const auto r = c.get("/api/firewall/zones", {{"Cookie", cookie}});
      EXPECT_TRUE(r && r->status == 200);
      zonesSlowest = std::max(zonesSlowest, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  });
  const auto replies = test::crowd(api.port(), kReaders,
                                   [&](size_t) { return getRequest("/api/firewall/stats", cookie); }, 120s);
  crowding = false;
  probe.join();
  const double peak = statusMiB(api.pid(), "VmHWM");
  size_t whole = 0;
  for (const test::CrowdReply& r : replies) {
    whole += r.whole && r.status == 200 && r.bodyBytes == alone->body.size();
  }
  std::printf("statistics: %zu bytes; %zu readers: peak %.0f MiB over %.0f at rest; zones slowest %.1f ms\n",
              alone->body.size(), kReaders, peak - idle, idle, zonesSlowest);
  EXPECT_EQ(whole, kReaders);
  EXPECT_LE(peak, idle + 200) << peak << " MiB at the peak, " << idle << " at rest";
  EXPECT_LT(zonesSlowest, 2000);
}

// Requests joined on one hung run of the package tool, and a crowd of wrong
// sign-ins in their delay, all wait without a worker: the worker count stays
// where it was, and the other pages, sign-in with the right password from a
// browser that signed in before, and the session view answer at once
// meanwhile. Once the tool ends every joiner gets its one run's reply.
TEST_F(Crowds, WaitersHoldNoWorker) {
  const std::string ctl = root_.path("/ctl");
  ASSERT_FALSE(mkdirAll(ctl, 0755));
  tools_.addScript("apt-get", "ctl=" + test::shellQuote(ctl) + R"SH(
if [ "$1" = update ]; then
  : > "$ctl/entered"
  i=0; while [ ! -e "$ctl/go" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
fi
exit 0
)SH");
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start(60s)) << api.log();
  ASSERT_NO_FATAL_FAILURE(signInWithDevice(api.port()));
  const std::string& cookie = cookie_;
  const std::string& device = device_;
  const long threads = threadsOf(api.pid());

  // 400 package-page requests on one hung run.
  constexpr size_t kJoiners = 400;
  std::vector<int> joiners;
  for (size_t i = 0; i < kJoiners; ++i) {
    joiners.push_back(test::dialLoopback(api.port()));
    test::sendText(joiners.back(), getRequest("/api/system/updates/apt", cookie));
    if (i == 0) {
      ASSERT_TRUE(test::waitUntil([&] { return root_.exists("/ctl/entered"); }));
    }
  }
  othersStayPrompt(api, threads, "joiners of a hung tool");
  root_.write("/ctl/go", "");
  std::string body;
  size_t answered = 0;
  for (int fd : joiners) {
    const std::string reply = test::receive(fd, 30s).bytes;
    ::close(fd);
    const size_t at = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) continue;
    if (body.empty()) body = reply.substr(at + 4);
    answered += reply.substr(at + 4) == body;
  }
  EXPECT_EQ(answered, kJoiners);
  size_t updates = 0;
  for (const auto& call : tools_.calls("apt-get")) updates += !call.empty() && call[0] == "update";
  EXPECT_EQ(updates, 1u) << "one run for every joiner";

  // 1,000 wrong sign-ins at once, each from a /64 of its own behind the proxy.
  std::vector<int> guesses;
  for (size_t i = 0; i < 1000; ++i) {
    guesses.push_back(test::dialLoopback(api.port()));
    test::sendText(guesses.back(),
                   signInRequest("wrong", fmt::format("2001:db8:{:x}:{:x}::1", i / 1000, i % 1000)));
  }
  othersStayPrompt(api, threads, "wrong sign-ins");
  size_t evaluated = 0, refused = 0;
  for (int fd : guesses) {
    const std::string reply = test::awaitReply(fd, "\r\n\r\n", 30s);
    ::close(fd);
    evaluated += reply.rfind("HTTP/1.1 401", 0) == 0;
    refused += reply.rfind("HTTP/1.1 429", 0) == 0 && reply.find("Retry-After: ") != std::string::npos;
  }
  std::printf("wrong sign-ins: %zu evaluated, %zu refused at once\n", evaluated, refused);
  EXPECT_EQ(evaluated + refused, 1000u);
  EXPECT_LE(evaluated, 15u) << "the free failures and one more per delay";
  // The token is kept as a hash alone.
  std::string stored;
  ASSERT_FALSE(readFile(root_.path("/var/lib/zyt/device-tokens.json"), stored));
  EXPECT_EQ(stored.find(device.substr(device.find('=') + 1)), std::string::npos);
  EXPECT_NE(stored.find(sha256sum(device.substr(device.find('=') + 1))), std::string::npos);
  EXPECT_EQ(api.log().find(device.substr(device.find('=') + 1)), std::string::npos);
}

// Saves whose change waits for the quiet re-apply, while nft hangs: each is
// written at once and its request waits without a worker; the other pages
// stay prompt, and once nft answers every save gets its reply, signed out
// meanwhile or not, from one more run that loaded all of them.
TEST_F(Crowds, SavesAwaitingTheReapplyHoldNoWorker) {
  const std::string ctl = root_.path("/ctl");
  ASSERT_FALSE(mkdirAll(ctl, 0755));
  const std::string realNft = lookPath("nft");
  ASSERT_FALSE(realNft.empty());
  tools_.addScript("nft", "ctl=" + test::shellQuote(ctl) + R"SH(
: > "$ctl/entered"
i=0; while [ ! -e "$ctl/go" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
exec )SH" + test::shellQuote(realNft) + " \"$@\"\n");
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start(60s)) << api.log();
  ASSERT_NO_FATAL_FAILURE(signInWithDevice(api.port()));
  const long threads = threadsOf(api.pid());

  constexpr size_t kSaves = 200;
  const auto save = [&](size_t i) {
    const std::string body = fmt::format(R"({{"name":"crowd_{}","type":"host","entries":["192.0.2.{}"]}})",
                                         i, i % 250);
    return "POST /api/firewall/aliases HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const auto savedAliases = [&] {
    std::string text;
    if (readFile(root_.path("/etc/zyt/config.json"), text)) return size_t{0};
    size_t n = 0;
    for (size_t at = text.find("\"crowd_"); at != std::string::npos; at = text.find("\"crowd_", at + 1)) ++n;
    return n;
  };
  std::vector<int> saves;
  for (size_t i = 0; i < kSaves; ++i) {
    saves.push_back(test::dialLoopback(api.port()));
    test::sendText(saves.back(), save(i));
    if (i == 0) {
      ASSERT_TRUE(test::waitUntil([&] { return root_.exists("/ctl/entered"); }));
    }
  }
  // Written before they wait: the names appear once in the stored list.
  ASSERT_TRUE(test::waitUntil([&] { return savedAliases() == kSaves; }, 30s)) << savedAliases();
  othersStayPrompt(api, threads, "saves awaiting a hung nft");
  // The re-apply's check of its script, once a run; start-up tasks run nft too.
  const auto reapplies = [&](const char* step) {
    size_t n = 0;
    for (const auto& call : tools_.calls("nft")) {
      n += call.size() >= 2 && call[0] == step && call.back().find("zyt-alias-reapply") != std::string::npos;
    }
    return n;
  };
  EXPECT_LE(reapplies("-c"), 1u) << "one run while nft hangs, however many saves wait";
  // Saved is saved: a sign-out meanwhile does not turn the replies into 401s.
  test::HttpClient c("127.0.0.1", api.port());
  const auto out = c.post("/api/logout", {{"Cookie", cookie_}}, "", "application/json");
  ASSERT_TRUE(out) << "no reply to the sign-out";
  ASSERT_EQ(out->status, 204) << out->body;

  root_.write("/ctl/go", "");
  size_t created = 0;
  for (int fd : saves) {
    const std::string reply = test::receive(fd, 60s).bytes;
    ::close(fd);
    created += reply.rfind("HTTP/1.1 201", 0) == 0 && reply.find("\"warning\"") == std::string::npos;
  }
  EXPECT_EQ(created, kSaves);
  EXPECT_LE(reapplies("-f"), 2u) << "the run going and one for every save that came during it";
  // What the kernel holds now names the last alias saved.
  RunOptions list;
  list.argv = {realNft, "list", "ruleset"};
  const RunResult listed = runProcess(list);
  ASSERT_FALSE(listed.error) << listed.err;
  EXPECT_NE(listed.out.find("crowd_" + std::to_string(kSaves - 1)), std::string::npos);
}

}  // namespace
}  // namespace zyt
