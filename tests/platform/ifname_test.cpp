#include "platform/ifname.h"

#include <gtest/gtest.h>

namespace zyt {
namespace {

TEST(IfaceName, OnlyNamesNftCanHoldInQuotes) {
  const std::pair<const char*, bool> cases[] = {
      {"eth0", true}, {"wg0", true}, {"br-lan.10", true}, {"ppp0:1", true}, {"veth@if2", true},
      {"a+b_c-d", true}, {"abcdefghijklmno", true}, {"abcdefghijklmnop", false}, {"", false},
      {".", false}, {"..", false}, {"eth0\"", false}, {"x\\", false}, {"a b", false},
      {"eth0#", false}, {"a/b", false}, {"a\n", false}, {"\xc3\xa9th0", false}, {"a,b", false},
      {"a}", false}, {"*", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(validIfaceName(name), want) << name;
}

}  // namespace
}  // namespace zyt
