// Squid's and the resolver's includes as generated, pinned in golden files
// and each judged by the daemon's own reader ("squid -k parse",
// unbound-checkconf) of a main configuration that includes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspection/file_filter.h"
#include "inspection/ssl_ca.h"
#include "inspection/ssl_inspect.h"
#include "inspection/threat_outputs.h"
#include "inspection/url_categories.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/daemon_checks.h"
#include "support/golden.h"
#include "support/temp_root.h"

namespace zyt::inspection {
namespace {

// The text as it reads on the appliance: the test root's prefix taken out.
std::string onAppliance(const test::TempRoot& root, std::string text) {
  for (size_t at = text.find(root.dir()); at != std::string::npos; at = text.find(root.dir(), at)) {
    text.erase(at, root.dir().size());
  }
  return text;
}

// A signing authority of the kind the generation makes.
void makeCA(const test::TempRoot& root) {
  ASSERT_FALSE(mkdirAll(root.path("/var/lib/zyt/ssl-ca"), 0700));
  RunOptions o;
  o.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", sslCaKeyPath(),
            "-out", sslCaCertPath(), "-days", "30", "-subj", "/CN=test CA", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign", "-addext",
            "basicConstraints=critical,CA:TRUE"};
  o.combinedOutput = true;
  const RunResult r = runProcess(o);
  ASSERT_FALSE(r.error) << r.out;
}

class SSLBumpGoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SSLBumpGoldenTest, MatchesAndSquidParsesIt) {
  test::TempRoot root;
  SSLInspectConfig cfg;
  ASSERT_FALSE(json::unmarshal(test::readGolden("ssl_bump", GetParam(), "record.json"), cfg));
  if (cfg.enabled) {
    makeCA(root);
    ASSERT_FALSE(writeBypassFile(cfg.bypass_list));
  }
  const std::string text = renderSSLBumpConf(cfg);
  EXPECT_TRUE(
      test::matchesGolden("ssl_bump", GetParam(), "zyt-ssl-bump.conf", onAppliance(root, text)));
  EXPECT_TRUE(test::squidAccepts(root, kSSLBumpConf, text));
}

INSTANTIATE_TEST_SUITE_P(Cases, SSLBumpGoldenTest,
                         ::testing::ValuesIn(test::goldenCases("ssl_bump")), test::goldenTestName);

class URLCategoriesGoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(URLCategoriesGoldenTest, MatchesAndSquidParsesIt) {
  test::TempRoot root;
  std::vector<std::string> enabled;
  ASSERT_FALSE(
      json::unmarshal(test::readGolden("url_categories", GetParam(), "enabled.json"), enabled));
  for (const std::string& id :
       text::fields(test::readGolden("url_categories", GetParam(), "lists.txt"))) {
    root.write(categoryListPath(id).substr(root.dir().size()), "." + id + ".example\n");
  }
  const std::string text = renderSquidCategoriesConf(enabled);
  EXPECT_TRUE(test::matchesGolden("url_categories", GetParam(), "zyt-categories.conf",
                                  onAppliance(root, text)));
  EXPECT_TRUE(test::squidAccepts(root, kSquidCategoriesConf, text));
}

INSTANTIATE_TEST_SUITE_P(Cases, URLCategoriesGoldenTest,
                         ::testing::ValuesIn(test::goldenCases("url_categories")),
                         test::goldenTestName);

class FileFilterGoldenTest : public ::testing::TestWithParam<std::string> {};

// The two lists are judged with the include: Squid reads them as patterns.
TEST_P(FileFilterGoldenTest, MatchesAndSquidParsesIt) {
  if (lookPath("squid").empty()) GTEST_SKIP() << "no squid";
  test::TempRoot root;
  ASSERT_FALSE(mkdirAll(root.path("/etc/squid/conf.d"), 0755));
  firewall::FirewallConfigV2 cfg;
  ASSERT_FALSE(json::unmarshal(test::readGolden("file_filter", GetParam(), "input.json"),
                               cfg.inspection.file_filter));
  FileFilterCounts counts;
  ASSERT_FALSE(writeFileFilterLists(cfg, counts));
  const std::string text = root.read(kFileFilterAclPath);
  EXPECT_TRUE(test::matchesGolden("file_filter", GetParam(), "zyt-file-filter.conf",
                                  onAppliance(root, text)));
  EXPECT_TRUE(test::matchesGolden("file_filter", GetParam(), "squid-blocked-exts.txt",
                                  root.read(kFileFilterExtsPath)));
  EXPECT_TRUE(test::matchesGolden("file_filter", GetParam(), "squid-blocked-mimes.txt",
                                  root.read(kFileFilterMimesPath)));
  EXPECT_TRUE(test::squidAccepts(root, kFileFilterAclPath, text));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileFilterGoldenTest,
                         ::testing::ValuesIn(test::goldenCases("file_filter")),
                         test::goldenTestName);

class ThreatDomainsGoldenTest : public ::testing::TestWithParam<std::string> {};

// The names come one a line, in feed order; the time of the run is the one
// line that is not pinned.
TEST_P(ThreatDomainsGoldenTest, MatchesAndUnboundAcceptsIt) {
  if (lookPath("unbound-checkconf").empty()) GTEST_SKIP() << "no unbound-checkconf";
  StringSet domains;
  for (const std::string& line :
       text::split(test::readGolden("threat_domains", GetParam(), "domains.txt"), "\n")) {
    if (!line.empty()) domains.insert(line);
  }
  std::string text;
  unboundThreatText(domains, text);
  constexpr std::string_view kStamp = "\n# Generated: ";
  const size_t at = text.find(kStamp);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t from = at + kStamp.size();
  const size_t to = text.find('\n', from);
  EXPECT_TRUE(text::parseRFC3339(text.substr(from, to - from))) << text;
  std::string pinned = text;
  pinned.replace(from, to - from, "<time of the run>");
  EXPECT_TRUE(test::matchesGolden("threat_domains", GetParam(), "zyt-threat-domains.conf", pinned));
  test::TempRoot root;
  EXPECT_TRUE(test::unboundAccepts(root, kThreatDomainsFile, text));
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreatDomainsGoldenTest,
                         ::testing::ValuesIn(test::goldenCases("threat_domains")),
                         test::goldenTestName);

}  // namespace
}  // namespace zyt::inspection
