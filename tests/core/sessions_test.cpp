#include "core/sessions.h"

#include <gtest/gtest.h>

#include "http_helpers.h"
#include "platform/text.h"
#include "platform/log.h"
#include "support/temp_root.h"

namespace zyt::core {
namespace {

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeNow = text::nowUnixNano();
    store.setClockForTest(fakeClock);
  }
  bool valid(const std::string& token) const {
    const auto req = test::makeRequest("GET", "/api/me", "", {{"Cookie", "zyt_session=" + token}});
    return store.current(req).has_value();
  }
  test::TempRoot root;
  SessionStore store;
};

TEST(Cookies, FirstValidCookieOfTheName) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"a=1; zyt_session=abc; zyt_session=def"}, "abc"},
      {{"zyt_session=\"abc\"; zyt_session=abc"}, "abc"},  // quotes are not taken off
      {{"zyt_session="}, ""},
      {{"zyt_session=a\"b; zyt_session=ok"}, "ok"},
      {{"Zyt_session=x"}, std::nullopt},
      {{"other=1", "zyt_session=second"}, "second"},
      {{}, std::nullopt},
  };
  for (const auto& [headers, want] : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& v : headers) h.emplace_back("Cookie", v);
    EXPECT_EQ(requestCookie(test::makeRequest("GET", "/", "", h), "zyt_session"), want)
        << (headers.empty() ? "" : headers[0]);
  }
}

TEST_F(SessionsTest, ExpiryAtTwelveHours) {
  const std::string token = store.create("admin", "superadmin");
  const int64_t start = fakeNow;
  const int64_t minute = 60'000'000'000LL;
  fakeNow = start + 719 * minute;  // 11 h 59 min
  EXPECT_TRUE(valid(token));
  fakeNow = start + kSessionLifetimeNs;  // exactly at expiry: not yet after it
  EXPECT_TRUE(valid(token));
  fakeNow = start + kSessionLifetimeNs + 1'000'000'000LL;
  EXPECT_FALSE(valid(token));
}

TEST_F(SessionsTest, RestoredAfterRestartWithoutExpiredOnes) {
  const std::string kept = store.create("admin", "superadmin");
  fakeNow += 3600'000'000'000LL;
  const std::string later = store.create("tovex", "superadmin");
  SessionStore restarted;  // a restart
  restarted.setClockForTest(fakeClock);
  fakeNow += kSessionLifetimeNs - 1800'000'000'000LL;  // the first has expired meanwhile
  restarted.load();
  EXPECT_FALSE(restarted.find(kept));
  store.clear();
  store.load();
  EXPECT_FALSE(valid(kept));
  EXPECT_TRUE(valid(later));
  EXPECT_EQ(store.find(later)->username, "tovex");
}

TEST_F(SessionsTest, CorruptFileLoadsNothingAndIsReplaced) {
  const std::string exp = text::formatRFC3339Nano(fakeNow + 1'000'000'000'000LL);
  for (const std::string& bad :
       {std::string("[{\"id\":\"t1\",\"username\":\"a\",\"role\":\"r\",\"expires\":\"") + exp +
            "\"},{\"id\":5}]",
        std::string("{\"id\":\"t1\"}"), std::string("[garbage")}) {
    store.clear();
    root.write("/var/lib/zyt/sessions.json", bad);
    store.load();
    EXPECT_FALSE(valid("t1")) << bad;
  }
  store.create("admin", "superadmin");
  EXPECT_EQ(root.read("/var/lib/zyt/sessions.json").front(), '[');
}

TEST_F(SessionsTest, FileFormIsCompactWithLocalTimes) {
  test::setEnv("TZ", "Asia/Kolkata");
  tzset();
  const std::string token = store.create("admin", "superadmin");
  const std::string file = root.read("/var/lib/zyt/sessions.json");
  test::setEnv("TZ", "UTC");
  tzset();
  EXPECT_EQ(file.rfind("[{\"id\":\"" + token + "\",\"username\":\"admin\",\"role\":\"superadmin\",\"expires\":\"", 0), 0u) << file;
  EXPECT_NE(file.find("+05:30\"}]"), std::string::npos) << file;
  EXPECT_EQ(file.back(), ']');
}

TEST_F(SessionsTest, FailedSaveIsLoggedAndTheTableStays) {
  // A directory where the temporary file goes: the write fails.
  root.write("/var/lib/zyt/sessions.json.tmp/x", "");
  std::vector<std::string> logs;
  setLogSink([&logs](std::string_view l) { logs.emplace_back(l); });
  const std::string token = store.create("admin", "superadmin");
  setLogSink(nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find(" sessions: open "), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("sessions.json.tmp"), std::string::npos) << logs[0];
  EXPECT_EQ(logs[0].find(token), std::string::npos) << "no token in the log";
  EXPECT_TRUE(valid(token));
  EXPECT_FALSE(root.exists("/var/lib/zyt/sessions.json"));
}

}  // namespace
}  // namespace zyt::core
