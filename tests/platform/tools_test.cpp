#include "platform/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/stand_ins.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

TEST(Tools, EachRunsItsProgramWithItsArgumentsAndOptions) {
  test::StandIns stand;
  for (const char* name : {"nft", "systemctl", "systemd-run", "unbound-control",
                           "unbound-checkconf"}) {
    stand.addScript(name, "cat\necho to-stderr >&2\n");
  }
  stand.prependToPath();
  struct Case {
    const char* program;
    std::function<RunResult()> run;
    std::vector<std::string> args;
    std::string out;  // the unbound tools always combine their output
  };
  const Case cases[] = {
      {"nft", [] { return tools::nft({"-c", "-f", "/tmp/x y"}, {.stdinData = "in"}); },
       {"-c", "-f", "/tmp/x y"}, "in"},
      {"nft", [] { return tools::nft({"list", "ruleset"}, {.combinedOutput = true}); },
       {"list", "ruleset"}, "to-stderr\n"},
      {"systemctl", [] { return tools::systemctl({"show", "u.timer"}); }, {"show", "u.timer"}, ""},
      {"systemd-run", [] { return tools::systemdRun({"--unit=u"}); }, {"--unit=u"}, ""},
      {"unbound-control", [] { return tools::unboundControl({"reload"}); }, {"reload"},
       "to-stderr\n"},
      {"unbound-checkconf", [] { return tools::unboundCheckconf(); }, {}, "to-stderr\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const RunResult r = c.run();
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, c.out);
    ASSERT_FALSE(stand.calls(c.program).empty());
    EXPECT_EQ(stand.calls(c.program).back(), c.args);
  }
}

TEST(Tools, AHungToolIsKilledAtItsDeadline) {
  test::StandIns stand;
  stand.addScript("nft", "sleep 30\n");
  stand.prependToPath();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = tools::nft({"list", "ruleset"}, {.timeout = 200ms});
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // well before the tool would end
  // The deadlines a caller gets without asking.
  EXPECT_EQ(tools::kNftDeadline, 120s);
  EXPECT_EQ(tools::kSystemdDeadline, 30s);
}

}  // namespace
}  // namespace zyt
