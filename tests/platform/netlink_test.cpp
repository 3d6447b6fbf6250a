#include "platform/netlink.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/process.h"
#include "support/netns.h"

namespace zyt {
namespace {

void ip(std::vector<std::string> args) {
  RunOptions o;
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.combinedOutput = true;
  o.timeout = std::chrono::seconds(10);
  const RunResult r = runProcess(o);
  ASSERT_FALSE(r.error) << text::join(o.argv, " ") << ": " << r.out;
}

TEST(Netlink, LinksAndAddressesOfTheMoment) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
  ip({"link", "set", "d0", "up"});
  ip({"-6", "addr", "add", "2001:db8::1/64", "dev", "d0", "nodad"});
  ip({"addr", "add", "192.0.2.1/24", "dev", "d0"});
  ip({"addr", "add", "198.51.100.7/32", "dev", "d0"});

  const auto links = kernelLinks();
  ASSERT_TRUE(links);
  ASSERT_TRUE(std::is_sorted(links->begin(), links->end(),
                             [](const auto& a, const auto& b) { return a.index < b.index; }));
  const auto named = [&](const char* name) {
    return std::find_if(links->begin(), links->end(), [&](const auto& l) { return l.name == name; });
  };
  const auto lo = named("lo");
  const auto d0 = named("d0");
  ASSERT_NE(lo, links->end());
  ASSERT_NE(d0, links->end());
  EXPECT_TRUE(lo->flags & IFF_LOOPBACK);
  EXPECT_FALSE(d0->flags & IFF_LOOPBACK);

  const auto addrs = kernelAddrs();
  ASSERT_TRUE(addrs);
  std::vector<std::string> ofD0;
  for (const auto& a : *addrs) {
    // The kernel may add an fe80:: address of its own to a link that is up.
    if (a.index == d0->index && !a.ip.isLinkLocalUnicast()) ofD0.push_back(a.ip.str() + "/" + std::to_string(a.prefix));
  }
  // IPv4 before IPv6, in the kernel's order within a family.
  EXPECT_EQ(ofD0,
            (std::vector<std::string>{"192.0.2.1/24", "198.51.100.7/32", "2001:db8::1/64"}));
}

// Only a committed change moves the generation; checks, listings and
// refused batches leave it, and another namespace has a count of its own.
TEST(Netlink, RulesetGenerationMovesWithCommitsAlone) {
  const auto outside = nftRulesetGeneration();
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  auto last = nftRulesetGeneration();
  ASSERT_TRUE(last);
  if (outside) EXPECT_NE(outside->netns, last->netns);
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool moves;
  } cases[] = {
      {{"add", "table", "inet", "gen_t"}, true, true},
      {{"add", "set", "inet", "gen_t", "s", "{ type ipv4_addr; }"}, true, true},
      {{"-c", "add", "element", "inet", "gen_t", "s", "{ 192.0.2.1 }"}, true, false},
      {{"list", "ruleset"}, true, false},
      {{"add", "element", "inet", "gen_t", "s", "{ 192.0.2.1 }"}, true, true},
      {{"add", "rule", "inet", "gen_t", "no_chain", "accept"}, false, false},
      {{"delete", "table", "inet", "gen_t"}, true, true},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.argv = {"nft"};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    const std::string what = text::join(c.args, " ");
    ASSERT_EQ(!r.error, c.ok) << what << ": " << r.out;
    const auto now = nftRulesetGeneration();
    ASSERT_TRUE(now) << what;
    EXPECT_EQ(now->netns, last->netns) << what;
    EXPECT_EQ(now->id != last->id, c.moves) << what;
    last = now;
  }
}

}  // namespace
}  // namespace zyt
