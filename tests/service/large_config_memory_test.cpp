// The built service on the benches' large policy (10,000 rules over 200
// address lists of 1,000 entries): its background loops and its largest page
// give back what they decoded, so it idles near its size right after start.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../../bench/big_policy.h"
#include "../../bench/peak_rss.h"
#include "platform/config_file.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"
#include "service/service_fixture.h"
#include "support/json_text.h"
#include "support/program_process.h"
#include "support/wait.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

double residentMiB(pid_t pid) {
  return static_cast<double>(bench::statusKiB(std::to_string(pid), "VmRSS")) / 1024;
}

class LargeConfigMemory : public test::SystemTest {
 protected:
  LargeConfigMemory() : SystemTest(bench::configDocument(bench::bigPolicy()), "90", "zyt-large-memory") {}

  // A field of a statistics file a loop writes at the end of each run; "" before the first.
  std::string stamp(const char* file, const char* field) const {
    if (!root_.exists(file)) return "";
    std::string text;
    if (readFile(root_.path(file), text)) return "";
    json::Value v;
    if (json::parseWhole(text, v) || !v.is_object() || !v.contains(field)) return "";
    return v[field].dump();
  }

  // Waits for two more runs of a loop (its first and a periodic one), each
  // followed by the memory coming back within `slack` of `base`.
  std::function<std::string()> log;

  void twoRunsGiveBack(pid_t pid, const char* file, const char* field, double base, double slack) {
    for (int run = 0; run < 2; ++run) {
      const std::string before = stamp(file, field);
      ASSERT_TRUE(test::waitUntil([&] { return stamp(file, field) != before; }))
          << file << ": no run " << run << "\n" << log();
      double now = 0;
      EXPECT_TRUE(test::waitUntil([&] { return (now = residentMiB(pid)) <= base + slack; }))
          << file << " run " << run << ": " << now << " MiB resident, " << base << " after start";
    }
  }
};

TEST_F(LargeConfigMemory, TheLoopsAndTheRulesPageGiveTheirMemoryBack) {
  // The runs come seconds apart instead of minutes; each is the real one.
  env_["ZYT_TEST_THREAT_INTEL_FIRST_MS"] = "3000";
  env_["ZYT_TEST_THREAT_INTEL_PERIOD_MS"] = "3000";
  env_["ZYT_TEST_SNI_JA3_FIRST_MS"] = "3000";
  env_["ZYT_TEST_SNI_JA3_PERIOD_MS"] = "3000";
  // Where the loops write their outputs.
  ASSERT_FALSE(mkdirAll(root_.path("/var/lib/suricata/rules"), 0755));
  ASSERT_FALSE(mkdirAll(root_.path("/etc/unbound"), 0755));
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start(60s)) << api.log();
  log = [&] { return api.log(); };
  const double start = residentMiB(api.pid());
  ASSERT_GT(start, 0);

  // The threat feeds fail here (nothing leaves the namespace), so every tick
  // finds them due and runs a refresh that writes their status back.
  twoRunsGiveBack(api.pid(), "/var/lib/zyt/threat-intel/stats.json", "last_refresh", start, 25);
  twoRunsGiveBack(api.pid(), "/var/lib/zyt/threat-intel/sni-ja3-stats.json", "last_generated", start,
                  25);

  test::HttpClient c("127.0.0.1", api.port());
  c.setReadTimeout(60s);
  const test::HttpHeaders session = {{"Cookie", signIn(api.port())}};
  const auto page = c.get("/api/firewall/rules", session);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(test::parseJson(page->body)["rules"].size(), 10'000u);
  EXPECT_FALSE(page->header("ETag").empty());
  double now = 0;
  EXPECT_TRUE(test::waitUntil([&] { return (now = residentMiB(api.pid())) <= start + 40; }))
      << now << " MiB resident after the rules page, " << start << " after start";
}

}  // namespace
}  // namespace zyt
