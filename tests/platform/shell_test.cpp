#include "platform/shell.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace zyt {
namespace {

TEST(ShellQuote, BareOnlyWhatTheShellLeavesAloneAndEveryWordReadsBack) {
  struct Case {
    std::string in;
    std::string quoted;
  };
  const Case cases[] = {
      {"/var/lib/zyt/firewall-rollback.nft", "/var/lib/zyt/firewall-rollback.nft"},
      {"a+b,c:d@e%f", "a+b,c:d@e%f"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"/p;rm -rf x", "'/p;rm -rf x'"},
      {"$HOME `id` $(id) *?[a] ~ \\ \" \n|&<>", "'$HOME `id` $(id) *?[a] ~ \\ \" \n|&<>'"},
      {"-n", "-n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellQuote(c.in), c.quoted);
    RunOptions o;
    o.argv = {"sh", "-c", "printf '%s' " + shellQuote(c.in)};
    const RunResult r = runProcess(o);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, c.in);
  }
}

}  // namespace
}  // namespace zyt
