// A page whose name an attacker re-points at the appliance is same-origin
// to itself; the public writes refuse any name that is not the appliance's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cross_origin.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

TEST(ForeignHost, OnlyTheAppliancesOwnNamesPass) {
  const struct {
    const char* host;
    const char* forwarded;
    bool foreign;
  } cases[] = {
      {"127.0.0.1:8080", "", false},
      {"192.168.50.1", "", false},
      {"[::1]:8080", "", false},
      {"[fd00::1]", "", false},
      {"localhost", "", false},
      {"LocalHost:8089", "", false},
      {"gw1", "", false},
      {"GW1:443", "", false},
      {"gw1.", "", false},
      {"", "", false},  // no browser sends no name
      {"127.0.0.1:8080", "gw1", false},
      {"127.0.0.1:8080", "192.168.50.1:443, inner", false},
      {"evil.example", "", true},
      {"evil.example:8080", "", true},
      {"gw1.evil.example", "", true},
      {"gw10", "", true},
      {"localhost.evil.example", "", true},
      {"127.0.0.1.nip.example", "", true},
      {"[::1", "", true},
      {"127.0.0.1:8080", "evil.example", true},
      {"127.0.0.1:8080", "evil.example, 127.0.0.1", true},
      // A page can add a forwarded name of its own, never replace its Host.
      {"evil.example", "127.0.0.1:8080", true},
      {"evil.example", "gw1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foreignHost(c.host, c.forwarded, "gw1"), c.foreign) << c.host << " / " << c.forwarded;
  }
  EXPECT_TRUE(foreignHost("zyt", "", "")) << "no name of our own: only literals pass";
  EXPECT_FALSE(foreignHost("10.0.0.1", "", ""));
}

// The rebinding page of the wizard: same-origin to itself, so the
// cross-origin guard lets it through; its host name does not. Nothing of
// the wizard runs, and every public write is guarded alike, while reads and
// the appliance's own names pass.
TEST(ForeignHost, PublicWritesUnderAnotherNameAreRefused) {
  test::TempRoot root;
  root.write("/etc/hostname", "gw1\n");
  const test::Headers rebound = {{"Host", "evil.example"}, {"Origin", "http://evil.example"}};
  const struct {
    const char* method;
    const char* path;
    const char* body;
    int servedStatus;  // under one of our names: the handler's own answer
  } routes[] = {
      {"POST", "/api/setup/complete", "{}", 400},
      {"POST", "/api/login", "", 400},
      {"POST", "/api/logout", "", 204},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const auto refused = test::callApi(r.method, r.path, r.body, rebound);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, test::errorReply("request for another host refused"));
    EXPECT_EQ(test::apiBodyLimit(r.method, r.path, rebound), size_t{64} << 10);
    for (const char* ours : {"gw1", "192.168.50.1:80", "localhost:8080"}) {
      EXPECT_EQ(test::callApi(r.method, r.path, r.body,
                              {{"Host", ours}, {"Origin", std::string("http://") + ours}})
                    .status,
                r.servedStatus)
          << ours;
    }
  }
  EXPECT_FALSE(root.exists("/var/lib/zyt/setup-done"));
  EXPECT_EQ(test::callApi("GET", "/api/setup/state", "", rebound).status, 200);
}

}  // namespace
}  // namespace zyt
