#include "platform/netlink.h"

#include <gtest/gtest.h>
#include <functional>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/process.h"
#include "support/netns.h"

namespace zyt {
namespace {

// `tool` with `args` (and `input` on its standard input), both streams in one.
RunResult run(const std::string& tool, const std::vector<std::string>& args,
              std::optional<std::string> input = std::nullopt) {
  RunOptions o;
  o.argv = {tool};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.combinedOutput = true;
  o.stdinData = std::move(input);
  o.timeout = std::chrono::seconds(10);
  return runProcess(o);
}

void ip(const std::vector<std::string>& args) {
  const RunResult r = run("ip", args);
  ASSERT_FALSE(r.error) << text::join(args, " ") << ": " << r.out;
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
  if (outside) {
    EXPECT_NE(outside->netns, last->netns);
  }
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
    const RunResult r = run("nft", c.args);
    const std::string what = text::join(c.args, " ");
    ASSERT_EQ(!r.error, c.ok) << what << ": " << r.out;
    const auto now = nftRulesetGeneration();
    ASSERT_TRUE(now) << what;
    EXPECT_EQ(now->netns, last->netns) << what;
    EXPECT_EQ(now->id != last->id, c.moves) << what;
    last = now;
  }
}

// What the tables hold moves the digest; the packets counted in them, and
// another table, do not.
TEST(Netlink, TablesDigestSeesTheTablesNotWhatRunsThroughThem) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  const auto nft = [](const std::vector<std::string>& args) {
    const RunResult r = run("nft", args);
    EXPECT_FALSE(r.error) << text::join(args, " ") << ": " << r.out;
    return r.out;
  };
  // Nothing yet: the digest of no table.
  const auto none = nftTablesDigest({"dg", "dg_later"});
  ASSERT_TRUE(none);
  {
    const RunResult r = run("nft", {"-f", "-"},
                            "table inet dg {\n"
                            "  set s { type ipv4_addr; flags timeout; elements = { 192.0.2.1 timeout 1h } }\n"
                            "  chain out { type filter hook output priority 0; udp dport 9 counter accept; "
                            "ip daddr @s counter; }\n"
                            "  chain anon { tcp dport { 1, 2 } accept; }\n"
                            "}\n");
    ASSERT_FALSE(r.error) << r.out;
  }
  const auto udpToDiscard = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(fd);
  };
  // The sets whose elements a change moves; "structure" for the rest.
  using Moved = std::set<std::string>;
  struct Case {
    std::string what;
    std::function<void()> change;
    Moved moved;
  } cases[] = {
      {"a packet counted", udpToDiscard, {}},
      {"another table", [&] { nft({"add", "table", "inet", "other"}); }, {}},
      {"an element", [&] { nft({"add", "element", "inet", "dg", "s", "{ 192.0.2.2 timeout 1h }"}); },
       {"dg s"}},
      {"a rule", [&] { nft({"add", "rule", "inet", "dg", "out", "tcp", "dport", "22", "accept"}); },
       {"structure"}},
      {"the chain's policy",
       [&] { nft({"add", "chain", "inet", "dg", "out", "{ type filter hook output priority 0; "
                  "policy drop; }"}); },
       {"structure"}},
      // Its set's elements have no digest of their own: the set made anew
      // has another handle.
      {"a rule's anonymous set made again with other elements",
       [&] {
         const RunResult r = run("nft", {"-f", "-"},
                                 "flush chain inet dg anon\nadd rule inet dg anon tcp dport { 1, 3 } accept\n");
         EXPECT_FALSE(r.error) << r.out;
       },
       {"structure"}},
      {"a set made", [&] { nft({"add", "set", "inet", "dg", "t", "{ type ipv4_addr; }"}); }, {"structure"}},
      {"an element of the new set", [&] { nft({"add", "element", "inet", "dg", "t", "{ 192.0.2.3 }"}); },
       {"dg t"}},
      {"the second table made", [&] { nft({"add", "table", "inet", "dg_later"}); }, {"structure"}},
  };
  auto last = nftTablesDigest({"dg", "dg_later"});
  ASSERT_TRUE(last);
  EXPECT_NE(*last, *none);
  // Its elements time out with no commit.
  EXPECT_EQ(last->live, (std::set<std::pair<std::string, std::string>>{{"dg", "s"}}));
  for (const Case& c : cases) {
    const std::string before = nft({"list", "table", "inet", "dg"});
    c.change();
    if (c.what == "a packet counted") {
      EXPECT_NE(nft({"list", "table", "inet", "dg"}), before) << "the counter did not move";
    }
    const auto now = nftTablesDigest({"dg", "dg_later"});
    ASSERT_TRUE(now) << c.what;
    Moved moved;
    if (now->structure != last->structure) moved.insert("structure");
    for (const auto& [set, digest] : now->elements) {
      const auto was = last->elements.find(set);
      if (was != last->elements.end() && was->second != digest) moved.insert(set.first + " " + set.second);
    }
    EXPECT_EQ(moved, c.moved) << c.what;
    EXPECT_EQ(*now != *last, !c.moved.empty()) << c.what;
    last = now;
  }
}

}  // namespace
}  // namespace zyt
