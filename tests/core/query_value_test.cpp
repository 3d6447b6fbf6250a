// Query parameters as handlers read them.
#include <gtest/gtest.h>

#include "core/api.h"

namespace zyt::api {
namespace {

TEST(QueryValueTest, FirstDecodedValueOfTheName) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"id=sig_1", "sig_1"},       {"a=1&id=x+y%21&id=2", "x y!"}, {"id", ""},
      {"id=%zz&id=ok", "ok"},      {"id=a;b&id=c", "c"},           {"", ""},
      {"ID=up&id=low", "low"},     {"%69d=enc", "enc"},
  };
  for (const Case& c : cases) EXPECT_EQ(queryValue(c.query, "id"), c.want) << c.query;
}

}  // namespace
}  // namespace zyt::api
