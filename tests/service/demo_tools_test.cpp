// The demo runs the service on the machine itself, with scripts/standins
// first on a plain system PATH. Every program the service runs is listed in
// its tool table with what it may reach there; the programs the table gives a
// stand-in must never run from the machine: here their machine copies are
// covered, in a mount namespace of this test's own, by tripwires that note
// every call.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/mount.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "appliance/resolver_restore.h"
#include "main/routes.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "support/program_process.h"
#include "support/json_text.h"
#include "support/netns.h"
#include "service/service_fixture.h"

namespace zyt::test {
namespace {

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kStandIns = std::string(ZYT_SOURCE_DIR) + "/scripts/standins";

class DemoToolsTest : public SystemTest {
 protected:
  DemoToolsTest() : SystemTest("{}", "90", "zyt-demo-tools") {}

  // Every machine copy of a program the tool table gives a stand-in now runs
  // `wire`; a stand-in that hands its call to the machine's copy (the
  // resolver's checker, on the demo root's files) keeps that copy.
  void coverHostTools(const std::string& wire) {
    std::string why;
    ASSERT_TRUE(enterPrivateMountNs(&why)) << why;
    std::set<std::string> covered;
    for (const tools::Program& p : tools::kPrograms) {
      if (p.demo != tools::Demo::kStandIn) continue;
      const std::string tool(p.name);
      std::string standIn;
      ASSERT_FALSE(readFile(kStandIns + "/" + tool, standIn)) << tool;
      if (standIn.find("exec /usr/sbin/" + tool + " ") != std::string::npos) continue;
      for (const auto& dir : text::split(kSystemPath, ":")) {
        char* real = ::realpath((dir + "/" + tool).c_str(), nullptr);
        if (real == nullptr) continue;
        const std::string target = real;
        std::free(real);
        if (!covered.insert(target).second) continue;
        ASSERT_EQ(::mount(wire.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
        covered_.push_back(target);
      }
    }
    ASSERT_FALSE(covered.empty());
  }

  void TearDown() override {
    for (const std::string& target : covered_) ::umount2(target.c_str(), MNT_DETACH);
    SystemTest::TearDown();
  }

 private:
  std::vector<std::string> covered_;
};

TEST_F(DemoToolsTest, PackagePagesAnswerFromTheStandInsAlone) {
  const std::string trips = state_ + "/host-tools.log";
  const std::string wire = state_ + "/tripwire";
  ASSERT_FALSE(writeFile(wire, "#!/bin/sh\necho \"$0 $*\" >>" + shellQuote(trips) + "\nexit 1\n", 0755));
  coverHostTools(wire);

  env_["PATH"] = std::string(ZYT_SOURCE_DIR) + "/scripts/standins:" + kSystemPath;
  ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  const std::string cookie = signIn(api.port());
  HttpClient c("127.0.0.1", api.port());
  const HttpHeaders auth = {{"Cookie", cookie}};
  const auto call = [&](const std::string& method, const std::string& path) {
    const auto r = method == "GET" ? c.get(path, auth) : c.post(path, auth, "{}", "application/json");
    EXPECT_TRUE(r) << path;
    EXPECT_TRUE(r && r->status / 100 == 2) << path << ": " << (r ? r->body : "");
    return r ? parseJson(r->body) : json::Value();
  };

  json::Value listed = call("GET", "/api/system/packages");
  EXPECT_EQ(listed["total_installed"], 16) << listed.dump();
  std::vector<std::string> upgradable;
  for (auto& p : listed["upgradable"]) upgradable.push_back(p["name"].get<std::string>());
  EXPECT_EQ(upgradable,
            (std::vector<std::string>{"zyt-os", "base-files", "linux-image-amd64", "openssl"}));
  EXPECT_EQ(listed["zyt_packages"].size(), 6u);
  EXPECT_EQ(call("POST", "/api/system/packages/check")["mirror_reachable"], true);
  EXPECT_EQ(call("GET", "/api/system/updates/apt")["mirror_reachable"], true);
  call("POST", "/api/system/packages/upgrade");
  call("POST", "/api/firewall/file-filter/apply");  // checks the proxy's files with squid -k parse

  std::string trip;
  (void)readFile(trips, trip);
  EXPECT_EQ(trip, "") << "the service reached the machine's own package tools";
  std::string calls;
  ASSERT_FALSE(readFile(state_ + "/calls.log", calls));
  for (const char* want : {"dpkg-query -W", "apt list --upgradable", "dpkg --configure -a",
                           "apt-get update -o Acquire::ForceIPv4=true", "squid -k parse"}) {
    EXPECT_NE(calls.find(want), std::string::npos) << want << "\n" << calls;
  }

  // The wires are live: a call past the stand-ins is caught.
  RunOptions o;
  o.argv = {"/usr/bin/dpkg-query", "-W"};
  EXPECT_TRUE(runProcess(o).error);
  ASSERT_FALSE(readFile(trips, trip));
  EXPECT_NE(trip.find("-W"), std::string::npos) << trip;
}

TEST_F(DemoToolsTest, EveryPageAnswersWithoutTheMachinesOwnTools) {
  const std::string trips = state_ + "/host-tools.log";
  const std::string wire = state_ + "/tripwire";
  ASSERT_FALSE(writeFile(wire, "#!/bin/sh\necho \"$0 $*\" >>" + shellQuote(trips) + "\nexit 1\n", 0755));
  coverHostTools(wire);

  env_["PATH"] = kStandIns + ":" + kSystemPath;
  ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  const std::string cookie = signIn(api.port());
  HttpClient c("127.0.0.1", api.port());
  c.setReadTimeout(std::chrono::seconds(60));
  const HttpHeaders auth = {{"Cookie", cookie}};
  std::vector<std::string> pages;
  for (const core::Route& route : apiRoutes()) {
    if (route.method != "GET" && route.method != core::kAnyMethod) continue;
    if (route.pattern.find('<') != std::string::npos || route.pattern == "/api/logout") continue;
    pages.push_back(route.pattern);
  }
  ASSERT_GT(pages.size(), 50u);
  for (const std::string& page : pages) EXPECT_TRUE(c.get(page, auth)) << page;
  // The installer makes the daemon's runtime directories with the tmpfiles tool.
  EXPECT_TRUE(c.post("/api/vpn/openvpn/install", auth, "{}", "application/json"));

  std::string trip;
  (void)readFile(trips, trip);
  EXPECT_EQ(trip, "") << "a page reached a program of the machine that has a stand-in";
  std::string calls;
  ASSERT_FALSE(readFile(state_ + "/calls.log", calls));
  for (const char* want : {"unbound-control dump_cache", "systemd-tmpfiles --create"}) {
    EXPECT_NE(calls.find(want), std::string::npos) << want << "\n" << calls;
  }
}

// The program names at the places the sources start or look up a program:
// the first word of an argument vector (and the word after a wrapper such as
// nice or setsid), the program of the runner helpers, a name asked of PATH.
// Comments and raw strings (whole scripts) are left out.
std::map<std::string, std::string> programsNamedIn(const std::string& top) {
  static const RE2 launch(
      R"re((?:\b\w*[rR]un\w*\(\s*\{?|\bargv\s*(?:=\s*)?\{|\bargv\.(?:emplace|push)_back\(|)re"
      R"re(\b(?:commandExists|lookPath|journalctlBounded)\(|\.program\s*=|wgRunner\(\{\s*\.name\s*=|)re"
      R"re(\.insert\(\s*\w+\.begin\(\)\s*,|Argv\([^()]*\)\s*(?:const\s*)?\{\s*return\s*\{|)re"
      R"re(for\s*\(\s*const\s+char\s*\*\s*(?:prog|program|tool)\s*:\s*\{(?:\s*"",)*)\s*$)re");
  static const RE2 word(R"(/?[a-z][a-z0-9+._/-]*)");
  static const RE2 afterWrapperWord(R"(^\s*,\s*$)");
  std::map<std::string, std::string> found;  // name -> where
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top + "/src")) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".h"))) continue;
    std::string src;
    if (readFile(path, src)) continue;
    std::string code;  // comments dropped, each literal as ""
    bool wrapped = false;  // the literal before was a wrapper's word
    size_t sinceLiteral = 0;
    for (size_t i = 0; i < src.size();) {
      if (src.compare(i, 2, "//") == 0) {
        i = src.find('\n', i);
        if (i == std::string::npos) break;
      } else if (src.compare(i, 2, "/*") == 0) {
        i = src.find("*/", i);
        if (i == std::string::npos) break;
        i += 2;
      } else if (src[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(src[i - 1])))) {
        const size_t close = src.find('\'', i + (src[i + 1] == '\\' ? 3 : 2));
        if (close == std::string::npos) break;
        code += "' '";
        i = close + 1;
      } else if (src[i] == 'R' && src.compare(i + 1, 1, "\"") == 0 &&
                 (i == 0 || !std::isalnum(static_cast<unsigned char>(src[i - 1])))) {
        const size_t open = src.find('(', i);
        const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
        i = src.find(close, open);
        if (i == std::string::npos) break;
        i += close.size();
        code += "\"\"";
      } else if (src[i] == '"') {
        std::string lit;
        size_t j = i + 1;
        for (; j < src.size() && src[j] != '"'; ++j) {
          if (src[j] == '\\') ++j;
          lit += src[j];
        }
        const std::string before = code.substr(code.size() > 120 ? code.size() - 120 : 0);
        const bool wordLit = RE2::FullMatch(lit, word);
        const bool atLaunch = RE2::PartialMatch(before, launch);
        const bool afterWrapper =
            wrapped && RE2::FullMatch(code.substr(sinceLiteral), afterWrapperWord);
        wrapped = wrapped && afterWrapper;
        if (wordLit && (atLaunch || (afterWrapper && !RE2::FullMatch(lit, "[0-9]+")))) {
          found.emplace(lit, path.substr(top.size() + 1));
          wrapped = false;
          for (const tools::Program& p : tools::kPrograms) {
            if (p.name == lit && p.demo == tools::Demo::kWrapper) wrapped = true;
          }
        }
        code += "\"\"";
        sinceLiteral = code.size();
        i = j + 1;
      } else {
        code += src[i++];
      }
    }
  }
  return found;
}

TEST(DemoToolTableTest, EveryProgramTheSourcesRunIsInTheToolTable) {
  const std::map<std::string, std::string> named = programsNamedIn(ZYT_SOURCE_DIR);
  std::set<std::string> listed;
  for (const tools::Program& p : tools::kPrograms) listed.emplace(p.name);
  std::string unlisted;
  for (const auto& [name, where] : named) {
    if (!listed.contains(name)) unlisted += "  " + name + " (" + where + ")\n";
  }
  EXPECT_EQ(unlisted, "") << "give each a tools::kPrograms entry and, where the machine's copy "
                             "would reach beyond the demo, a stand-in";
  // The scan sees the forms the sources use.
  for (const char* want : {"nft", "conntrack", "unbound-control", "wg-quick", "journalctl",
                           "suricata-update", "pgrep", "apt-get", "squid", "openssl", "bash"}) {
    EXPECT_TRUE(named.contains(want)) << want;
  }
}

// The sources start programs through the table's runner alone, and drop an
// outcome only by saying why: a cast to void of a call that returns a run's
// result hides a failure from the reply.
TEST(DemoToolTableTest, ProgramsStartThroughTheRunnerAndNoOutcomeIsCastAway) {
  const std::string top = ZYT_SOURCE_DIR;
  const std::set<std::string> runnerFiles = {"src/platform/process.cpp", "src/platform/process.h",
                                             "src/platform/tools.cpp"};
  static const RE2 lineComment(R"(//[^\n]*)");
  static const RE2 returnsRun(R"(\bRunResult\s+(?:[\w:]+::)?(\w+)\s*\()");
  std::map<std::string, std::string> sources;  // path -> code without line comments
  std::set<std::string> runners = {"run"};     // functions whose result is a run's
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top + "/src")) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".h"))) continue;
    std::string src;
    ASSERT_FALSE(readFile(path, src)) << path;
    RE2::GlobalReplace(&src, lineComment, "");
    re2::StringPiece in(src);
    std::string name;
    while (RE2::FindAndConsume(&in, returnsRun, &name)) runners.insert(name);
    sources.emplace(path.substr(top.size() + 1), std::move(src));
  }
  static const RE2 launch(
      R"((\brunProcess|\bexec[lv]p?e?|\bposix_spawnp?|\bpopen|\bstd::system|\bfork)\s*\()");
  const RE2 castAway(R"(\(void\)\s*(?:[\w:]+::)?()" + text::join({runners.begin(), runners.end()}, "|") +
                     R"()\s*\()");
  ASSERT_TRUE(castAway.ok()) << castAway.error();
  std::string outside, castAways;
  for (const auto& [path, code] : sources) {
    re2::StringPiece in(code);
    std::string what;
    if (!runnerFiles.contains(path) && RE2::PartialMatch(in, launch, &what)) {
      outside += "  " + path + ": " + what + "\n";
    }
    in = code;
    while (RE2::FindAndConsume(&in, castAway, &what)) castAways += "  " + path + ": " + what + "\n";
  }
  EXPECT_EQ(outside, "") << "start programs with tools::run over tools::kPrograms";
  EXPECT_EQ(castAways, "") << "act on the outcome, or say why not with .ignored(\"...\")";
  EXPECT_TRUE(runners.contains("suricataUpdate"));  // the scan sees the declarations
}

TEST(DemoToolTableTest, TheStandInsAreTheTablesStandIns) {
  std::set<std::string> wanted;
  for (const tools::Program& p : tools::kPrograms) {
    if (p.demo != tools::Demo::kStandIn) continue;
    EXPECT_FALSE(p.name.starts_with("/")) << p.name << ": a stand-in on PATH cannot take its place";
    wanted.emplace(p.name);
  }
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(kStandIns)) {
    if (!entry.is_regular_file()) continue;
    present.insert(entry.path().filename().string());
    EXPECT_EQ(::access(entry.path().c_str(), X_OK), 0) << entry.path();
  }
  EXPECT_EQ(present, wanted);
}

// The demo's resolver configuration names the appliance's paths, not its
// root: the checker stand-in judges the files under the root by them.
TEST(DemoStandIns, TheResolverCheckerReadsTheApplianceNamesUnderTheRoot) {
  TempRoot root;
  root.write("/etc/unbound/unbound.conf", appliance::kResolverBaseFile);
  root.write("/etc/unbound/zyt-threat-domains.conf", "    local-zone: \"bad.example\" always_nxdomain\n");
  root.write("/etc/unbound/unbound.conf.d/zyt.conf", "server:\n    hide-version: yes\n");
  RunOptions o;
  o.argv = {std::string(ZYT_SOURCE_DIR) + "/scripts/standins/unbound-checkconf"};
  o.extraEnv = {"ZYT_ROOT=" + root.dir()};
  o.combinedOutput = true;
  RunResult r = runProcess(o);
  EXPECT_FALSE(r.error) << r.out;
  // A fault in a drop-in under the root is found, and named as the appliance names it.
  root.write("/etc/unbound/unbound.conf.d/zyt.conf", "server:\n    no-such-directive: yes\n");
  r = runProcess(o);
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.out.find("/etc/unbound/unbound.conf.d/zyt.conf:2: error"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(root.dir()), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zyt::test
