#include "core/sessions.h"

#include <gtest/gtest.h>

#include "http_helpers.h"
#include "platform/gotext.h"
#include "support/temp_root.h"

namespace zyt::core {
namespace {

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearSessionsForTest();
    fakeNow = go::nowUnixNano();
    setSessionClockForTest(fakeClock);
  }
  void TearDown() override { setSessionClockForTest(nullptr); }
  static bool valid(const std::string& token) {
    return currentSession(
               test::makeRequest("GET", "/api/me", "", {{"Cookie", "zyt_session=" + token}}))
        .has_value();
  }
  test::TempRoot root;
};

TEST(Cookies, FirstValidCookieOfTheName) {
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"a=1; zyt_session=abc; zyt_session=def"}, "abc"},
      {{"zyt_session=\"abc\""}, "abc"},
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
  const std::string token = newSession("admin", "superadmin");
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
  const std::string kept = newSession("admin", "superadmin");
  fakeNow += 3600'000'000'000LL;
  const std::string later = newSession("tovex", "superadmin");
  clearSessionsForTest();  // a restart
  fakeNow += kSessionLifetimeNs - 1800'000'000'000LL;  // the first has expired meanwhile
  loadSessions();
  EXPECT_FALSE(valid(kept));
  EXPECT_TRUE(valid(later));
  EXPECT_EQ(currentSession(test::makeRequest("GET", "/", "", {{"Cookie", "zyt_session=" + later}}))
                ->username,
            "tovex");
}

TEST_F(SessionsTest, CorruptFileLoadsNothingAndIsReplaced) {
  const std::string exp = go::formatRFC3339Nano(fakeNow + 1'000'000'000'000LL);
  for (const std::string& bad :
       {std::string("[{\"id\":\"t1\",\"username\":\"a\",\"role\":\"r\",\"expires\":\"") + exp +
            "\"},{\"id\":5}]",
        std::string("{\"id\":\"t1\"}"), std::string("[garbage")}) {
    clearSessionsForTest();
    root.write("/var/lib/zyt/sessions.json", bad);
    loadSessions();
    EXPECT_FALSE(valid("t1")) << bad;
  }
  newSession("admin", "superadmin");
  EXPECT_EQ(root.read("/var/lib/zyt/sessions.json").front(), '[');
}

TEST_F(SessionsTest, FileFormIsCompactWithLocalTimes) {
  test::setEnv("TZ", "Asia/Kolkata");
  tzset();
  const std::string token = newSession("admin", "superadmin");
  const std::string file = root.read("/var/lib/zyt/sessions.json");
  test::setEnv("TZ", "UTC");
  tzset();
  EXPECT_EQ(file.rfind("[{\"id\":\"" + token + "\",\"username\":\"admin\",\"role\":\"superadmin\",\"expires\":\"", 0), 0u) << file;
  EXPECT_NE(file.find("+05:30\"}]"), std::string::npos) << file;
  EXPECT_EQ(file.back(), ']');
}

}  // namespace
}  // namespace zyt::core
