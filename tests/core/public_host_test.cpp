// A page whose name an attacker re-points at the appliance is same-origin
// to itself; the public writes refuse any name that is not the appliance's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/router.h"
#include "main/routes.h"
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
// cross-origin guard lets it through; its host name does not. Every route
// of the table that answers without a session refuses it, reads as well as
// writes (the wizard's state tells its time and version), and nothing of
// the wizard runs, while the appliance's own names pass.
TEST(ForeignHost, OpenRoutesUnderAnotherNameAreRefused) {
  test::TempRoot root;
  root.write("/etc/hostname", "gw1\n");
  const test::Headers rebound = {{"Host", "evil.example"}, {"Origin", "http://evil.example"}};
  size_t open = 0;
  for (const core::Route& route : apiRoutes()) {
    if (route.access != core::Access::Public) continue;
    ++open;
    const std::vector<std::string> methods =
        route.method == core::kAnyMethod ? std::vector<std::string>{"GET", "POST", "HEAD"}
                                         : std::vector<std::string>{route.method};
    for (const std::string& method : methods) {
      SCOPED_TRACE(method + " " + route.pattern);
      const auto refused = test::callApi(method, route.pattern, "", rebound);
      EXPECT_EQ(refused.status, 403);
      if (method != "HEAD") {
        EXPECT_EQ(refused.body, test::errorReply("request for another host refused"));
      }
      EXPECT_EQ(test::apiBodyLimit(method, route.pattern, rebound), size_t{64} << 10);
      for (const char* ours : {"gw1", "192.168.50.1:80", "localhost:8080"}) {
        EXPECT_NE(test::callApi(method, route.pattern, "",
                                {{"Host", ours}, {"Origin", std::string("http://") + ours}})
                      .status,
                  403)
            << ours;
      }
    }
  }
  EXPECT_GE(open, 5u) << "sign-in, sign-out and the wizard's three";
  EXPECT_FALSE(root.exists("/var/lib/zyt/setup-done"));
}

}  // namespace
}  // namespace zyt
