// Golden cases of the objects' daemon files, each judged by the daemon's own
// reader: the FQDN-alias block include by unbound-checkconf.
#include <gtest/gtest.h>

#include <string>

#include "model/firewall_v2.h"
#include "objects/fqdn_blocks.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/daemon_checks.h"
#include "support/golden.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

class FqdnAliasBlockGolden : public ::testing::TestWithParam<std::string> {};

// The apply's own check and reload are stand-ins; the real checker judges
// the file it leaves, the empty form too.
TEST_P(FqdnAliasBlockGolden, WrittenAndAcceptedByUnbound) {
  if (lookPath("unbound-checkconf").empty()) GTEST_SKIP() << "no unbound-checkconf";
  test::TempRoot root;
  ASSERT_FALSE(mkdirAll(root.path("/etc/unbound"), 0755));
  test::StandIns stand;
  stand.add("unbound-checkconf", "");
  stand.add("unbound-control", "ok\n");
  stand.prependToPath();
  firewall::FirewallConfigV2 cfg;
  ASSERT_FALSE(json::unmarshal(test::readGolden("fqdn_alias_block", GetParam(), "input.json"), cfg));
  applyFqdnAliasDnsBlocks(cfg);
  const std::string text = root.read(fqdnAliasDnsBlockFile);
  EXPECT_TRUE(test::matchesGolden("fqdn_alias_block", GetParam(), "zyt-fqdn-alias-block.conf", text));
  EXPECT_TRUE(test::unboundAccepts(root, fqdnAliasDnsBlockFile, text));
}

INSTANTIATE_TEST_SUITE_P(Cases, FqdnAliasBlockGolden,
                         ::testing::ValuesIn(test::goldenCases("fqdn_alias_block")),
                         test::goldenTestName);

}  // namespace
}  // namespace zyt::objects
