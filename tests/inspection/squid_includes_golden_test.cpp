// Squid's includes as generated, pinned in golden files and each judged by
// the real "squid -k parse" of a main configuration that includes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspection/ssl_ca.h"
#include "inspection/ssl_inspect.h"
#include "inspection/url_categories.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"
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

// Squid's verdict on `include`, written at `path` and included by a main
// configuration; the output when it fails or complains.
::testing::AssertionResult squidAccepts(const test::TempRoot& root, std::string_view path,
                                        const std::string& include) {
  root.write(path, include);
  root.write("/etc/squid/squid.conf", "http_port 127.0.0.1:3128\ninclude " + root.path(path) +
                                          "\nhttp_access deny all\n");
  RunOptions o;
  o.argv = {"/usr/sbin/squid", "-k", "parse", "-f", root.path("/etc/squid/squid.conf")};
  o.combinedOutput = true;
  const RunResult r = runProcess(o);
  // A bad pattern or a skipped line is only logged, with exit status 0.
  if (r.error || r.out.find("ERROR") != std::string::npos ||
      r.out.find("skipping") != std::string::npos) {
    return ::testing::AssertionFailure() << r.error.message() << "\n" << r.out;
  }
  return ::testing::AssertionSuccess();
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
  EXPECT_TRUE(squidAccepts(root, kSSLBumpConf, text));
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
  EXPECT_TRUE(squidAccepts(root, kSquidCategoriesConf, text));
}

INSTANTIATE_TEST_SUITE_P(Cases, URLCategoriesGoldenTest,
                         ::testing::ValuesIn(test::goldenCases("url_categories")),
                         test::goldenTestName);

}  // namespace
}  // namespace zyt::inspection
