#include "core/settings_api.h"

#include <gtest/gtest.h>

namespace zyt::core {
namespace {

TEST(NewId, PrefixAndStrictlyIncreasingStamps) {
  std::string last;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newId("zone_");
    ASSERT_TRUE(id.starts_with("zone_"));
    const std::string digits = id.substr(5);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    if (!last.empty()) {
      EXPECT_GT(std::stoll(digits), std::stoll(last.substr(5)));
    }
    last = id;
  }
}

}  // namespace
}  // namespace zyt::core
