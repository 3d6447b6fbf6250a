// The demo runs the service with scripts/standins first on a plain system
// PATH. Its package pages must answer from the stand-ins' canned list and
// never reach the machine's own apt or dpkg, nor its pages signal the
// machine's Squid: here those tools are covered, in a mount namespace of this
// test's own, by tripwires that note every call.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/text.h"
#include "support/program_process.h"
#include "support/json_text.h"
#include "support/netns.h"
#include "service/service_fixture.h"

namespace zyt::test {
namespace {

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class DemoToolsTest : public SystemTest {
 protected:
  DemoToolsTest() : SystemTest("{}", "90", "zyt-demo-tools") {}

  // Every copy of the package tools on the system PATH now runs `wire`.
  void coverHostTools(const std::string& wire) {
    std::string why;
    ASSERT_TRUE(enterPrivateMountNs(&why)) << why;
    std::set<std::string> covered;
    for (const char* tool : {"apt", "apt-get", "apt-cache", "dpkg", "dpkg-query", "squid"}) {
      for (const auto& dir : text::split(kSystemPath, ":")) {
        char* real = ::realpath((dir + "/" + tool).c_str(), nullptr);
        if (real == nullptr) continue;
        const std::string target = real;
        std::free(real);
        if (!covered.insert(target).second) continue;
        ASSERT_EQ(::mount(wire.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
      }
    }
    ASSERT_FALSE(covered.empty());
  }
};

TEST_F(DemoToolsTest, PackagePagesAnswerFromTheStandInsAlone) {
  const std::string trips = state_ + "/host-tools.log";
  const std::string wire = state_ + "/tripwire";
  ASSERT_FALSE(writeFile(wire, "#!/bin/sh\necho \"$0 $*\" >>" + shellQuote(trips) + "\nexit 1\n", 0755));
  coverHostTools(wire);

  env_["PATH"] = std::string(ZYT_SOURCE_DIR) + "/scripts/standins:" + kSystemPath;
  ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  const std::string cookie = signIn(api.port());
  HttpClient c("127.0.0.1", api.port());
  const HttpHeaders auth = {{"Cookie", cookie}};
  const auto call = [&](const std::string& method, const std::string& path) {
    const auto r = method == "GET" ? c.get(path, auth) : c.post(path, auth, "{}", "application/json");
    EXPECT_TRUE(r) << path;
    EXPECT_TRUE(r && r->status / 100 == 2) << path << ": " << (r ? r->body : "");
    return r ? parseJson(r->body) : json::Value();
  };

  json::Value listed = call("GET", "/api/system/packages");
  EXPECT_EQ(listed["total_installed"], 16) << listed.dump();
  std::vector<std::string> upgradable;
  for (auto& p : listed["upgradable"]) upgradable.push_back(p["name"].get<std::string>());
  EXPECT_EQ(upgradable,
            (std::vector<std::string>{"zyt-os", "base-files", "linux-image-amd64", "openssl"}));
  EXPECT_EQ(listed["zyt_packages"].size(), 6u);
  EXPECT_EQ(call("POST", "/api/system/packages/check")["mirror_reachable"], true);
  EXPECT_EQ(call("GET", "/api/system/updates/apt")["mirror_reachable"], true);
  call("POST", "/api/system/packages/upgrade");
  call("POST", "/api/firewall/file-filter/apply");  // checks the proxy's files with squid -k parse

  std::string trip;
  (void)readFile(trips, trip);
  EXPECT_EQ(trip, "") << "the service reached the machine's own package tools";
  std::string calls;
  ASSERT_FALSE(readFile(state_ + "/calls.log", calls));
  for (const char* want : {"dpkg-query -W", "apt list --upgradable", "dpkg --configure -a",
                           "apt-get update -o Acquire::ForceIPv4=true", "squid -k parse"}) {
    EXPECT_NE(calls.find(want), std::string::npos) << want << "\n" << calls;
  }

  // The wires are live: a call past the stand-ins is caught.
  RunOptions o;
  o.argv = {"/usr/bin/dpkg-query", "-W"};
  EXPECT_TRUE(runProcess(o).error);
  ASSERT_FALSE(readFile(trips, trip));
  EXPECT_NE(trip.find("-W"), std::string::npos) << trip;
}

}  // namespace
}  // namespace zyt::test
