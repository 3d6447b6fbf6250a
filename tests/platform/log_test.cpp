#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "platform/files.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTz_ = test::getEnv("TZ");
    test::setEnv("TZ", "UTC");
    ::tzset();
    setLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    setLogSink(nullptr);
    test::setEnv("TZ", savedTz_);
    ::tzset();
  }

  std::optional<std::string> savedTz_;
  std::vector<std::string> lines_;
};

// The log reads CLOCK_REALTIME; time() reads a coarse copy of it that lags
// by up to a tick, so at a second's turn it names the second before.
time_t realNow() {
  timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

std::string utcPrefix(time_t t) {
  tm parts {};
  ::gmtime_r(&t, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &parts);
  return buf;
}

TEST_F(LogTest, PrefixAndFinalNewline) {
  struct Case {
    std::string message, body;
  } cases[] = {
      {"zyt-api listening on 127.0.0.1:8080", "zyt-api listening on 127.0.0.1:8080\n"},
      {"ends\n", "ends\n"},
      {"a\nb", "a\nb\n"},
      {"two\n\n", "two\n\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    const time_t before = realNow();
    logLine(c.message);
    const time_t after = realNow();
    ASSERT_EQ(lines_.size(), 1u);
    const std::string& line = lines_[0];
    const std::string prefix = line.substr(0, 20);
    EXPECT_TRUE(prefix == utcPrefix(before) || prefix == utcPrefix(after)) << line;
    EXPECT_EQ(line.substr(20), c.body);
  }

  lines_.clear();
  logf("{} rules, {}", 3, "ok");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines_[0], R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 3 rules, ok\n)"))
      << lines_[0];
}

TEST_F(LogTest, RawLinesAsGiven) {
  logRaw("[sni-ja3] regenerate: failed\n");
  logRaw("no newline");
  logRaw("");
  EXPECT_EQ(lines_, (std::vector<std::string>{"[sni-ja3] regenerate: failed\n", "no newline"}));
}

// Through the real standard error: redirected to a file, many threads at once.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  setLogSink(nullptr);
  test::TempRoot root;
  const std::string file = root.path("/stderr.log");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);

  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(5000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 2) {
          logf("t{} {}", t, body);
        } else {
          logRaw("raw t" + std::to_string(t) + " " + body + "\n");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);

  std::string all;
  ASSERT_FALSE(readFile(file, all));
  const RE2 logged(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d) ([a-h]+))");
  const RE2 raw(R"(raw t(\d) ([a-h]+))");
  int count[kThreads] = {};
  size_t n = 0;
  for (size_t p = 0, nl; (nl = all.find('\n', p)) != std::string::npos; p = nl + 1, ++n) {
    const std::string line = all.substr(p, nl - p);
    int t = -1;
    std::string body;
    ASSERT_TRUE(RE2::FullMatch(line, logged, &t, &body) || RE2::FullMatch(line, raw, &t, &body))
        << "line " << n << " is mixed: " << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(body, std::string(5000, static_cast<char>('a' + t)));
    ++count[t];
  }
  EXPECT_EQ(n, static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kLines) << t;
}

}  // namespace
}  // namespace zyt
