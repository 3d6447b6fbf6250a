// A backup is worth what its restore gives back: for each state an appliance
// can be in, the running service's backup restores on a fresh appliance of
// the same image, every file byte for byte and the pages the same.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "appliance/resolver_restore.h"
#include "appliance/restore.h"
#include "appliance/restore_members.h"
#include "main/startup_steps.h"
#include "model/restore_registry.h"
#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "service/service_fixture.h"
#include "support/json_text.h"
#include "support/program_process.h"

namespace zyt {
namespace {

using test::run;

// The distribution's own boot ruleset, as an image may ship it.
constexpr const char* kDistributionNft =
    "#!/usr/sbin/nft -f\n\nflush ruleset\n\ntable inet filter {\n\tchain input {\n"
    "\t\ttype filter hook input priority filter;\n\t}\n\tchain forward {\n"
    "\t\ttype filter hook forward priority filter;\n\t}\n\tchain output {\n"
    "\t\ttype filter hook output priority filter;\n\t}\n}\n";

constexpr const char* kKeaConf = R"({"Dhcp4": {"interfaces-config": {"interfaces": ["zlan0"]},
  "lease-database": {"type": "memfile", "persist": false},
  "valid-lifetime": 4000,
  "subnet4": [{"id": 1, "subnet": "192.168.50.0/24",
    "pools": [{"pool": "192.168.50.100 - 192.168.50.200"}],
    "option-data": [{"name": "routers", "data": "192.168.50.1"}]}]}})";

// The pages that show what the restored files hold.
constexpr const char* kPages[] = {"/api/firewall/rules", "/api/firewall/aliases",
                                  "/api/filter/lists?kind=dns", "/api/vpn/wireguard",
                                  "/api/dhcp/pool"};

struct Step {
  std::string method, path, body;
};

// The image's files, the same on every appliance made from it; the demo's
// root adds the image's resolver configuration, as scripts/demo writes it.
void writeImage(const test::TempRoot& root, bool demoResolver) {
  root.write("/etc/zyt/interfaces.conf", "WAN_IF=zwan0\nLAN_IF=zlan0\nLAN_NETWORK=192.168.50.0/24\n");
  root.write("/etc/kea/kea-dhcp4.conf", kKeaConf, 0640);
  root.write("/etc/nftables.conf", kDistributionNft, 0755);
  root.write("/etc/network/interfaces.d/lan", "auto zlan0\niface zlan0 inet static\n    address 192.168.50.1/24\n");
  root.write("/etc/systemd/system/zyt-api.service",
             "[Unit]\nDescription=ZYT OS API\n[Service]\nExecStart=/opt/zyt-os/packages/zytd/zyt-api\n");
  root.write("/opt/zyt-os/scripts/zyt-dhcp-apply.sh", "#!/bin/sh\nexit 0\n", 0755);
  ASSERT_FALSE(mkdirAll(root.path("/etc/unbound/unbound.conf.d"), 0755));
  if (demoResolver) {
    root.write("/etc/unbound/unbound.conf", appliance::kResolverBaseFile);
    root.write("/etc/unbound/zyt-threat-domains.conf", "");
  }
}

// 400 rules, numbered from `first`: a save that takes a while.
std::string ruleList(int first) {
  std::vector<std::string> rules;
  for (int i = 0; i < 400; ++i) {
    rules.push_back(fmt::format(
        R"({{"id":"r{0}","enabled":true,"position":{0},"action":"block","direction":"in","ip_version":"ipv4",)"
        R"("protocol":"tcp","source":{{"kind":"any"}},"destination":{{"kind":"any"}},)"
        R"("destination_port":{{"kind":"single","port":{1}}},"description":"rule {0}"}})",
        first + i, 1000 + i));
  }
  return R"({"rules":[)" + text::join(rules, ",") + "]}";
}

class BackupRoundTrip : public test::SystemTest {
 protected:
  BackupRoundTrip() : SystemTest(R"({"firewall": {"version": 2}})", "90", "zyt-round-trip") {}

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    for (const char* cmd : {"ip link add zlan0 type veth peer name zlan0p", "ip link set zlan0 up"}) {
      ASSERT_FALSE(run({"sh", "-c", cmd}).error) << cmd;
    }
    tools_.add("squid", "");
  }

  std::map<std::string, std::string> envFor(const test::TempRoot& root) const {
    std::map<std::string, std::string> env = env_;
    env["ZYT_ROOT"] = root.dir();
    return env;
  }

  // A fresh appliance of the same image, running; only its administrator set.
  // Whatever stood in the tree before is gone.
  std::unique_ptr<test::ApiProcess> freshAppliance(const test::TempRoot& fresh, bool demoResolver) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fresh.dir())) std::filesystem::remove_all(e, ec);
    fresh.write("/etc/zyt/admin.json", root_.read("/etc/zyt/admin.json"), 0600);
    fresh.write("/etc/zyt/config.json", R"({"firewall": {"version": 2}})", 0640);
    EXPECT_FALSE(mkdirAll(fresh.path("/var/lib/zyt"), 0755));
    EXPECT_FALSE(mkdirAll(fresh.path("/tmp"), 01777));
    writeImage(fresh, demoResolver);
    auto api = std::make_unique<test::ApiProcess>(envFor(fresh));
    EXPECT_TRUE(api->start()) << api->log();
    return api;
  }

  std::map<std::string, std::string> pages(int port) {
    test::HttpClient c("127.0.0.1", port);
    const test::HttpHeaders session = {{"Cookie", signIn(port)}};
    std::map<std::string, std::string> out;
    for (const char* p : kPages) {
      auto r = c.get(p, session);
      out[p] = r ? std::to_string(r->status) + " " + r->body : "no reply";
    }
    return out;
  }

  // Sends each step in the session and holds each to a success.
  void sendSteps(test::HttpClient& c, const test::HttpHeaders& session,
                 const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.method + " " + s.path);
      auto r = s.method == "PUT"    ? c.put(s.path, session, s.body, "application/json")
               : s.method == "POST" ? c.post(s.path, session, s.body, "application/json")
                                    : c.get(s.path, session);
      ASSERT_TRUE(r);
      EXPECT_LT(r->status, 300) << r->body;
    }
  }

  // POSTs the archive to the restore; the reply's status, with its body.
  std::pair<int, std::string> restore(int port, const std::string& archive) {
    test::HttpClient c("127.0.0.1", port);
    c.setReadTimeout(std::chrono::seconds(60));
    auto r = c.upload("/api/system/restore", {{"Cookie", signIn(port)}},
                      {{"backup", archive, "backup.tgz", "application/gzip"}});
    if (!r) return {0, "no reply"};
    return {r->status, r->body};
  }
};

// What an appliance's files are before a restore: mode and owner.
struct FileStat {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};
std::map<std::string, FileStat> statsOf(const test::TempRoot& root) {
  std::map<std::string, FileStat> out;
  for (const auto& [rel, text] : test::backedUpFiles(root)) {
    struct stat st {};
    if (::lstat(root.path("/" + rel).c_str(), &st) == 0) out[rel] = {st.st_mode & 07777, st.st_uid, st.st_gid};
  }
  return out;
}

// Every file the restore wrote has the mode and owner its writer gives it,
// whatever the archive said: the configuration file's mode as strict as its
// sections' writers make it; the group a writer sets; else the owner of the
// copy it replaced (the service's, for a new file), as the writers keep it.
// A file of the image takes the mode the target's copy had.
void expectWritersModes(const std::string& archive, const test::TempRoot& target,
                        const std::map<std::string, FileStat>& prior) {
  const std::string file = target.dir() + "-modes.tgz";
  ASSERT_FALSE(writeFile(file, archive, 0600));
  const auto listing = run({"tar", "-tzf", file});
  ::unlink(file.c_str());
  ASSERT_FALSE(listing.error) << listing.err;
  int checked = 0;
  for (std::string name : text::split(listing.out, "\n")) {
    if (name.starts_with("./")) name.erase(0, 2);
    struct stat st {};
    if (name.empty() || name == appliance::kBackupNoticePath || ::lstat(target.path("/" + name).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    WrittenFile w;
    const auto before = prior.find(name);
    const bool existed = before != prior.end();
    const bool declared = findWrittenFile("/" + name, w);
    if (declared) {
      mode_t want = w.mode;
      if (name == "etc/zyt/config.json") {
        const auto doc = test::parseJson(target.read("/etc/zyt/config.json"));
        for (const auto& [section, value] : doc.items()) want &= appliance::sectionFileMode(section);
      }
      EXPECT_EQ(st.st_mode & 07777, want) << name;
    } else if (existed) {
      EXPECT_EQ(st.st_mode & 07777, before->second.mode) << name;
    }
    EXPECT_EQ(st.st_uid, existed ? before->second.uid : ::geteuid()) << name;
    if (declared && !w.group.empty()) {
      const struct group* g = ::getgrnam(w.group.c_str());
      if (g != nullptr) {
        EXPECT_EQ(st.st_gid, g->gr_gid) << name;
      }
    } else {
      EXPECT_EQ(st.st_gid, existed ? before->second.gid : ::getegid()) << name;
    }
    ++checked;
  }
  EXPECT_GE(checked, 5);
}

// The archive as another tool may pack the same files: every member mode
// 0666 and owned by a stranger.
std::string loosened(const std::string& archive, const std::string& scratch) {
  const std::string dir = scratch + "-loose";
  EXPECT_FALSE(mkdirAll(dir, 0700));
  EXPECT_FALSE(writeFile(dir + ".tgz", archive, 0600));
  EXPECT_FALSE(run({"tar", "-xzf", dir + ".tgz", "-C", dir}).error);
  EXPECT_FALSE(run({"tar", "-czf", dir + ".tgz", "--owner=4321", "--group=4321", "--mode=0666", "-C", dir, "etc"}).error);
  std::string out;
  EXPECT_FALSE(readFile(dir + ".tgz", out));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ::unlink((dir + ".tgz").c_str());
  return out;
}

TEST_F(BackupRoundTrip, EveryStateRestoresOnAFreshApplianceByteForByte) {
  // The demo writes the image's resolver configuration.
  std::string demo;
  ASSERT_FALSE(readFile(std::string(ZYT_SOURCE_DIR) + "/scripts/demo", demo));
  EXPECT_NE(demo.find(appliance::kResolverBaseFile), std::string::npos);

  const std::vector<Step> configuring = {
      {"POST", "/api/firewall/aliases", R"({"name":"web","type":"host","entries":["192.168.50.10"]})"},
      {"PUT", "/api/firewall/rules", ruleList(1)},
      {"PUT", "/api/filter/lists", R"({"kind":"dns","items":["ads.example"]})"},
      {"PUT", "/api/filter/lists", R"({"kind":"http","items":["example.com/ads"]})"},
      {"PUT", "/api/dhcp/pool",
       R"({"pool_from":"192.168.50.100","pool_to":"192.168.50.199","gateway":"192.168.50.1","dns":"1.1.1.1","lease_ttl":3600})"},
      {"POST", "/api/vpn/wireguard/keypair", ""},
      {"PUT", "/api/vpn/wireguard", R"({"enabled":false,"listen_port":51820,"address":"10.10.0.1/24","endpoint":"vpn.example.net"})"},
      {"POST", "/api/vpn/wireguard/peers", R"({"name":"laptop"})"}};
  const std::string plainConfig = R"({"firewall": {"version": 2}})";
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool killedSave;    // scratch of saves killed half-way, before and while it runs
    bool demoResolver;  // the demo's root, with the image's resolver configuration
    std::string config = R"({"firewall": {"version": 2}})";  // config.json to begin with
    bool alsoOnConfigured = false;  // restored on a configured appliance too
    bool loose = false;             // the archive repacked with loose modes and a stranger's owner
  } states[] = {
      {"fresh", {}, false, false},
      {"configured with VPN and filters", configuring, false, false},
      {"after a killed save",
       {{"PUT", "/api/filter/lists", R"({"kind":"dns","items":["ads.example"]})"}}, true, false},
      {"a top-level key no writer owns",
       {{"PUT", "/api/filter/lists", R"({"kind":"dns","items":["ads.example"]})"}, configuring[1]},
       false, false, R"({"firewall": {"version": 2}, "x_note": {"by": "admin", "n": [1, 2]}})"},
      {"a demo backup restored in a second demo and on a configured appliance",
       {{"PUT", "/api/filter/lists", R"({"kind":"dns","items":["ads.example"]})"}}, false, true, plainConfig, true},
      {"restored file modes and owners against the writers' own", configuring, false, false, plainConfig, false,
       true},
  };
  const char* const killedScratch[] = {"/etc/zyt/config.json.tmp", "/etc/zyt/admin.json.tmp",
                                       "/etc/zyt/filter/dns_blocklist.json.tmp",
                                       "/etc/unbound/unbound.conf.d/zyt.conf.tmp"};
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    test::TempRoot src;
    src.write("/etc/zyt/admin.json", root_.read("/etc/zyt/admin.json"), 0600);
    src.write("/etc/zyt/config.json", state.config, 0640);
    ASSERT_FALSE(mkdirAll(src.path("/var/lib/zyt"), 0755));
    ASSERT_FALSE(mkdirAll(src.path("/tmp"), 01777));
    ASSERT_NO_FATAL_FAILURE(writeImage(src, state.demoResolver));
    if (state.killedSave) {
      for (const char* f : killedScratch) src.write(f, "{\"half");
    }
    std::string archive;
    std::map<std::string, std::string> shown;
    {
      test::ApiProcess api(envFor(src));
      ASSERT_TRUE(api.start()) << api.log();
      // Start-up swept what the killed writers left.
      for (const char* f : killedScratch) EXPECT_FALSE(src.exists(f)) << f;
      test::HttpClient c("127.0.0.1", api.port());
      c.setReadTimeout(std::chrono::seconds(60));
      const test::HttpHeaders session = {{"Cookie", signIn(api.port())}};
      ASSERT_NO_FATAL_FAILURE(sendSteps(c, session, state.steps));
      // And what a writer killed while the service runs leaves.
      if (state.killedSave) {
        for (const char* f : killedScratch) src.write(f, "{\"half");
      }
      auto backup = c.get("/api/system/backup", session);
      ASSERT_TRUE(backup);
      ASSERT_EQ(backup->status, 200) << backup->body;
      EXPECT_EQ(backup->header("Content-Length"), std::to_string(backup->body.size()));
      archive = backup->body;
      shown = pages(api.port());
      api.stop();
    }
    for (const char* f : killedScratch) ::unlink(src.path(f).c_str());
    const auto before = test::backedUpFiles(src);
    if (state.config != plainConfig) {
      // Start-up and the saves kept the key.
      EXPECT_NE(src.read("/etc/zyt/config.json").find("\"x_note\""), std::string::npos);
    }
    if (state.loose) archive = loosened(archive, src.dir());

    // Another appliance of the same image (another demo's root for a
    // demo's backup); a configured one too, where asked.
    std::vector<std::pair<bool, bool>> targets = {{state.demoResolver, false}};  // demo root, configured
    if (state.alsoOnConfigured) targets.emplace_back(false, true);
    for (const auto& [demoTarget, configured] : targets) {
      SCOPED_TRACE(configured ? "on a configured appliance" : "on a fresh appliance");
      test::TempRoot fresh;
      auto second = freshAppliance(fresh, demoTarget);
      if (configured) {
        test::HttpClient c("127.0.0.1", second->port());
        c.setReadTimeout(std::chrono::seconds(60));
        ASSERT_NO_FATAL_FAILURE(sendSteps(c, {{"Cookie", signIn(second->port())}}, configuring));
      }
      const auto prior = statsOf(fresh);
      const auto [status, body] = restore(second->port(), archive);
      ASSERT_EQ(status, 200) << body;
      EXPECT_FALSE(test::parseJson(body).contains("warnings")) << body;
      EXPECT_EQ(pages(second->port()), shown);
      second->stop();
      EXPECT_EQ(test::backedUpFiles(fresh), before);
      expectWritersModes(archive, fresh, prior);
    }
  }
}

// Backups taken while saves run are each whole or a 500, and each whole one
// restores, giving back exactly what it holds.
TEST_F(BackupRoundTrip, BackupsDuringSavesAreWholeOrRefusedAndEachRestores) {
  writeImage(root_, false);
  test::ApiProcess api(envFor(root_));
  ASSERT_TRUE(api.start()) << api.log();
  const std::string cookie = signIn(api.port());
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::vector<std::thread> savers;
  for (int t = 0; t < 2; ++t) {
    savers.emplace_back([&, t] {
      test::HttpClient c("127.0.0.1", api.port());
      c.setReadTimeout(std::chrono::seconds(60));
      for (int i = 0; !stop; ++i) {
        auto r = c.put("/api/firewall/rules", {{"Cookie", cookie}}, ruleList(t * 100000 + i * 400),
                       "application/json");
        if (r && r->status == 200) ++saves;
        auto l = c.put("/api/filter/lists", {{"Cookie", cookie}},
                       fmt::format(R"({{"kind":"dns","items":["a{}.example"]}})", i), "application/json");
        (void)l;
      }
    });
  }
  std::vector<std::string> archives;
  {
    test::HttpClient c("127.0.0.1", api.port());
    c.setReadTimeout(std::chrono::seconds(60));
    for (int i = 0; i < 20; ++i) {
      auto r = c.get("/api/system/backup", {{"Cookie", cookie}});
      ASSERT_TRUE(r) << "backup " << i << " cut\n" << api.log();
      if (r->status == 500) continue;
      ASSERT_EQ(r->status, 200) << r->body;
      archives.push_back(r->body);
    }
  }
  stop = true;
  for (auto& t : savers) t.join();
  EXPECT_GT(saves.load(), 0);
  api.stop();
  ASSERT_FALSE(archives.empty());

  test::TempRoot fresh;
  auto second = freshAppliance(fresh, false);
  const std::string unpacked = fresh.dir() + "-unpacked";
  for (size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(fmt::format("backup {}", i));
    const std::string file = fresh.dir() + "-backup.tgz";
    ASSERT_FALSE(writeFile(file, archives[i], 0600));
    const auto listing = run({"tar", "-tzf", file});
    ASSERT_FALSE(listing.error) << listing.err;
    EXPECT_EQ(listing.out.find(".tmp"), std::string::npos) << listing.out;
    const auto [status, body] = restore(second->port(), archives[i]);
    ASSERT_EQ(status, 200) << body;
    // What the archive holds is what the appliance now has.
    std::error_code ec;
    std::filesystem::remove_all(unpacked, ec);
    ASSERT_FALSE(mkdirAll(unpacked, 0700));
    ASSERT_FALSE(run({"tar", "-xzf", file, "-C", unpacked}).error);
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(unpacked)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), unpacked).string();
      if (rel == appliance::kBackupNoticePath) continue;
      std::string want, got;
      ASSERT_FALSE(readFile(e.path().string(), want)) << rel;
      ASSERT_FALSE(readFile(fresh.dir() + "/" + rel, got)) << rel;
      EXPECT_EQ(got, want) << rel;
      ++files;
    }
    EXPECT_GE(files, 5);
    ::unlink(file.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(unpacked, ec);
  second->stop();
}

// What a restore treats as the service's own files under etc/zyt and
// etc/unbound is what the writers declare there.
TEST(RestoreServiceFiles, AreTheFilesTheWritersDeclare) {
  // The writers of zyt-api's start-up linked in, as in the program.
  [[maybe_unused]] volatile auto steps = &startupSteps;
  std::set<std::string> declared, listed;
  for (const WrittenFile& f : writtenFiles()) {
    const std::string rel = f.path.substr(1);
    if (!rel.starts_with("etc/zyt/") && !rel.starts_with("etc/unbound/")) continue;
    const auto accounts = appliance::accountFileNames();
    if (std::find(accounts.begin(), accounts.end(), rel) != accounts.end()) continue;
    declared.insert(rel);
  }
  for (std::string_view f : appliance::serviceFileNames()) listed.emplace(f);
  EXPECT_EQ(listed, declared);
}

// After a kill, start-up takes the scratch its writers leave beside every
// file the service writes, and the file sets' siblings wherever a restore
// writes, from its own scratch directory too; a file of any other name
// stays, whatever it is called.
TEST_F(BackupRoundTrip, StartUpSweepsItsOwnScratchAndNothingElse) {
  writeImage(root_, true);
  const std::vector<WrittenFile> files = writtenFiles();
  std::set<std::string> declared;
  for (const WrittenFile& f : files) declared.insert(f.path);
  for (const char* p : {"/etc/zyt/config.json", "/etc/zyt/admin.json", "/etc/kea/kea-dhcp4.conf",
                        "/etc/unbound/unbound.conf.d/zyt-vpn.conf", "/var/lib/zyt/sessions.json",
                        "/etc/wireguard/*.conf", "/etc/suricata/suricata.yaml", "/etc/default/suricata",
                        "/etc/squid/conf.d/zyt-categories.conf", "/etc/c-icap/c-icap.conf",
                        "/etc/nftables-zyt-user.conf"}) {
    EXPECT_EQ(declared.count(p), 1u) << p;
  }
  // A file of a pattern's writer, by a name it could give.
  const auto instance = [](std::string p) {
    for (size_t at; (at = p.find('*')) != std::string::npos;) p.replace(at, 1, "zyt0");
    return p;
  };
  std::vector<std::string> own, foreign;
  for (const WrittenFile& f : files) {
    for (const std::string& s : scratchSiblings(f)) own.push_back(instance(s));
    const std::string path = instance(f.path);
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string base = path.substr(path.rfind('/') + 1);
    // Another program's scratch beside it, and its own copy under another
    // name; the service's state directory holds nobody else's files.
    if (path.starts_with("/var/lib/zyt/")) continue;
    // Beside a pattern's files, a name the pattern gives is its writer's.
    foreign.push_back(f.path.find('*') == std::string::npos ? dir + "/other-" + base + ".tmp" : dir + "/foreign.tmp");
    foreign.push_back(dir + "/." + base + ".swp");
    foreign.push_back(path + ".bak");
  }
  for (const std::string& t : writtenTrees()) own.push_back(t + "/sub/file.json.tmp");
  // What a restore's file set writes: any file under the backed-up paths,
  // those that are files too.
  for (std::string_view p : appliance::systemBackupPaths) {
    const std::string path = "/" + std::string(p);
    const bool file = p.starts_with("etc/systemd/") || p == "etc/nftables.conf";
    const std::string target = file ? path : path + "/restored-file";
    for (const char* suffix : {".zyt-new", ".zyt-old"}) own.push_back(target + suffix);
    if (!file) foreign.push_back(path + "/foreign.tmp");
  }
  own.push_back("/var/lib/zyt/scratch/zyt-feed-0a1b2c");
  // A client may be called so; its file is no scratch.
  foreign.push_back("/var/lib/zyt/openvpn/ccd/laptop.tmp");
  foreign.push_back("/etc/kea/kea-ctrl-agent.conf.tmp");
  foreign.push_back("/etc/network/interfaces.d/lan.tmp");
  foreign.push_back("/etc/unbound/unbound.conf.tmp");

  // The temporary directory of the service, where a restore unpacks.
  std::map<std::string, std::string> env = envFor(root_);
  env["TMPDIR"] = root_.path("/tmp");
  {
    test::ApiProcess api(env);
    ASSERT_TRUE(api.start()) << api.log();
    api.signal(SIGKILL);
    api.waitExit(std::chrono::seconds(10));
  }
  for (const std::string& f : own) root_.write(f, "scratch");
  for (const std::string& f : foreign) root_.write(f, "someone's");
  // A tree a file set moved aside goes whole.
  root_.write("/etc/unbound/unbound.conf.d.zyt-old/zyt.conf", "old");
  // A restore killed half-way left its unpacked copy, the administrator's
  // hash in it; the scratch of a restore another process runs stays, and so
  // does a file of that name that is no scratch of a restore.
  root_.write("/tmp/zyt-restore-4242/root/etc/zyt/admin.json", "{\"password_hash\":\"x\"}", 0600);
  root_.write("/tmp/zyt-restore-5353/upload.tar", "", 0600);
  root_.write("/tmp/zyt-restore-notes", "someone's");
  const int running = ::open(root_.path("/tmp/zyt-restore-5353").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(::flock(running, LOCK_EX), 0);
  test::ApiProcess api(env);
  ASSERT_TRUE(api.start()) << api.log();
  EXPECT_FALSE(root_.exists("/tmp/zyt-restore-4242"));
  EXPECT_TRUE(root_.exists("/tmp/zyt-restore-5353/upload.tar"));
  EXPECT_EQ(root_.read("/tmp/zyt-restore-notes"), "someone's");
  ::close(running);
  for (const std::string& f : own) EXPECT_FALSE(root_.exists(f)) << f;
  EXPECT_FALSE(root_.exists("/etc/unbound/unbound.conf.d.zyt-old"));
  for (const std::string& f : foreign) EXPECT_EQ(root_.exists(f) ? root_.read(f) : "", "someone's") << f;
}

// A restored resolver file is what the service's writer of that file writes
// (the image's base file, in the main one); anything else in it is refused
// with the file, and nothing changes. A file no writer makes stays as the
// appliance has it.
std::string errorOf(const std::string& body) {
  const auto doc = test::parseJson(body);
  return doc.contains("error") ? doc["error"].get<std::string>() : body;
}

TEST_F(BackupRoundTrip, ResolverFilesHoldOnlyWhatTheirWritersWrite) {
  writeImage(root_, false);
  test::ApiProcess api(envFor(root_));
  ASSERT_TRUE(api.start()) << api.log();
  const std::string dir = root_.dir() + "-resolver";
  const auto archiveOf = [&](const std::string& name, const std::string& text) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_FALSE(mkdirAll(dir + "/" + name.substr(0, name.rfind('/')), 0755));
    EXPECT_FALSE(writeFile(dir + "/" + name, text, 0644));
    EXPECT_FALSE(run({"tar", "-czf", dir + ".tgz", "-C", dir, name}).error);
    std::string out;
    EXPECT_FALSE(readFile(dir + ".tgz", out));
    return out;
  };
  const auto forms = appliance::resolverFileForms();
  std::set<std::string> formFiles;
  for (const auto& [path, sample] : forms) formFiles.insert(path);
  for (const char* p : {"/etc/unbound/unbound.conf.d/zyt.conf", "/etc/unbound/unbound.conf.d/zyt-vpn.conf",
                        "/etc/unbound/unbound.conf.d/zyt-openvpn.conf", "/etc/unbound/zyt-threat-domains.conf",
                        "/etc/unbound/zyt-fqdn-alias-block.conf"}) {
    EXPECT_EQ(formFiles.count(p), 1u) << p;
  }
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"remote-control", "remote-control:\n    control-enable: yes\n"},
      {"control-enable", "server:\n    control-enable: yes\n"},
      {"control-interface", "server:\n    control-interface: 0.0.0.0\n"},
      {"control-use-cert", "server:\n    control-use-cert: no\n"},
      {"control-port", "server:\n    control-port: 8953\n"},
      {"interface", "server:\n    interface: 0.0.0.0\n"},
      {"interface-action", "server:\n    interface-action: 0.0.0.0 allow\n"},
      {"access-control", "server:\n    access-control: 0.0.0.0/0 allow\n"},
      {"access-control-view", "server:\n    access-control-view: 0.0.0.0/0 open\n"},
      {"access-control-tag", "server:\n    access-control-tag: 0.0.0.0/0 \"x\"\n"},
      {"module-config", "server:\n    module-config: \"python iterator\"\n"},
      {"python-script", "server:\n    python-script: /tmp/x.py\n"},
      {"dynlib-file", "server:\n    dynlib-file: /tmp/x.so\n"},
      {"python", "python:\n"},
      {"include", "include: \"/tmp/x.conf\"\n"},
      {"include-toplevel", "include-toplevel: \"/tmp/*.conf\"\n"},
      {"chroot", "server:\n    chroot: \"/tmp\"\n"},
      {"logfile", "server:\n    logfile: /etc/shadow\n"},
  };
  int taken = 0, refused = 0;
  for (const auto& [path, sample] : forms) {
    const std::string name = path.substr(1);
    {
      // What the writer writes comes back as it wrote it.
      SCOPED_TRACE(name);
      const auto [status, body] = restore(api.port(), archiveOf(name, sample));
      EXPECT_EQ(status, 200) << body;
      EXPECT_EQ(root_.read(path), sample);
      ++taken;
    }
    // A writer puts the resolver on an address of its own record and opens
    // it to that record's network, never on every address or to all of them.
    const std::vector<std::pair<std::string, std::string>> opening = {
        {"interface", "0.0.0.0"}, {"interface", "::@53"}, {"access-control", "0.0.0.0/0 allow"},
        {"access-control", "::/0 allow_snoop"}};
    for (const auto& [d, value] : opening) {
      for (const std::string& text : {"server:\n    " + d + ": " + value + "\n", sample + "    " + d + ": " + value + "\n"}) {
        SCOPED_TRACE(name + " " + d + " " + value);
        const auto [status, body] = restore(api.port(), archiveOf(name, text));
        EXPECT_EQ(status, 400);
        EXPECT_TRUE(errorOf(body).starts_with(name + ": ")) << body;
        EXPECT_EQ(root_.read(path).find(value), std::string::npos);
        ++refused;
      }
    }
    for (const auto& [d, text] : hostile) {
      for (const std::string& whole : {text, sample + text}) {
        SCOPED_TRACE(name + " " + d);
        const auto [status, body] = restore(api.port(), archiveOf(name, whole));
        EXPECT_EQ(status, 400);
        EXPECT_TRUE(errorOf(body).starts_with(name + ": ")) << body;
        // The service's own writers may rewrite the file meanwhile; the refused text never lands.
        std::string line(text::trimRight(text.substr(text.find(':') + 1), "\n"));
        if (line.empty()) line = text;
        EXPECT_EQ((root_.exists(path) ? root_.read(path) : "").find(line), std::string::npos);
        ++refused;
      }
    }
  }
  // A file no writer makes stays as the appliance has it (none here), and
  // the main one holds the image's own lines only.
  for (const auto& [d, text] : hostile) {
    SCOPED_TRACE(d);
    auto [status, body] = restore(api.port(), archiveOf("etc/unbound/unbound.conf.d/x.conf", text));
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(test::parseJson(body)["kept"][0]["file"], "etc/unbound/unbound.conf.d/x.conf") << body;
    std::tie(status, body) =
        restore(api.port(), archiveOf("etc/unbound/unbound.conf", std::string(appliance::kResolverBaseFile) + text));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(errorOf(body), ("etc/unbound/unbound.conf: " + d +
                                     ": not a line of the image's resolver configuration"));
    EXPECT_FALSE(root_.exists("/etc/unbound/unbound.conf.d/x.conf"));
    EXPECT_FALSE(root_.exists("/etc/unbound/unbound.conf"));
  }
  const auto [status, body] = restore(api.port(), archiveOf("etc/unbound/unbound.conf", std::string(appliance::kResolverBaseFile)));
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(taken, static_cast<int>(forms.size()));
  EXPECT_GT(refused, 50);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ::unlink((dir + ".tgz").c_str());
}

}  // namespace
}  // namespace zyt
