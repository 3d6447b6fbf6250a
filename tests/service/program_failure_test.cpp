// Every program of the tool table made to fail in turn, under the service's
// own actions: an action whose program failed never answers as though it
// had not, and leaves no file half-written. The rows come from the table and
// the actions from the route table: a first pass with every program working
// finds which actions run which program, then each row's program fails
// under the actions that ran it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "main/routes.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "service/service_fixture.h"
#include "support/json_text.h"
#include "support/program_process.h"
#include "support/wait.h"

namespace zyt::test {
namespace {

namespace fs = std::filesystem;

// The rows no action of the routes runs, and why. Any other row an action
// does not run fails the test: a new program joins an action or this list.
const std::map<std::string, std::string> kNotRunByAnAction = {
    {"c-icap", "only looked up on PATH"},
    {"clamd", "only looked up on PATH"},
    {"clamdscan", "only looked up on PATH"},
    {"tc", "only looked up on PATH"},
    {"logger", "run by the rollback timers' own shell commands, not by the service"},
    {"ionice", "a wrapper: its failure is the wrapped program's (suricata-update)"},
    {"nice", "a wrapper: its failure is the wrapped program's (suricata-update)"},
    {"setsid", "the package upgrade's second way, tried only when systemd-run fails"},
    {"unshare", "the diff lists through it only after a commit since the last load; its "
                "failure is the diff's error (LiveDiffTest)"},
    {"suricata-update", "the ruleset update runs in a task; its state page is judged elsewhere"},
    {"bash", "release migrations run only from a signed release"},
    {"minisign", "release checks run only on a downloaded release"},
    {"cp", "release copies run only on a verified release"},
    {"uname", "release preflight runs only on a verified release"},
    {"tar", "restores and backups take an uploaded archive"},
    {"/usr/lib/squid/security_file_certgen", "not installed on the test machine"},
    {"apt-cache", "asked only for the packages of a cached release manifest"},
    {"hostnamectl", "the setup apply runs after its reply; its log is judged by its own tests"},
    {"timedatectl", "the setup apply runs after its reply; its log is judged by its own tests"},
    {"unbound-checkconf", "checks resolver files only when a layer writes one"},
    {"wg-quick", "the tunnel starts and stops only with keys and peers configured"},
    {"openvpn", "the server starts only with its authority and keys made"},
    {"ping", "gateway probes run only for configured gateways"},
    {"ss", "the OpenVPN port check runs only on an enabled server"},
    {"cat", "the flows page reads the kernel's table this way only without conntrack"},
    {"ps", "asked only about a running engine's process"},
};

// Rows whose non-zero exit is an answer, not a failure.
const std::map<std::string, std::string> kExitIsAnAnswer = {
    {"pgrep", "exit status 1: no process matched"},
    {"grep", "exit status 1: no line matched"},
};

// Actions whose reply rightly says nothing of the row's failure, and why.
const std::map<std::pair<std::string, std::string>, std::string> kNothingToSay = {
    {{"ip", "PUT /api/interfaces"}, "the reply lists the interfaces as their page does"},
    {{"unbound-control", "PUT /api/vpn/openvpn"}, "the unit's reload makes good a control channel that is down"},
};

// Scratch files of programs that run beside the service, not of the service.
const std::set<std::string> kWrittenOutsideTheService = {
    "/var/lib/zyt/update-status.json.tmp",  // the detached upgrade script's own
};

// Routes an empty body cannot reach a program through get one that can.
const std::map<std::string, std::string> kBodies = {
    {"PUT /api/firewall/ips/engine", R"({"enabled":true,"mode":"ids"})"},
    {"PUT /api/vpn/wireguard", R"({"enabled":false})"},
    {"POST /api/vpn/wireguard/keypair", "{}"},
    {"PUT /api/dhcp/pool",
     R"({"pool_from":"192.168.50.10","pool_to":"192.168.50.20","gateway":"192.168.50.1","dns":"","lease_ttl":3600})"},
    {"POST /api/firewall/static-routes",
     R"({"destination":"10.99.0.0/24","gateway":"127.0.0.2","enabled":true})"},
};

struct Action {
  std::string method, path, body;
  std::string text() const { return method + " " + path; }
};

// A reply that owns up: a failure status, or a body that names a failure
// ("ok": false, an error, a warning: the names the replies use for them).
bool ownsUp(int status, const json::Value& body) {
  if (status >= 400) return true;
  bool found = false;
  const std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
    if (found) return;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        const json::Value& x = it.value();
        if (k == "ok" && x.is_boolean() && !x.get<bool>()) found = true;
        if ((k == "error" || k.ends_with("_error")) && x.is_string() && !x.get<std::string>().empty()) {
          found = true;
        }
        const bool warning = k == "warning" || k == "warnings" || k.ends_with("_warn") ||
                             k.ends_with("_warning") || k.ends_with("_warnings");
        if (warning && ((x.is_array() && !x.empty()) || (x.is_string() && !x.get<std::string>().empty()))) {
          found = true;
        }
        walk(x);
      }
    } else if (v.is_array()) {
      for (const json::Value& x : v) walk(x);
    }
  };
  walk(body);
  return found;
}

class ProgramFailureTest : public SystemTest {
 protected:
  ProgramFailureTest() : SystemTest("{}", "90", "zyt-program-failure") {}

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    wrappers_ = state_ + "/wrappers";
    record_ = state_ + "/runs.log";
    ASSERT_FALSE(mkdirAll(wrappers_, 0755));
    root_.write("/etc/kea/kea-dhcp4.conf",
                R"({"Dhcp4":{"subnet4":[{"id":1,"subnet":"192.168.50.0/24","pools":[]}]}})");
    // Every program on PATH runs through a wrapper that notes the call and
    // hands it to the program the service would have found.
    const std::string path = env_["PATH"];
    for (const tools::Program& p : tools::kPrograms) {
      const std::string name(p.name);
      if (p.demo == tools::Demo::kImage) {
        root_.write(name, "#!/bin/sh\n" + noteCall(name, false) + "exit 0\n", 0755);
        continue;
      }
      if (name.starts_with("/")) continue;
      std::string target;
      for (const auto& dir : text::split(path, ":")) {
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) {
          target = dir + "/" + name;
          break;
        }
      }
      targets_[name] = target;
      writeWrapper(name, false);
    }
    env_["PATH"] = wrappers_ + ":" + path;
  }

  // Only the service's own calls are noted (and made to fail): the
  // stand-ins run programs of their own.
  std::string noteCall(const std::string& name, bool fail) const {
    std::string s = "read -r caller </proc/$PPID/comm\nif [ \"$caller\" = zyt-api ]; then\n  echo " +
                    shellQuote(name) + " \"$*\" >>" + shellQuote(record_) + "\n";
    if (fail) s += "  echo " + shellQuote("zyt-test: " + name + " failed") + " >&2\n  exit 1\n";
    return s + "fi\n";
  }

  void writeWrapper(const std::string& name, bool fail) {
    std::string body = "#!/bin/sh\n" + noteCall(name, fail);
    const std::string& target = targets_[name];
    body += target.empty() ? "exit 127\n" : "exec " + shellQuote(target) + " \"$@\"\n";
    ASSERT_FALSE(writeFile(wrappers_ + "/" + name, body, 0755));
  }

  void failProgram(const tools::Program& p, bool fail) {
    const std::string name(p.name);
    if (p.demo == tools::Demo::kImage) {
      root_.write(name, "#!/bin/sh\n" + noteCall(name, fail) + "exit 0\n", 0755);
    } else {
      writeWrapper(name, fail);
    }
  }

  // The programs (first words of the record) run while the action ran.
  std::set<std::string> drive(HttpClient& c, const HttpHeaders& auth, const Action& a, int& status,
                              json::Value& reply) {
    std::string before;
    (void)readFile(record_, before);
    std::optional<HttpReply> r;
    if (a.method == "GET") r = c.get(a.path, auth);
    else if (a.method == "DELETE") r = c.del(a.path, auth);
    else if (a.method == "PUT") r = c.put(a.path, auth, a.body, "application/json");
    else r = c.post(a.path, auth, a.body, "application/json");
    status = r ? r->status : 0;
    reply = json::Value();
    if (r && json::parseWhole(r->body, reply)) reply = json::Value();  // not every page is JSON
    std::string after;
    (void)readFile(record_, after);
    std::set<std::string> ran;
    for (const auto& line : text::split(after.substr(std::min(before.size(), after.size())), "\n")) {
      if (!line.empty()) ran.insert(line.substr(0, line.find(' ')));
    }
    return ran;
  }

  // Files a replace-by-rename left behind beside their place.
  std::set<std::string> halfWritten() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_.dir(), ec); it != fs::end(it); it.increment(ec)) {
      const std::string p = it->path().string();
      const std::string rel = p.substr(root_.dir().size());
      if (p.ends_with(".tmp") && !kWrittenOutsideTheService.contains(rel)) out.insert(rel);
    }
    return out;
  }

  std::string wrappers_, record_;
  std::map<std::string, std::string> targets_;
};

TEST_F(ProgramFailureTest, NoActionAnswersSuccessForAProgramThatFailed) {
  std::vector<Action> actions;
  for (const core::Route& route : apiRoutes()) {
    const std::string method = route.method == core::kAnyMethod ? "GET" : route.method;
    if (route.pattern.find('<') != std::string::npos || route.pattern == "/api/logout" ||
        route.pattern == "/api/login" || route.pattern == "/api/system/power") {
      continue;
    }
    std::string path = route.pattern;
    if (path == "/api/services/") path += "unbound/restart";
    const auto body = kBodies.find(method + " " + route.pattern);
    actions.push_back({method, path, body == kBodies.end() ? "{}" : body->second});
  }
  ASSERT_GT(actions.size(), 40u);

  const std::string config = root_.read("/etc/zyt/config.json");
  std::map<std::string, std::vector<Action>> runs;  // program -> the actions that ran it
  std::set<std::string> read;                        // programs the pages ran
  {
    ApiProcess api(env_);
    ASSERT_TRUE(api.start()) << api.log();
    HttpClient c("127.0.0.1", api.port());
    c.setReadTimeout(std::chrono::seconds(60));
    const HttpHeaders auth = {{"Cookie", signIn(api.port())}};
    for (const Action& a : actions) {
      int status = 0;
      json::Value reply;
      for (const std::string& program : drive(c, auth, a, status, reply)) {
        if (a.method != "GET") runs[program].push_back(a);
      }
    }
    // The pages' readers, and the samplers behind them.
    std::string all;
    ASSERT_FALSE(readFile(record_, all));
    for (const auto& line : text::split(all, "\n")) {
      const std::string program = line.substr(0, line.find(' '));
      if (!program.empty() && !runs.contains(program)) read.insert(program);
    }
  }

  // An action may skip a step while an earlier action's task runs a tool
  // (the package repair while apt runs): a row no action ran beside the
  // others gets each action alone before it counts as unrun.
  for (const tools::Program& p : tools::kPrograms) {
    const std::string name(p.name);
    if (runs.contains(name) || kNotRunByAnAction.contains(name) || read.contains(name)) continue;
    for (const Action& a : actions) {
      if (a.method == "GET") continue;
      ApiProcess api(env_);
      ASSERT_TRUE(api.start()) << api.log();
      HttpClient c("127.0.0.1", api.port());
      c.setReadTimeout(std::chrono::seconds(60));
      int status = 0;
      json::Value reply;
      if (drive(c, {{"Cookie", signIn(api.port())}}, a, status, reply).contains(name)) {
        runs[name].push_back(a);
        break;
      }
    }
  }

  std::string lies, unrun, half;
  for (const tools::Program& p : tools::kPrograms) {
    const std::string name(p.name);
    const auto ran = runs.find(name);
    // A page that reads falls back as its Part says (its tests hold it to
    // that); only actions answer for what they did.
    if (ran == runs.end()) {
      if (!kNotRunByAnAction.contains(name) && !read.contains(name)) unrun += "  " + name + "\n";
      continue;
    }
    if (kExitIsAnAnswer.contains(name)) continue;
    SCOPED_TRACE(name);
    root_.write("/etc/zyt/config.json", config);
    failProgram(p, true);
    // A service stopped in the middle of a task's write leaves its scratch
    // file (the start-up sweep's to take); only this row's count.
    const std::set<std::string> leftBefore = halfWritten();
    // A task the actions started may still be writing; the service is
    // stopped only once it is done, as a stop cuts a write short.
    // A task yet to start writes nothing yet: it is done once the programs
    // the service runs have been quiet for a moment as well.
    const auto settle = [&] {
      std::string seen;
      (void)readFile(record_, seen);
      auto quietSince = std::chrono::steady_clock::now();
      (void)waitUntil(
          [&] {
            std::string now;
            (void)readFile(record_, now);
            if (now.size() != seen.size()) {
              seen = std::move(now);
              quietSince = std::chrono::steady_clock::now();
              return false;
            }
            return halfWritten() == leftBefore &&
                   std::chrono::steady_clock::now() - quietSince >= std::chrono::milliseconds(200);
          },
          std::chrono::seconds(5));
    };
    // The action driven in a service of its own: whether it ran the row's
    // program, and its reply.
    const auto driveAlone = [&](const Action& a, int& status, json::Value& reply) {
      ApiProcess api(env_);
      EXPECT_TRUE(api.start()) << api.log();
      HttpClient c("127.0.0.1", api.port());
      c.setReadTimeout(std::chrono::seconds(60));
      const HttpHeaders auth = {{"Cookie", signIn(api.port())}};
      const bool drove = drive(c, auth, a, status, reply).contains(name);
      settle();
      return drove;
    };
    std::vector<Action> suspects;
    {
      ApiProcess api(env_);
      ASSERT_TRUE(api.start()) << api.log();
      HttpClient c("127.0.0.1", api.port());
      c.setReadTimeout(std::chrono::seconds(60));
      const HttpHeaders auth = {{"Cookie", signIn(api.port())}};
      // A few actions a row: one is enough to show the rule, the others'
      // handlers have tests of their own.
      for (size_t i = 0; i < ran->second.size() && i < 3; ++i) {
        const Action& a = ran->second[i];
        int status = 0;
        json::Value reply;
        const std::set<std::string> programs = drive(c, auth, a, status, reply);
        if (!programs.contains(ran->first)) continue;  // a task of an earlier action ran it
        if (kNothingToSay.contains({name, a.text()})) continue;
        ASSERT_NE(status, 0) << a.text() << " gave no reply:\n" << api.log();
        if (!ownsUp(status, reply)) suspects.push_back(a);
      }
      settle();
    }
    // A task of an earlier action may have run it while this one ran: the
    // action alone tells.
    for (const Action& a : suspects) {
      int status = 0;
      json::Value reply;
      if (driveAlone(a, status, reply) && !ownsUp(status, reply)) {
        lies += "  " + name + " failing: " + a.text() + " answered " + std::to_string(status) + " " +
                reply.dump() + "\n";
      }
    }
    // A scratch file that stays is one left behind.
    for (const std::string& f : halfWritten()) {
      if (!leftBefore.contains(f)) {
        half += "  " + name + " failing: " + f + "\n";
      }
    }
    failProgram(p, false);
  }
  EXPECT_EQ(lies, "") << "an action answered success while its program failed";
  EXPECT_EQ(unrun, "") << "no action runs these rows: drive one, or say why in kNotRunByAnAction";
  EXPECT_EQ(half, "") << "files left beside their place";
}

}  // namespace
}  // namespace zyt::test
