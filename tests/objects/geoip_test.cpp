#include "objects/geoip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

constexpr const char* kVarDir = "/var/lib/zyt/geoip";
constexpr const char* kShareDir = "/usr/share/zyt/geoip";

class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink(
        [this](std::string_view line) { logs.emplace_back(line.substr(20, line.size() - 21)); });
  }
  void TearDown() override { setLogSink(nullptr); }
  void put(const std::string& dir, const std::string& name, const std::string& text) const {
    root.write(dir + "/" + name, text);
  }
  struct Expansion {
    std::vector<std::string> entries;
    std::string error;
  };
  static Expansion expand(std::string_view code) {
    Expansion e;
    if (Error err = geoEntriesErr(code, e.entries)) e.error = err.message();
    return e;
  }

  test::TempRoot root;
  std::vector<std::string> logs;
};

TEST_F(GeoTest, FileLinesAreEntriesCommentsOrMalformed) {
  put(kVarDir, "XX.txt",
      "# comment\n"
      "  192.0.2.0/24  \r\n"
      "\n"
      "   # indented comment\n"
      "198.51.100.7\n"
      "2001:db8::/32\n"
      "2001:db8::1\n"
      "192.0.2.0/33\n"
      "not an address\n"
      "010.1.2.3\n"
      "\t203.0.113.0/24");  // no final newline
  std::vector<std::string> entries;
  std::vector<std::string> bad;
  ASSERT_FALSE(readGeoFile(root.path("/var/lib/zyt/geoip/XX.txt"), entries, bad));
  EXPECT_EQ(entries, (std::vector<std::string>{"192.0.2.0/24", "198.51.100.7", "2001:db8::/32",
                                               "2001:db8::1", "203.0.113.0/24"}));
  EXPECT_EQ(bad, (std::vector<std::string>{"192.0.2.0/33", "not an address", "010.1.2.3"}));

  const std::string missing = root.path("/var/lib/zyt/geoip/YY.txt");
  EXPECT_EQ(readGeoFile(missing, entries, bad).message(),
            "stat " + missing + ": no such file or directory");
}

TEST_F(GeoTest, ParsedFilesAreKeptWhileSizeAndTimeStay) {
  const std::string path = root.path("/var/lib/zyt/geoip/XX.txt");
  put(kVarDir, "XX.txt", "192.0.2.1\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::vector<std::string> entries;
  std::vector<std::string> bad;
  ASSERT_FALSE(readGeoFile(path, entries, bad));

  // Same size, same time: still the old contents.
  put(kVarDir, "XX.txt", "192.0.2.2\n");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_FALSE(readGeoFile(path, entries, bad));
  EXPECT_EQ(entries, std::vector<std::string>{"192.0.2.1"});

  // Another time: read again.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  ASSERT_FALSE(readGeoFile(path, entries, bad));
  EXPECT_EQ(entries, std::vector<std::string>{"192.0.2.2"});

  // Another size at the same time: read again.
  put(kVarDir, "XX.txt", "192.0.2.33\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  ASSERT_FALSE(readGeoFile(path, entries, bad));
  EXPECT_EQ(entries, std::vector<std::string>{"192.0.2.33"});
}

TEST_F(GeoTest, CountryExpansion) {
  put(kShareDir, "DE.txt", "192.0.2.0/24\n");       // IPv4 only in the image
  put(kVarDir, "DE.v6.txt", "2001:db8:de::/48\n");  // IPv6 only refreshed
  put(kVarDir, "FR.txt", "198.51.100.0/24\n");      // the refreshed copy wins
  put(kShareDir, "FR.txt", "203.0.113.0/24\n");
  put(kShareDir, "FR.v6.txt", "2001:db8:f::/48\n");
  put(kVarDir, "NO.txt", "# nothing yet\nbogus\n");
  put(kVarDir, "NO.v6.txt", "\n");
  const struct {
    const char* code;
    std::vector<std::string> entries;
    std::string error;
  } cases[] = {
      {"DE", {"192.0.2.0/24", "2001:db8:de::/48"}, ""},
      {" de\t", {"192.0.2.0/24", "2001:db8:de::/48"}, ""},
      {"fr", {"198.51.100.0/24", "2001:db8:f::/48"}, ""},
      {"ZZ",
       {},
       R"(no geo data for country "ZZ" (expected ZZ.txt or ZZ.v6.txt in /var/lib/zyt/geoip))"},
      {"no", {}, R"(geo data for country "NO" contains no usable IP ranges)"},
      {" d", {}, R"(invalid country code " d")"},
      {"DEU", {}, R"(invalid country code "DEU")"},
      {"", {}, R"(invalid country code "")"},
  };
  for (const auto& c : cases) {
    const Expansion e = expand(c.code);
    EXPECT_EQ(e.entries, c.entries) << c.code;
    EXPECT_EQ(e.error, c.error) << c.code;
  }
  EXPECT_EQ(logs, std::vector<std::string>{});  // NO's malformed line: no usable
                                                // ranges first
}

TEST_F(GeoTest, MalformedLinesAreLoggedAtEveryExpansion) {
  put(kVarDir, "IT.txt", "192.0.2.0/24\n1.2.3\n");
  put(kVarDir, "IT.v6.txt", "2001:db8::/32\nnope\n");
  EXPECT_EQ(expand("it").entries, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"}));
  expand("IT");
  const std::string line = R"(geo IT: skipped 2 malformed line(s), first: "1.2.3")";
  EXPECT_EQ(logs, (std::vector<std::string>{line, line}));
}

TEST_F(GeoTest, AvailableCountries) {
  EXPECT_EQ(geoCountriesAvailable(), std::vector<std::string>{});  // no directories at all
  put(kVarDir, "de.txt", "");
  put(kVarDir, "AT.v6.txt", "");
  put(kShareDir, "AT.txt", "");
  put(kShareDir, "usa.txt", "");     // three letters
  put(kShareDir, "x.v6.txt", "");    // one letter
  put(kShareDir, "FR.txt.bak", "");  // not a country file
  put(kShareDir, "README", "");
  put(kShareDir, "CH.v6.txt", "");
  EXPECT_EQ(geoCountriesAvailable(), (std::vector<std::string>{"AT", "CH", "DE"}));
}

class GeoRefreshTest : public ::testing::Test {
 protected:
  test::Response call(const std::string& method, bool signedIn = true) const {
    return api.call(method, "/api/firewall/geo/refresh", "", signedIn);
  }
  void script(const std::string& body) const {
    root.write("/opt/zyt-os/scripts/zyt-geoip-update.sh", "#!/bin/sh\n" + body, 0755);
  }
  test::TempRoot root;
  test::SignedInCaller api;
};

TEST_F(GeoRefreshTest, RunsTheUpdateScript) {
  const std::string scriptPath = root.path("/opt/zyt-os/scripts/zyt-geoip-update.sh");
  const struct {
    const char* name;
    std::optional<std::string> script;  // nullopt: not installed
    const char* method;
    bool signedIn;
    int status;
    std::string body;
  } cases[] = {
      {"not signed in", "echo ran > \"$0.ran\"\n", "POST", false, 401,
       "{\"error\":\"not authenticated\"}\n"},
      {"not POST", "echo ran > \"$0.ran\"\n", "GET", true, 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"success with both streams in order", "echo one; echo two >&2; echo '<three>'\n", "POST",
       true, 200, "{\"refreshed\":true,\"log\":\"one\\ntwo\\n\\u003cthree\\u003e\\n\"}\n"},
      {"non-zero exit", "echo failing; exit 3\n", "POST", true, 500,
       "{\"error\":\"exit status 3\",\"log\":\"failing\\n\"}\n"},
      {"not installed", std::nullopt, "POST", true, 500,
       "{\"error\":\"fork/exec " + scriptPath + ": no such file or directory\",\"log\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    if (c.script) {
      script(*c.script);
    } else {
      ::unlink(scriptPath.c_str());
    }
    const auto res = call(c.method, c.signedIn);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
  }
  EXPECT_FALSE(root.exists("/opt/zyt-os/scripts/zyt-geoip-update.sh.ran"));  // refused first
}

}  // namespace
}  // namespace zyt::objects
