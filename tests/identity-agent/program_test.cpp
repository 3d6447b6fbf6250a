// The built program against a real slapd, the real ldapsearch (behind a
// recording wrapper) and the real nft, reached by curl from a second
// namespace across a veth pair, and over ::1.
#include <signal.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/http_server.h"
#include "platform/process.h"
#include "support/program_process.h"
#include "support/netns.h"
#include "support/raw_client.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBase = "dc=zyt,dc=test";
constexpr const char* kReader = "cn=reader,dc=zyt,dc=test";
constexpr const char* kReaderPass = "reader-secret";
constexpr const char* kAdmin = "cn=admin,dc=zyt,dc=test";
constexpr const char* kAdminPass = "admin-secret";
const std::string kLongDN =
    "uid=someone-with-a-rather-long-name,ou=People,ou=Department of Examples,dc=zyt,dc=test";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
}

// The directory: users found by uid and by sAMAccountName, one whose DN is
// longer than a folded line, two entries that answer one name, a group
// printed in base64 and a bind user; binds without a password or without a
// DN are allowed, so only the agent keeps them from counting.
class Slapd {
 public:
  bool start(std::string* why) {
    dir_ = makeTempDir("zyt-slapd");
    port_ = freeLoopbackPort();
    fs::create_directory(dir_ + "/db");
    spit(dir_ + "/test.schema",
         "attributetype ( 1.3.6.1.4.1.99999.1.1 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch "
         "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
         "attributetype ( 1.3.6.1.4.1.99999.1.2 NAME 'memberOf' EQUALITY caseIgnoreMatch "
         "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
         "objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'zytTestUser' SUP top AUXILIARY "
         "MAY ( sAMAccountName $ memberOf ) )\n");
    spit(dir_ + "/slapd.conf",
         "include /etc/ldap/schema/core.schema\n"
         "include /etc/ldap/schema/cosine.schema\n"
         "include /etc/ldap/schema/inetorgperson.schema\n"
         "include " + dir_ + "/test.schema\n"
         "modulepath /usr/lib/ldap\n"
         "moduleload back_mdb\n"
         "pidfile " + dir_ + "/slapd.pid\n"
         "allow bind_anon_cred bind_anon_dn\n"
         "database mdb\n"
         "suffix \"" + kBase + "\"\n"
         "rootdn \"" + kAdmin + "\"\n"
         "rootpw " + kAdminPass + "\n"
         "directory " + dir_ + "/db\n"
         "access to attrs=userPassword by self read by anonymous auth by * none\n"
         "access to * by * read\n");
    auto user = [](const std::string& dn, const std::string& uid, const std::string& extra) {
      return "dn: " + dn + "\nobjectClass: inetOrgPerson\nobjectClass: zytTestUser\nuid: " + uid +
             "\ncn: " + uid + "\nsn: x\n" + extra + "\n";
    };
    const std::string ldif =
        "dn: dc=zyt,dc=test\nobjectClass: dcObject\nobjectClass: organization\no: zyt\ndc: zyt\n\n"
        "dn: ou=Department of Examples,dc=zyt,dc=test\nobjectClass: organizationalUnit\n"
        "ou: Department of Examples\n\n"
        "dn: ou=People,ou=Department of Examples,dc=zyt,dc=test\nobjectClass: organizationalUnit\n"
        "ou: People\n\n"
        "dn: cn=reader,dc=zyt,dc=test\nobjectClass: organizationalRole\n"
        "objectClass: simpleSecurityObject\ncn: reader\nuserPassword: reader-secret\n\n" +
        user("uid=alice,dc=zyt,dc=test", "alice",
             "userPassword: alice-pw\nmemberOf: cn=Sales Team,ou=Groups,dc=zyt,dc=test\n"
             // cn=Ärzte,ou=Groups,dc=zyt,dc=test
             "memberOf:: Y249w4RyenRlLG91PUdyb3VwcyxkYz16eXQsZGM9dGVzdA==\n") +
        user("uid=bob-entry,dc=zyt,dc=test", "bob-entry",
             "sAMAccountName: BOB\nuserPassword: bob-pw\nmemberOf: CN=ops,dc=zyt,dc=test\n") +
        user(kLongDN, "someone-with-a-rather-long-name",
             "userPassword: long-pw\nmemberOf: cn=ops,dc=zyt,dc=test\n") +
        user("uid=nogroups,dc=zyt,dc=test", "nogroups", "userPassword: plain-pw\n") +
        user("uid=xss,dc=zyt,dc=test", "xss",
             "sAMAccountName: <script>\"&\nuserPassword: xss-pw\n") +
        user("uid=dup,dc=zyt,dc=test", "dup", "userPassword: dup-pw\nmemberOf: cn=ops,dc=x\n") +
        user("uid=other,dc=zyt,dc=test", "other",
             "sAMAccountName: dup\nuserPassword: other-pw\nmemberOf: cn=Sales Team,dc=x\n");
    spit(dir_ + "/data.ldif", ldif);
    auto add = runProcess({.argv = {"slapadd", "-f", dir_ + "/slapd.conf", "-l", dir_ + "/data.ldif"},
                           .combinedOutput = true});
    if (add.error) return fail(why, "slapadd: " + add.error.message() + ": " + add.out);
    auto run = runProcess({.argv = {"slapd", "-f", dir_ + "/slapd.conf", "-h",
                                    "ldap://127.0.0.1:" + std::to_string(port_) + "/"},
                           .combinedOutput = true});
    if (run.error) return fail(why, "slapd: " + run.error.message() + ": " + run.out);
    if (!waitUntil([&] { return canConnect(port_); })) return fail(why, "slapd does not listen");
    return true;
  }
  ~Slapd() {
    const std::string pid = slurp(dir_ + "/slapd.pid");
    if (!pid.empty()) {
      const pid_t p = std::stoi(pid);
      // A throwaway database needs no orderly shutdown.
      ::kill(p, SIGKILL);
      // Gone once it is a zombie: its reaper is not ours to wait for.
      auto running = [&] {
        const std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
        const auto close = st.rfind(')');
        return close != std::string::npos && close + 2 < st.size() && st[close + 2] != 'Z';
      };
      (void)waitUntil([&] { return !running(); });
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

 private:
  static bool fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
  }
  std::string dir_;
  int port_ = 0;
};

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// What ldapsearch was given: its argv and, for each "-y" file, its mode,
// its directory's mode, its bytes and its path.
struct LdapCall {
  std::vector<std::string> argv;
  std::string fileMode, dirMode, fileContent, filePath;
};

class IdentityAgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterPrivateNetns(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(slapd_.start(&why)) << why;
    client_ = std::make_unique<ClientNetns>("zytagent" + std::to_string(::getpid()));
    ASSERT_TRUE(client_->add(&why)) << why;
    ASSERT_TRUE(client_->link("zag0", "10.77.0.1/24", "zag1", "10.77.0.2/24", &why)) << why;
    auto nft = runTool({"nft", "-f", "-"}, R"(table inet zyt_user {
  set users_sales_team { type ipv4_addr; flags dynamic,timeout; timeout 12h; }
  set users__rzte { type ipv4_addr; flags dynamic,timeout; timeout 12h; }
  set users_ops { type ipv4_addr; flags dynamic,timeout; timeout 12h; }
}
)");
    ASSERT_FALSE(nft.error) << describe(nft);
    yLog_ = root_.dir() + "/ldapsearch-y.log";
    // The wrapper notes each "-y" file as the tool is about to read it.
    stand_.addScript("ldapsearch",
                     "prev=\n"
                     "for a in \"$@\"; do\n"
                     "  if [ \"$prev\" = -y ]; then\n"
                     "    printf '%s %s %s %s\\n' \"$(stat -c %a \"$a\")\" "
                     "\"$(stat -c %a \"$(dirname \"$a\")\")\" \"$(base64 -w0 < \"$a\")\" \"$a\" >> " +
                         shellQuote(yLog_) + "\n"
                     "  fi\n"
                     "  prev=$a\n"
                     "done\n"
                     "exec /usr/bin/ldapsearch \"$@\"\n");
    stand_.prependToPath();
    writeConfig({});
    agent_.emplace(kIdentityAgent);
    port_ = agent_->port();
    ASSERT_TRUE(agent_->start()) << agent_->log();
  }

  void writeConfig(nlohmann::json identity) {
    nlohmann::json id = {{"enabled", true},           {"ldap_url", slapd_.url()},
                         {"ldap_base_dn", kBase},     {"ldap_bind_user", kReader},
                         {"ldap_bind_pass", kReaderPass}, {"group_attr", ""},
                         {"captive_portal_enabled", true}};
    for (auto& [k, v] : identity.items()) id[k] = v;
    root_.write("/etc/zyt/config.json",
                nlohmann::json{{"firewall", {{"inspection", {{"identity", id}}}}}}.dump());
  }

  // curl from the client namespace (or over ::1 when `v6`).
  Reply curl(const std::string& path, std::vector<std::string> form = {}, bool v6 = false,
             const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv;
    if (!v6) argv = {"nsenter", "--net=" + client_->path()};
    argv.insert(argv.end(), {"curl", "-sS", "-i", "--max-time", "15", "-H", "X-Forwarded-For: 10.77.0.99"});
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    for (const auto& f : form) argv.insert(argv.end(), {"--data-urlencode", f});
    argv.push_back(v6 ? "http://[::1]:" + std::to_string(port_) + path
                      : "http://10.77.0.1:" + std::to_string(port_) + path);
    const RunResult r = runProcess({.argv = argv});
    Reply rep;
    const auto split = r.out.find("\r\n\r\n");
    rep.headers = r.out.substr(0, split);
    if (split != std::string::npos) rep.body = r.out.substr(split + 4);
    if (r.out.size() > 12) rep.status = std::stoi(r.out.substr(9, 3));
    return rep;
  }

  // The sign-out form, posted.
  Reply signOut(bool v6 = false, const std::vector<std::string>& headers = {}) {
    return curl("/logout", {"x=1"}, v6, headers);
  }

  Reply signIn(const std::string& user, const std::string& pass) {
    return curl("/login", {"username=" + user, "password=" + pass});
  }

  std::vector<LdapCall> ldapCalls() {
    std::vector<LdapCall> calls;
    for (auto& argv : stand_.calls("ldapsearch")) calls.push_back({.argv = argv});
    std::istringstream in(slurp(yLog_));
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
      while (i < calls.size() &&
             std::find(calls[i].argv.begin(), calls[i].argv.end(), "-y") == calls[i].argv.end()) {
        ++i;
      }
      if (i == calls.size()) break;
      std::istringstream f(line);
      std::string b64;
      f >> calls[i].fileMode >> calls[i].dirMode >> b64 >> calls[i].filePath;
      calls[i].fileContent = runProcess({.argv = {"base64", "-d"}, .stdinData = b64}).out;
      ++i;
    }
    return calls;
  }

  // The addresses in one user-group set.
  std::set<std::string> members(const std::string& set) {
    const auto r = runTool({"nft", "-j", "list", "set", "inet", "zyt_user", set});
    EXPECT_FALSE(r.error) << describe(r);
    std::set<std::string> out;
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (doc.is_discarded()) return out;
    for (const auto& item : doc["nftables"]) {
      if (!item.contains("set") || !item["set"].contains("elem")) continue;
      for (const auto& e : item["set"]["elem"]) {
        if (e.is_string()) out.insert(e.get<std::string>());
        else if (e.contains("elem")) out.insert(e["elem"]["val"].get<std::string>());
      }
    }
    return out;
  }

  std::map<std::string, std::set<std::string>> allSets() {
    return {{"users_sales_team", members("users_sales_team")},
            {"users__rzte", members("users__rzte")},
            {"users_ops", members("users_ops")}};
  }

  TempRoot root_;
  Slapd slapd_;
  StandIns stand_;
  std::unique_ptr<ClientNetns> client_;
  std::string yLog_;
  int port_ = 0;
  std::optional<ProgramProcess> agent_;
};

const std::set<std::string> kClient = {"10.77.0.2"};

TEST_F(IdentityAgentProgram, SignInAddsTheConnectionsAddressToEachGroupAndSignOutRemovesIt) {
  const Reply page = curl("/anything");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>ZYT OS — Sign in</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("Invalid username or password."), std::string::npos);
  const Reply get = curl("/login");
  EXPECT_EQ(get.status, 303);
  EXPECT_NE(get.headers.find("Location: /"), std::string::npos);
  EXPECT_EQ(curl("/login/").status, 200);

  const Reply ok = signIn("alice", "alice-pw");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("You're connected."), std::string::npos);
  EXPECT_NE(ok.body.find("Welcome, alice."), std::string::npos);
  EXPECT_NE(agent_->log().find("login ok: user=alice ip=10.77.0.2 groups=[Sales Team Ärzte]\n"),
            std::string::npos)
      << agent_->log();
  EXPECT_EQ(members("users_sales_team"), kClient);
  EXPECT_EQ(members("users__rzte"), kClient);
  EXPECT_TRUE(members("users_ops").empty());

  const auto calls = ldapCalls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string> search = {
      "-x", "-H", slapd_.url(), "-b", kBase, "-LLL", "-D", kReader, "-y", calls[0].filePath,
      "(|(uid=alice)(sAMAccountName=alice))", "dn", "memberOf"};
  EXPECT_EQ(calls[0].argv, search);
  const std::vector<std::string> bind = {
      "-x", "-H", slapd_.url(), "-D", "uid=alice,dc=zyt,dc=test", "-y", calls[1].filePath,
      "-b", "uid=alice,dc=zyt,dc=test", "-s", "base", "-LLL", "(objectClass=*)", "dn"};
  EXPECT_EQ(calls[1].argv, bind);
  EXPECT_EQ(calls[0].fileContent, kReaderPass);
  EXPECT_EQ(calls[1].fileContent, "alice-pw");
  for (const auto& c : calls) {
    EXPECT_EQ(c.fileMode, "600");
    EXPECT_EQ(c.dirMode, "700");
    EXPECT_FALSE(fs::exists(c.filePath)) << c.filePath;
    EXPECT_FALSE(fs::exists(fs::path(c.filePath).parent_path())) << c.filePath;
  }

  const Reply out = signOut();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "Signed out.");
  for (const auto& [set, m] : allSets()) EXPECT_TRUE(m.empty()) << set;
  EXPECT_EQ(signOut().body, "Signed out.");
}

// Only a POST signs out: an image, a link or a navigation from any page (a
// GET, which shows the sign-out button) leaves the user's sets alone, as
// does every other method.
TEST_F(IdentityAgentProgram, OnlyAPostSignsOut) {
  ASSERT_EQ(signIn("alice", "alice-pw").status, 200);
  const Reply get = curl("/logout");
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(members("users_sales_team"), kClient);
  for (const std::string method : {"HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    std::vector<std::string> argv = {"nsenter", "--net=" + client_->path(), "curl", "-sS", "-i",
                                     "--max-time", "15"};
    if (method == "HEAD") {
      argv.push_back("-I");
    } else {
      argv.insert(argv.end(), {"-X", method});
    }
    argv.push_back("http://10.77.0.1:" + std::to_string(port_) + "/logout");
    const RunResult r = runProcess({.argv = argv});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 405 ")) << method << ": " << describe(r);
    EXPECT_NE(r.out.find("\r\nAllow: GET, POST\r\n"), std::string::npos) << method << ": " << r.out;
    EXPECT_EQ(members("users_sales_team"), kClient) << method;
  }
  EXPECT_EQ(signOut().body, "Signed out.");
  EXPECT_TRUE(members("users_sales_team").empty());

  // The page, with a return address in its query, "?" and all, and dated.
  const Reply page = curl("/?return=http://intranet/a?b=c");
  EXPECT_EQ(page.status, 200) << page.headers;
  EXPECT_NE(page.headers.find("\r\nDate: "), std::string::npos) << page.headers;
}

// A form of a page as a browser reads it: method, action and the text of
// its button.
struct PageForm {
  std::string method, action, button;
};

std::vector<PageForm> pageForms(const std::string& page) {
  static const std::regex form(R"(<form\b([^>]*)>([\s\S]*?)</form>)");
  static const std::regex method(R"(method="([^"]*)\")"), action(R"(action="([^"]*)\")"),
      button(R"(<button\b[^>]*>([^<]*)</button>)");
  std::vector<PageForm> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), form); it != std::sregex_iterator();
       ++it) {
    const std::string attrs = (*it)[1], inner = (*it)[2];
    std::smatch m;
    PageForm f;
    if (std::regex_search(attrs, m, method)) f.method = m[1];
    if (std::regex_search(attrs, m, action)) f.action = m[1];
    if (std::regex_search(inner, m, button)) f.button = m[1];
    out.push_back(f);
  }
  return out;
}

// The welcome page's button, pressed as a browser presses it: the form's
// empty body posted to its action from the page's own origin.
TEST_F(IdentityAgentProgram, TheWelcomePagesSignOutButtonSignsOut) {
  const Reply welcome = signIn("alice", "alice-pw");
  ASSERT_EQ(welcome.status, 200) << welcome.body;
  const auto forms = pageForms(welcome.body);
  ASSERT_EQ(forms.size(), 1u) << welcome.body;
  EXPECT_EQ(forms[0].method, "post");
  EXPECT_EQ(forms[0].action, "/logout");
  EXPECT_EQ(forms[0].button, "Sign out");

  // Typed into the address bar, /logout shows the same button and changes
  // nothing.
  const Reply typed = curl("/logout");
  EXPECT_EQ(typed.status, 200);
  const auto again = pageForms(typed.body);
  ASSERT_EQ(again.size(), 1u) << typed.body;
  EXPECT_EQ(again[0].method, forms[0].method);
  EXPECT_EQ(again[0].action, forms[0].action);
  EXPECT_EQ(again[0].button, "Sign out");
  EXPECT_EQ(members("users_sales_team"), kClient);
  EXPECT_EQ(members("users__rzte"), kClient);

  const std::string origin = "http://10.77.0.1:" + std::to_string(port_);
  const RunResult r = runProcess(
      {.argv = {"nsenter", "--net=" + client_->path(), "curl", "-sS", "--max-time", "15", "-o",
                "/dev/null", "-w", "%{http_code}", "-X", "POST", "-d", "", "-H", "Origin: " + origin,
                "-H", "Sec-Fetch-Site: same-origin", "-H", "Referer: " + origin + "/login",
                origin + forms[0].action}});
  EXPECT_EQ(r.out, "200") << describe(r);
  for (const auto& [set, m] : allSets()) EXPECT_TRUE(m.empty()) << set;
}

// nft as the agent finds it: every call passed to the real one, except one
// element change for the client, which is refused or hangs.
std::string nftBreaking(const std::string& verb, const std::string& set, bool hang) {
  return "if [ \"$*\" = " + shellQuote(verb + " element inet zyt_user " + set + " { 10.77.0.2 }") +
         " ]; then\n" +
         (hang ? "  exec sleep 30\n"
               : "  echo 'Error: Could not process rule: No buffer space available' >&2\n"
                 "  exit 1\n") +
         "fi\nexec /usr/sbin/nft \"$@\"\n";
}

// A sign-in says connected only when every set of the user's groups holds
// the address, and a sign-out says signed out only when none does; a set
// that refuses or outlasts the reply's time is named in the log, and a
// refused sign-in leaves the client in no set. Hanging cases run with the
// request limit shortened.
TEST_F(IdentityAgentProgram, SetChangesThatFailAreReportedAndTheSetsShowTheTruth) {
  const std::string refused = "exit status 1: Error: Could not process rule: No buffer space available";
  for (const bool hang : {false, true}) {
    if (hang) {
      agent_.emplace(kIdentityAgent, std::map<std::string, std::string>{{"ZYT_REQUEST_TIMEOUT_MS", "2500"}});
      port_ = agent_->port();
      ASSERT_TRUE(agent_->start()) << agent_->log();
    }
    const std::string why = hang ? "signal: killed" : refused;
    // Every set alice's groups have; a hang, which takes the reply's time,
    // on the last one, after an addition to undo.
    for (const std::string set : {"users_sales_team", "users__rzte"}) {
      if (hang && set != "users__rzte") continue;
      stand_.addScript("nft", nftBreaking("add", set, hang));
      const auto start = std::chrono::steady_clock::now();
      const Reply in = signIn("alice", "alice-pw");
      EXPECT_LT(std::chrono::steady_clock::now() - start, hang ? 2500ms : 10s) << set;
      EXPECT_EQ(in.status, 503) << set;
      EXPECT_NE(in.body.find("You could not be connected; please try again"), std::string::npos);
      EXPECT_NE(in.body.find("<title>ZYT OS — Sign in</title>"), std::string::npos);
      EXPECT_EQ(in.body.find("You're connected."), std::string::npos);
      EXPECT_NE(agent_->log().find("login failed: user=alice ip=10.77.0.2 set=" + set + ": " + why +
                                   "\n"),
                std::string::npos)
          << agent_->log();
      for (const auto& [s, m] : allSets()) EXPECT_TRUE(m.empty()) << set << ": " << s;
    }
    EXPECT_EQ(agent_->log().find("login ok"), std::string::npos) << agent_->log();

    // Every set of the table: the one alice is not in fails harmlessly. A
    // hang leaves the sets after it no time: whatever set still holds the
    // address is named.
    for (const std::string set : {"users_sales_team", "users__rzte", "users_ops"}) {
      if (hang && set != "users__rzte") continue;
      stand_.addScript("nft", "exec /usr/sbin/nft \"$@\"\n");
      ASSERT_EQ(signIn("alice", "alice-pw").status, 200);
      stand_.addScript("nft", nftBreaking("delete", set, hang));
      const size_t logged = agent_->log().size();
      const auto start = std::chrono::steady_clock::now();
      const Reply out = signOut();
      EXPECT_LT(std::chrono::steady_clock::now() - start, hang ? 2500ms : 10s) << set;
      const std::string log = agent_->log().substr(logged);
      if (set == "users_ops" && !hang) {
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.body, "Signed out.");
        EXPECT_EQ(log, "");
      } else {
        EXPECT_EQ(out.status, 500) << set;
        EXPECT_EQ(out.body, "You could not be signed out; please try again");
        EXPECT_NE(log.find("logout failed: ip=10.77.0.2 set=" + set + ": " + why), std::string::npos)
            << log;
      }
      for (const auto& [s, m] : allSets()) {
        if (!hang) {
          EXPECT_EQ(m, s == set && s != "users_ops" ? kClient : std::set<std::string>{}) << set;
        }
        if (!m.empty()) {
          EXPECT_NE(log.find("set=" + s + ": "), std::string::npos) << set << ": " << s;
        }
      }
      stand_.addScript("nft", "exec /usr/sbin/nft \"$@\"\n");
      EXPECT_EQ(signOut().body, "Signed out.");
    }
  }
}

// A group that no rule names has no set: the sign-in skips it and still
// connects, as it does when the table is not loaded at all.
TEST_F(IdentityAgentProgram, AGroupWithoutASetStillSignsIn) {
  ASSERT_FALSE(runTool({"nft", "delete", "set", "inet", "zyt_user", "users__rzte"}).error);
  const Reply in = signIn("alice", "alice-pw");
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_NE(in.body.find("You're connected."), std::string::npos);
  EXPECT_EQ(members("users_sales_team"), kClient);
  EXPECT_EQ(agent_->log().find("login failed"), std::string::npos) << agent_->log();
  EXPECT_EQ(signOut().body, "Signed out.");
  EXPECT_TRUE(members("users_sales_team").empty());

  ASSERT_FALSE(runTool({"nft", "delete", "table", "inet", "zyt_user"}).error);
  EXPECT_EQ(signIn("alice", "alice-pw").status, 200);
  EXPECT_EQ(signOut().body, "Signed out.");
  EXPECT_EQ(agent_->log().find("failed"), std::string::npos) << agent_->log();
}

// Scripts may post the form as multipart/form-data.
TEST_F(IdentityAgentProgram, AMultipartFormSignsInToo) {
  const RunResult r = runProcess(
      {.argv = {"nsenter", "--net=" + client_->path(), "curl", "-sS", "--max-time", "15", "-F",
                "username=alice", "-F", "password=alice-pw",
                "http://10.77.0.1:" + std::to_string(port_) + "/login"}});
  EXPECT_NE(r.out.find("Welcome, alice."), std::string::npos) << describe(r);
  EXPECT_EQ(members("users_sales_team"), kClient);
}

TEST_F(IdentityAgentProgram, FindsUsersBySAMAccountNameAndThroughLongDNs) {
  // An anonymous search, and a plain attribute named as the group attribute.
  writeConfig({{"ldap_bind_user", ""}, {"group_attr", "memberof"}});
  EXPECT_EQ(signIn("BOB", "bob-pw").status, 200);
  EXPECT_EQ(signIn(std::string("someone-with-a-rather-long-name"), "long-pw").status, 200);
  EXPECT_EQ(members("users_ops"), kClient);
  const Reply plain = signIn("nogroups", "plain-pw");
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(agent_->log().find("login ok: user=nogroups ip=10.77.0.2 groups=[]"), std::string::npos);

  const auto calls = ldapCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(std::find(calls[0].argv.begin(), calls[0].argv.end(), "-D"), calls[0].argv.end());
  EXPECT_EQ(calls[3].argv[4], kLongDN);
  EXPECT_EQ(calls[3].fileContent, "long-pw");
}

TEST_F(IdentityAgentProgram, WelcomePageEscapesTheTypedNameAndIPv6PeersJoinNoSet) {
  const Reply r = curl("/login", {"username=<script>\"&", "password=xss-pw"}, true);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Welcome, &lt;script&gt;&#34;&amp;."), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(agent_->log().find("ip=::1 groups=[]"), std::string::npos) << agent_->log();
  EXPECT_EQ(signIn("alice", "alice-pw").status, 200);
  EXPECT_EQ(signOut(true).body, "Signed out.");
  EXPECT_EQ(members("users_sales_team"), kClient);
}

TEST_F(IdentityAgentProgram, RefusedSignInsChangeNoSet) {
  struct Case {
    std::string user, pass;
    size_t ldapCalls;  // what reached the directory
  };
  const std::vector<Case> cases = {
      {"alice", "wrong", 2},
      {"alice", "", 0},
      {"nobody", "x", 1},
      {"a*)(uid=*", "alice-pw", 1},
      {kAdmin, kAdminPass, 1},
      {std::string("alice\nx"), "alice-pw", 0},
      {"al\x01ice", "alice-pw", 0},
      {"al\xffice", "alice-pw", 0},
      {std::string(257, 'a'), "alice-pw", 0},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    const Reply r = signIn(c.user, c.pass);
    EXPECT_EQ(r.status, 401) << c.user;
    EXPECT_NE(r.body.find("Invalid username or password."), std::string::npos) << c.user;
    const size_t now = ldapCalls().size();
    EXPECT_EQ(now - before, c.ldapCalls) << c.user;
    before = now;
  }
  // The NUL cannot go through --data-urlencode.
  const RunResult nul = runProcess(
      {.argv = {"nsenter", "--net=" + client_->path(), "curl", "-s", "-o", "/dev/null", "-w",
                "%{http_code}", "--data-binary", "username=al%00ice&password=alice-pw",
                "http://10.77.0.1:" + std::to_string(port_) + "/login"}});
  EXPECT_EQ(nul.out, "401");
  const auto calls = ldapCalls();
  ASSERT_EQ(calls.size(), before);
  EXPECT_EQ(calls[3].argv.end()[-3], "(|(uid=a\\2a\\29\\28uid=\\2a)(sAMAccountName=a\\2a\\29\\28uid=\\2a))");
  for (const auto& [set, m] : allSets()) EXPECT_TRUE(m.empty()) << set;
}

// A page elsewhere on the LAN cannot sign its visitors in or out: the write
// is refused before the directory is asked or a set is touched.
TEST_F(IdentityAgentProgram, CrossOriginWritesAreRefused) {
  const std::string self = "Origin: http://10.77.0.1:" + std::to_string(port_);
  const std::vector<std::vector<std::string>> crossOrigin = {
      {"Sec-Fetch-Site: cross-site"},
      {"Sec-Fetch-Site: same-site", self},
      {"Origin: http://10.77.0.1:8080"},
      {"Origin: http://portal.example"},
      {"Origin: null"},
  };
  for (const auto& headers : crossOrigin) {
    const Reply r = curl("/login", {"username=alice", "password=alice-pw"}, false, headers);
    EXPECT_EQ(r.status, 403) << headers.front();
    EXPECT_EQ(r.body, "cross-origin request refused\n");
  }
  EXPECT_TRUE(ldapCalls().empty());
  for (const auto& [set, m] : allSets()) EXPECT_TRUE(m.empty()) << set;

  for (const auto& headers : std::vector<std::vector<std::string>>{
           {}, {"Sec-Fetch-Site: same-origin"}, {self}}) {
    EXPECT_EQ(curl("/login", {"username=alice", "password=alice-pw"}, false, headers).status, 200);
  }
  EXPECT_EQ(members("users_sales_team"), kClient);
  const Reply out = signOut(false, {"Sec-Fetch-Site: same-site"});
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(members("users_sales_team"), kClient);
  EXPECT_EQ(signOut(false, {self}).body, "Signed out.");
  EXPECT_TRUE(members("users_sales_team").empty());
}

// Ten failures from one address within the window, and the eleventh attempt
// is refused unheard, the right password too; forwarding headers do not
// give a guesser a fresh address, while another client still signs in.
TEST_F(IdentityAgentProgram, GuessingIsLimitedPerPeerAddress) {
  for (int i = 0; i < 10; ++i) {
    const Reply r = curl("/login", {"username=alice", "password=guess" + std::to_string(i)}, false,
                         {"X-Real-IP: 192.0.2." + std::to_string(i)});
    EXPECT_EQ(r.status, 401) << i;
  }
  const size_t calls = ldapCalls().size();
  const Reply refused = signIn("alice", "alice-pw");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many failed sign-ins, try again later\n");
  const auto retry = refused.headers.find("Retry-After: ");
  ASSERT_NE(retry, std::string::npos) << refused.headers;
  const int seconds = std::stoi(refused.headers.substr(retry + 13));
  EXPECT_GT(seconds, 240);
  EXPECT_LE(seconds, 300);
  EXPECT_EQ(ldapCalls().size(), calls);
  EXPECT_TRUE(members("users_sales_team").empty());

  EXPECT_EQ(curl("/login", {"username=alice", "password=alice-pw"}, true).status, 200);  // ::1
}

// A LAN host owns its /64: guesses from ten of its addresses use up one
// budget, and another /64 still signs in.
TEST_F(IdentityAgentProgram, GuessingIsLimitedPerIPv6Prefix) {
  auto addr = [](const std::string& prefix, int host) { return prefix + std::to_string(host); };
  for (const std::string prefix : {"2001:db8:7:1::", "2001:db8:7:2::"}) {
    for (int host = 1; host <= 11; ++host) {
      auto r = runTool({"ip", "-6", "addr", "add", addr(prefix, host) + "/64", "dev", "lo", "nodad"});
      ASSERT_FALSE(r.error) << describe(r);
    }
  }
  auto from = [&](const std::string& source, const std::string& password) {
    const RunResult r = runProcess(
        {.argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "15",
                  "--interface", source, "--data-urlencode", "username=alice",
                  "--data-urlencode", "password=" + password,
                  "http://[::1]:" + std::to_string(port_) + "/login"}});
    return r.out;
  };
  for (int host = 1; host <= 10; ++host) {
    EXPECT_EQ(from(addr("2001:db8:7:1::", host), "guess"), "401") << host;
  }
  EXPECT_EQ(from(addr("2001:db8:7:1::", 11), "alice-pw"), "429");
  EXPECT_EQ(from(addr("2001:db8:7:2::", 1), "alice-pw"), "200");
}

// A page re-pointed at the agent under its own name can neither sign its
// visitor in nor out; the agent's own names and address literals can.
TEST_F(IdentityAgentProgram, SignInAndOutRefuseAnotherHostName) {
  root_.write("/etc/hostname", "gw1\n");
  for (const std::string host : {"evil.example", "gw1.evil.example:8089"}) {
    const std::vector<std::string> rebound = {"Host: " + host, "Origin: http://" + host};
    const Reply in = curl("/login", {"username=alice", "password=alice-pw"}, false, rebound);
    EXPECT_EQ(in.status, 403) << host;
    EXPECT_EQ(in.body, "request for another host refused\n");
    EXPECT_TRUE(members("users_sales_team").empty()) << host;
  }
  EXPECT_TRUE(ldapCalls().empty());
  for (const std::string host : {"gw1", "GW1:8089", "10.77.0.1"}) {
    EXPECT_EQ(curl("/login", {"username=alice", "password=alice-pw"}, false, {"Host: " + host}).status,
              200)
        << host;
    EXPECT_EQ(members("users_sales_team"), kClient);
    EXPECT_EQ(signOut(false, {"Host: evil.example"}).status, 403);
    EXPECT_EQ(members("users_sales_team"), kClient) << "a rebound sign-out leaves it";
    EXPECT_EQ(signOut(false, {"Host: " + host}).body, "Signed out.");
    EXPECT_TRUE(members("users_sales_team").empty());
  }
  EXPECT_EQ(curl("/", {}, false, {"Host: evil.example"}).status, 200) << "the page itself is a read";
}

TEST_F(IdentityAgentProgram, TwoEntriesForOneNameAreRefused) {
  EXPECT_EQ(signIn("dup", "dup-pw").status, 401);
  EXPECT_EQ(signIn("dup", "other-pw").status, 401);
  EXPECT_NE(agent_->log().find("login refused: user=\"dup\": 2 entries"), std::string::npos)
      << agent_->log();
  EXPECT_EQ(ldapCalls().size(), 2u);
  for (const auto& [set, m] : allSets()) EXPECT_TRUE(m.empty()) << set;
}

TEST_F(IdentityAgentProgram, SettingsAreReadAtEverySignIn) {
  writeConfig({{"enabled", false}});
  const Reply off = signIn("alice", "alice-pw");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body, "identity disabled\n");
  root_.write("/etc/zyt/config.json", "{not json");
  EXPECT_EQ(signIn("alice", "alice-pw").status, 503);

  writeConfig({{"group_attr", "-Z"}});
  EXPECT_EQ(signIn("alice", "alice-pw").status, 401);
  EXPECT_NE(agent_->log().find("login refused: group_attr \"-Z\" is not an attribute name"),
            std::string::npos);
  EXPECT_TRUE(ldapCalls().empty());

  // A mistyped key is skipped alone; the rest still signs in.
  writeConfig({{"ldap_bind_pass", 7}, {"ldap_bind_user", nullptr}});
  EXPECT_EQ(signIn("alice", "alice-pw").status, 200);

  writeConfig({{"ldap_bind_pass", "wrong"}});
  EXPECT_EQ(signIn("alice", "alice-pw").status, 401);
  EXPECT_NE(agent_->log().find("ldapsearch (search): exit status 49"), std::string::npos)
      << agent_->log();

  const Reply big = curl("/login", {"username=alice", "password=" + std::string(70 * 1024, 'p')});
  EXPECT_EQ(big.status, 413);
}

TEST_F(IdentityAgentProgram, NoPasswordFileMeansNoDirectoryCall) {
  ProgramProcess noTemp(kIdentityAgent, {{"TMPDIR", "/nonexistent-zyt-dir"}});
  const int port = noTemp.port();
  ASSERT_TRUE(noTemp.start()) << noTemp.log();
  const RunResult r = runProcess({.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                           "-d", "username=alice&password=alice-pw",
                                           "http://127.0.0.1:" + std::to_string(port) + "/login"}});
  EXPECT_EQ(r.out, "401");
  EXPECT_TRUE(ldapCalls().empty());
  EXPECT_NE(noTemp.log().find("password file: "), std::string::npos) << noTemp.log();
}

TEST_F(IdentityAgentProgram, AHungDirectoryIsGivenUpInTimeForTheReply) {
  stand_.addScript("ldapsearch", "exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(signIn("alice", "alice-pw").status, 401);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_NE(agent_->log().find("ldapsearch (search): signal: killed"), std::string::npos)
      << agent_->log();
}

TEST_F(IdentityAgentProgram, ATakenPortEndsTheProgramWithStatusOne) {
  ProgramProcess second(kIdentityAgent, {}, port_);
  second.start();  // the first one answers on the port
  EXPECT_EQ(second.waitExit(kPatience), 1);
  const std::string log = second.log();
  EXPECT_NE(log.find("zyt-identity-agent listening on :" + std::to_string(port_)), std::string::npos);
  EXPECT_NE(log.find("listen tcp :" + std::to_string(port_) + ": bind: address already in use"),
            std::string::npos)
      << log;
}

// A request framed two ways, or with line ends read two ways, is refused
// alone: the sign-out hidden behind it never runs.
TEST(IdentityAgentConnections, AHiddenSecondRequestNeverRuns) {
  std::string why;
  if (!enterPrivateNetns(&why)) GTEST_SKIP() << why;
  ProgramProcess agent(kIdentityAgent);
  ASSERT_TRUE(agent.start()) << agent.log();
  const std::string hidden = "POST /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  const std::string head = "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string both = "Content-Length: " + std::to_string(5 + hidden.size()) + "\r\n";
  for (const std::string& request : {
           head + both + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
           head + "Transfer-Encoding: chunked\r\n" + both + "\r\n0\r\n\r\n" + hidden,
           head + "Content-Length: " + std::to_string(hidden.size()) + "\n\n" + hidden,
       }) {
    const int fd = dialLoopback(agent.port());
    sendText(fd, request);
    const Received r = receive(fd);
    ::close(fd);
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << r.bytes;
    EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos) << request << r.bytes;
    EXPECT_TRUE(r.closed) << request;
  }
}

// Hundreds of clients that idle between requests or trickle a sign-in hold
// no one else up: a fresh client is answered within a second, and the
// trickling ones are answered 408 at the whole-request limit (shortened here).
// One host holds no more than its own share of connections.
TEST(IdentityAgentConnections, IdleAndSlowClientsDoNotStarveAFreshOne) {
  std::string why;
  if (!enterPrivateNetns(&why)) GTEST_SKIP() << why;
  ProgramProcess agent(kIdentityAgent, {{"ZYT_REQUEST_TIMEOUT_MS", "3000"}});
  const int port = agent.port();
  ASSERT_TRUE(agent.start()) << agent.log();
  std::vector<int> idle, slow;
  // Each client a host of its own.
  auto host = [](int i) { return fmt::format("127.0.{}.{}", 1 + i / 200, 1 + i % 200); };
  for (int i = 0; i < 300; ++i) {
    idle.push_back(dialLoopback(port, host(2 * i).c_str()));
    sendText(idle.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    slow.push_back(dialLoopback(port, host(2 * i + 1).c_str()));
    sendText(slow.back(),
             "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 1000\r\n\r\nusername=");
  }
  for (int fd : idle) ASSERT_NE(awaitReply(fd, "</html>").find("</html>"), std::string::npos);
  for (int step = 0; step < 3; ++step) {
    std::this_thread::sleep_for(300ms);
    for (int fd : slow) sendText(fd, "a");
  }
  const auto asked = std::chrono::steady_clock::now();
  const int fresh = dialLoopback(port);
  sendText(fresh, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const Received page = receive(fresh, 1000ms);
  ::close(fresh);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_TRUE(page.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << page.bytes;
  EXPECT_NE(page.bytes.find("<title>ZYT OS — Sign in</title>"), std::string::npos);

  size_t timedOut = 0;
  for (int fd : slow) {
    const Received r = receive(fd, 5000ms);
    if (r.closed && r.bytes.starts_with("HTTP/1.1 408 Request Timeout\r\n")) ++timedOut;
    ::close(fd);
  }
  EXPECT_EQ(timedOut, slow.size());
  // The idle ones are still open and served.
  sendText(idle.front(), "GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(receive(idle.front()).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  for (int fd : idle) ::close(fd);

  std::vector<int> one;
  for (size_t i = 0; i < core::kConnectionsPerAddress + 6; ++i) {
    one.push_back(dialLoopback(port, "127.0.9.9"));
    sendText(one.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(awaitReply(one.back(), "</html>").find("</html>"), std::string::npos);
  }
  size_t closed = 0;
  for (int fd : one) {
    closed += receive(fd, 50ms).closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 6u);
}

}  // namespace
}  // namespace zyt::test
