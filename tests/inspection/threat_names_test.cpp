#include "inspection/threat_names.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace zyt::inspection {
namespace {

using Strings = std::vector<std::string>;

// Short names over two letters, so that duplicates and equal hashes of
// different lengths are common, added one by one and through a batch while
// the table grows: the set must hold each distinct name once, in the order
// first seen, and find exactly those.
TEST(TextSet, MatchesASetOnRandomInserts) {
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    TextSet set;
    std::set<std::string> seen;
    Strings order;
    const int n = static_cast<int>(rng() % 400);
    {
      TextSet::Batch batch(set);
      std::vector<std::string> held;  // the batch keeps views
      held.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        std::string s;
        for (int len = static_cast<int>(rng() % 6); len > 0; --len) s += "ab"[rng() % 2];
        const bool fresh = seen.insert(s).second;
        if (fresh) order.push_back(s);
        held.push_back(s);
        if (round % 2 == 0) {
          EXPECT_EQ(set.insert(held.back()), fresh) << s;
        } else {
          batch.add(held.back());
        }
      }
      batch.flush();
    }
    ASSERT_EQ(Strings(set.begin(), set.end()), order);
    for (int len = 0; len <= 6; ++len) {
      for (int bits = 0; bits < (1 << len); ++bits) {
        std::string s;
        for (int i = 0; i < len; ++i) s += "ab"[(bits >> i) & 1];
        EXPECT_EQ(set.contains(s), seen.count(s) == 1) << s;
      }
    }
  }
}

TEST(TextList, KeepsEntriesAsGiven) {
  TextList list = {"One.Example", "", "two"};
  list.push_back("MiXeD.Example.");
  EXPECT_TRUE(list == (Strings{"One.Example", "", "two", "MiXeD.Example."}));
  EXPECT_FALSE(list == (Strings{"One.Example", "", "two"}));
  EXPECT_EQ(list.bytes(), 28u);
  EXPECT_EQ(list[1], "");
}

}  // namespace
}  // namespace zyt::inspection
