#include "core/device_tokens.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/sha256.h"
#include "support/temp_root.h"

namespace zyt::core {
namespace {

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

// A token trusts the client for its own account alone, until it expires or
// has failed too often; the file holds its hash, never the token.
TEST(DeviceTokens, ATokenTrustsItsOwnAccountUntilItExpiresOrFailsTooOften) {
  test::TempRoot root;
  fakeNow = int64_t{1'000'000} * 1'000'000'000;
  DeviceTokens tokens;
  tokens.setClockForTest(fakeClock);
  const std::string t = tokens.issue("Admin");
  ASSERT_EQ(t.size(), 64u);
  const struct {
    const char* what;
    std::string token;
    const char* account;
    bool trusted;
  } cases[] = {
      {"its account", t, "admin", true},
      {"its account in another case", t, "ADMIN", true},
      {"another account", t, "operator", false},
      {"no account", t, "", false},
      {"another token", std::string(64, '0'), "admin", false},
      {"its hash as the token", sha256sum(t), "admin", false},
      {"no token", "", "admin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens.trusted(c.token, c.account), c.trusted) << c.what;

  std::string stored;
  ASSERT_FALSE(readFile(root.path(kDeviceTokensFile), stored));
  EXPECT_EQ(stored.find(t), std::string::npos);
  EXPECT_NE(stored.find(sha256sum(t)), std::string::npos);
  DeviceTokens reloaded;
  reloaded.setClockForTest(fakeClock);
  EXPECT_TRUE(reloaded.trusted(t, "admin")) << "kept across restarts";

  for (int i = 1; i < kDeviceTokenFailures; ++i) tokens.failed(t);
  EXPECT_TRUE(tokens.trusted(t, "admin"));
  tokens.failed(t);
  EXPECT_FALSE(tokens.trusted(t, "admin")) << "forgotten after its failures";

  const std::string later = tokens.issue("admin");
  fakeNow += kDeviceTokenLifetimeNs;
  EXPECT_TRUE(tokens.trusted(later, "admin"));
  fakeNow += 1;
  EXPECT_FALSE(tokens.trusted(later, "admin")) << "expired";
}

}  // namespace
}  // namespace zyt::core
