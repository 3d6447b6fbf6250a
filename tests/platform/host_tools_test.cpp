#include "platform/host_tools.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/stand_ins.h"

namespace zyt {
namespace {

TEST(HostTools, CommandExistsLooksOnPathWithoutRunning) {
  test::StandIns stand;
  stand.addScript("zyt-probe-tool", "touch ran\n");
  stand.prependToPath();
  EXPECT_TRUE(commandExists("zyt-probe-tool"));
  EXPECT_FALSE(commandExists("zyt-no-such-tool"));
  EXPECT_FALSE(commandExists(""));
}

TEST(HostTools, SystemdActiveReadsInactiveWhenTheQueryFails) {
  test::StandIns stand;
  stand.addScript("systemctl",
                  "case \"$2\" in up) echo ' active ';; failed) echo failed; exit 3;; esac\n");
  stand.prependToPath();
  EXPECT_EQ(systemdActive("up"), "active");
  EXPECT_EQ(systemdActive("failed"), "inactive");
}

TEST(HostTools, JournalBoundedKeepsPartialOutputOnDeadline) {
  test::StandIns stand;
  stand.addScript("journalctl", "exec sh \"$@\"\n");
  stand.prependToPath();
  BoundedOutput done = journalctlBounded("journalctl", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.out, "out\n");
  BoundedOutput slow = journalctlBounded("journalctl", {"-c", "echo early; exec sleep 10"});
  EXPECT_TRUE(slow.error);
  EXPECT_EQ(slow.out, "early\n");
}

TEST(HostTools, JournalTimeStampForms) {
  const int64_t base = 1714566896;  // 2024-05-01T12:34:56Z
  const struct {
    const char* line;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-05-01T14:34:56+0200 host unbound[1]: x", base},
      {"2024-05-01T14:34:56,123456+0200 host k", base},
      {"2024-05-01T12:34:56Z host", base},
      {"2024-05-01T07:34:56-05:00 host", base},
      {"2024-05-01T12:34:56 host", base},
      {"2024-05-01T12:34:56.5Z host", base},
      {"May 01 12:34:56 host", std::nullopt},
      {"", std::nullopt},
      {"2024-13-01T12:34:56Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseJournalAbsTime(c.line), c.want) << c.line;
}

TEST(HostTools, RelativeTimeUnits) {
  const int64_t now = 1'000'000;
  const struct {
    int64_t ago;
    const char* want;
  } cases[] = {{-5, "0s ago"}, {59, "59s ago"}, {60, "1m ago"}, {3599, "59m ago"},
               {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {200000, "2d ago"}};
  for (const auto& c : cases) EXPECT_EQ(relativeTime(now - c.ago, now), c.want) << c.ago;
}

}  // namespace
}  // namespace zyt
