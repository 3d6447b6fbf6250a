#include "core/middleware.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <mutex>

#include "http_helpers.h"
#include "platform/log.h"

namespace zyt::core {
namespace {

TEST(Reachability, ClientAddressFromPeerAndProxyHeaders) {
  struct Case {
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
    bool signals;
  };
  const Case cases[] = {
      {"127.0.0.1", {{"X-Real-IP", "192.0.2.7"}}, "192.0.2.7", true},
      {"127.0.0.1", {{"X-Real-IP", ""}, {"X-Forwarded-For", "198.51.100.4, 10.0.0.1"}},
       "198.51.100.4", true},
      {"127.0.0.1", {{"x-real-ip", "  2001:db8::5 "}}, "2001:db8::5", true},
      {"127.0.0.1", {}, "127.0.0.1", false},
      {"127.0.0.1", {{"X-Real-IP", "127.0.0.1"}}, "127.0.0.1", false},
      {"127.0.0.1", {{"X-Real-IP", "::1"}}, "::1", false},
      {"127.0.0.1", {{"X-Real-IP", "unknown"}}, "unknown", false},
      {"::1", {{"X-Forwarded-For", " , 203.0.113.9"}}, "::1", false},
      {"192.0.2.50", {{"X-Real-IP", "198.51.100.1"}}, "192.0.2.50", true},
      {"127.0.0.1", {{"X-Real-IP", "192.0.2.7:5555"}}, "192.0.2.7:5555", true},
  };
  for (const auto& c : cases) {
    const auto req = test::makeRequest("GET", "/api/me", "", c.headers, c.peer);
    EXPECT_EQ(clientIPForReachability(req), c.want) << c.peer;
    lastExternalReqNano.store(0);
    noteExternalRequest(clientIPForReachability(req));
    EXPECT_EQ(lastExternalReqNano.load() != 0, c.signals) << c.peer << " " << c.want;
  }
}

TEST(Middleware, SignalsForEveryRouteAndWritesAccessLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  lastExternalReqNano.store(0);
  bool ran = false;
  auto h = withLog([&](const httplib::Request&, httplib::Response& res) {
    // The signal is noted before the handler looks at anything.
    EXPECT_NE(lastExternalReqNano.load(), 0);
    ran = true;
    res.status = 401;
  });
  httplib::Response res;
  h(test::makeRequest("POST", "/api/login?next=1", "", {{"X-Real-IP", "192.0.2.7"}}), res);
  setLogSink(nullptr);
  ASSERT_TRUE(ran);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines[0],
                             R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d POST /api/login [0-9.]+(ns|µs|ms|s)\n)"))
      << lines[0];
}

}  // namespace
}  // namespace zyt::core
