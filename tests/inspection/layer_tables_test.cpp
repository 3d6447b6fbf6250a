// Every layer's own table takes the one road to nft: deleted first, and
// loaded, only when the layer asks for it, from a script file made new at
// its scratch name (a link planted there is removed, never written through),
// with the layer's own text for a failed load.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "inspection/dos.h"
#include "inspection/ips_engine.h"
#include "inspection/ssl_inspect.h"
#include "inspection/threat_outputs.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::inspection {
namespace {

using Calls = std::vector<std::vector<std::string>>;

StringSet addresses() {
  StringSet set;
  set.insert("192.0.2.0/24");
  set.insert("192.0.2.7");
  return set;
}

std::string threatScript() {
  std::string text;
  nftThreatText(mergeNets(addresses()), text);
  return text;
}

const std::vector<DosAttackConfig> kAttacks = {
    {.type = "syn_flood", .source_applied = true, .packet_rate = 200, .burst = 50}};

TEST(LayerTables, DeletedFirstThenLoadedFromAFreshFile) {
  struct Case {
    const char* name;
    std::string family, table, scratch, loadFailure;
    std::function<Error()> apply, applyOff;
    std::function<std::string()> script;
  };
  const std::vector<Case> cases = {
      {"dos", "inet", "zyt_dos", kDosNftScratch, "nft load",
       [] { return applyDosRules(true, false, kAttacks); },
       [] { return applyDosRules(false, false, kAttacks); },
       [] { return dosScript(true, false, kAttacks); }},
      {"threat", "inet", "zyt_threat", kThreatNftScratch, "nft load",
       [] { return writeNftThreatTable(addresses()); },
       [] { return writeNftThreatTable({}); }, threatScript},
      {"ips hook", "inet", "zyt_ips", std::string(kIPSHookScript), "nft load zyt_ips",
       [] { return applyIPSHook(true, "ips"); }, [] { return applyIPSHook(true, "ids"); },
       ipsHookScript},
      {"https redirect", "ip", "zyt_ssl_proxy", kSSLProxyScript, "nft load",
       [] { return applyNftHttpsRedirect(true, 3130); },
       [] { return applyNftHttpsRedirect(false, 3130); },
       [] { return renderSslProxyScript({"lan0"}, 3130); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    root.write("/etc/zyt/interfaces.conf", "LAN_IF=lan0\n");
    root.write("/victim", "keep\n");
    root.write("/tmp/.keep", "");
    const std::string scratch = root.path(c.scratch);
    ASSERT_EQ(::symlink(root.path("/victim").c_str(), scratch.c_str()), 0);
    test::StandIns tools;
    tools.addScript("nft", "if [ \"$1\" = -f ]; then cat \"$2\" > " +
                               test::shellQuote(root.path("/loaded")) +
                               "; echo 'Error: boom'; exit 1; fi");
    tools.prependToPath();

    const Error err = c.apply();
    EXPECT_EQ(err.message(), c.loadFailure + ": exit status 1: Error: boom\n");
    EXPECT_EQ(tools.calls("nft"),
              (Calls{{"delete", "table", c.family, c.table}, {"-f", scratch}}));
    EXPECT_EQ(root.read("/loaded"), c.script());
    struct stat st {};
    ASSERT_EQ(::lstat(scratch.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(root.read(c.scratch), c.script());
    EXPECT_EQ(root.read("/victim"), "keep\n");

    // Not asked for: the table only goes.
    test::StandIns quiet;
    quiet.add("nft", "");
    quiet.prependToPath();
    EXPECT_FALSE(c.applyOff());
    EXPECT_EQ(quiet.calls("nft"), (Calls{{"delete", "table", c.family, c.table}}));
  }
}

}  // namespace
}  // namespace zyt::inspection
