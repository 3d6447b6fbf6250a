#pragma once
// A private namespace with two veth pairs carrying IPv4 and IPv6 networks,
// for tests that let the real ip install routes and policy rules, and the
// kernel state read back through "ip -j".
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/json_value.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/object_api_test.h"

namespace zyt::test {

inline RunResult runIp(std::vector<std::string> args) {
  RunOptions o;
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(10);
  return runProcess(o);
}

inline void mustIp(std::vector<std::string> args) {
  const RunResult r = runIp(args);
  ASSERT_FALSE(r.error) << "ip " << text::join(args, " ") << ": " << r.err;
}

// The parsed output of "ip -j ..." (an empty array when ip prints nothing,
// or when it names a routing table that does not exist).
inline json::Value ipJson(std::vector<std::string> args) {
  args.insert(args.begin(), "-j");
  const RunResult r = runIp(args);
  json::Value v = json::Value::array();
  if (r.error && r.err.find("FIB table does not exist") != std::string::npos) return v;
  if (r.error) {
    ADD_FAILURE() << "ip " << text::join(args, " ") << ": " << r.err;
    return v;
  }
  if (text::trimSpace(r.out).empty()) return v;
  if (Error e = json::parseWhole(r.out, v)) ADD_FAILURE() << e.message() << ": " << r.out;
  return v;
}

// "default via 192.0.2.1 dev v0" for each route of table `table`.
inline std::vector<std::string> routeLines(const std::string& table, bool v6 = false) {
  std::vector<std::string> args = {"route", "show", "table", table};
  if (v6) args.insert(args.begin(), "-6");
  std::vector<std::string> out;
  for (const json::Value& r : ipJson(args)) {
    std::string line = r.value("dst", "");
    if (r.contains("gateway")) line += " via " + r["gateway"].get<std::string>();
    if (r.contains("dev")) line += " dev " + r["dev"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// "0x1000/0xffff lookup 1000" for each rule with a mark (and its mask, when
// it has one), in priority order.
inline std::vector<std::string> markRules(bool v6 = false) {
  std::vector<std::string> args = {"rule", "show"};
  if (v6) args.insert(args.begin(), "-6");
  std::vector<std::string> out;
  for (const json::Value& r : ipJson(args)) {
    if (!r.contains("fwmark")) continue;
    const std::string mask = r.value("fwmask", "");
    out.push_back(r["fwmark"].get<std::string>() + (mask.empty() ? "" : "/" + mask) +
                  " lookup " + r.value("table", ""));
  }
  return out;
}

// v0 (192.0.2.2/24, 2001:db8:1::2/64) and w0 (198.51.100.2/24,
// 2001:db8:2::2/64), each with a peer, all up.
inline void addVethPairs() {
  for (const auto& [dev, peer, v4, v6] :
       {std::tuple{"v0", "v1", "192.0.2.2/24", "2001:db8:1::2/64"},
        std::tuple{"w0", "w1", "198.51.100.2/24", "2001:db8:2::2/64"}}) {
    mustIp({"link", "add", dev, "type", "veth", "peer", "name", peer});
    mustIp({"addr", "add", v4, "dev", dev});
    mustIp({"-6", "addr", "add", v6, "dev", dev, "nodad"});
    mustIp({"link", "set", dev, "up"});
    mustIp({"link", "set", peer, "up"});
  }
}

// The pairs above in a namespace of the test's own.
inline void enterRoutingNetns() {
  std::string why;
  ASSERT_TRUE(enterPrivateNetns(&why)) << why;
  addVethPairs();
}

class RoutingNetns : public ::testing::Test {
 protected:
  void SetUp() override { enterRoutingNetns(); }
};

// The same with a temporary root holding `fixture` as the configuration
// file, and requests through the API's route table.
class RoutingApiTest : public ObjectApiTest {
 protected:
  using ObjectApiTest::ObjectApiTest;
  void SetUp() override {
    enterRoutingNetns();
    ObjectApiTest::SetUp();
  }
};

}  // namespace zyt::test
