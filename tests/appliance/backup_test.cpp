#include "appliance/backup.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "appliance/dhcp.h"
#include "appliance/status/host.h"
#include "appliance/resolver_restore.h"
#include "appliance/restore_sections.h"
#include "core/http_server.h"
#include "core/login.h"
#include "core/router.h"
#include "model/config_store.h"
#include "objects/aliases.h"
#include "objects/services.h"
#include "objects/zones.h"
#include "inspection/inspection_settings.h"
#include "inspection/sni_ja3.h"
#include "inspection/ssl_inspect.h"
#include "inspection/threat_feeds.h"
#include "main/routes.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/json.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "model/restore_registry.h"
#include "support/api_call.h"
#include "support/file_events.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt::appliance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBackupKeaConf = R"({"Dhcp4": {"interfaces-config": {"interfaces": ["zlan0"]},
  "lease-database": {"type": "memfile", "persist": false},
  "valid-lifetime": 4000,
  "subnet4": [{"id": 1, "subnet": "192.168.50.0/24",
    "pools": [{"pool": "192.168.50.100 - 192.168.50.200"}],
    "option-data": [{"name": "routers", "data": "192.168.50.1"}],
    "reservations": [{"hw-address": "AA:BB:CC:00:00:01", "ip-address": "192.168.50.20"}]}]}})";

RunResult sh(const std::string& script, const std::vector<std::string>& env = {}) {
  RunOptions o;
  o.argv = {"sh", "-ec", script};
  o.extraEnv = env;
  o.combinedOutput = true;
  o.timeout = 120s;
  return runProcess(o);
}

// Every entry under `dir`: its type, mode, owner and content.
std::string snapshot(const std::string& dir) {
  std::string out;
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string line = fmt::format("{} {:o} {}:{}", fs::relative(e.path(), dir).string(), st.st_mode,
                                   st.st_uid, st.st_gid);
    std::string data;
    if (S_ISREG(st.st_mode) && !readFile(e.path(), data)) line += " " + sha256sum(data);
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return text::join(lines, "\n");
}

class BackupApi : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = test::makeTempDir("zyt-backup-test");
    tmp = scratch + "/tmp";
    ASSERT_FALSE(mkdirAll(tmp, 0700));
    savedTmp = test::getEnv("TMPDIR");
    test::setEnv("TMPDIR", tmp);
    categoryId = "ads_oisd";
    configText = R"({"firewall": {"version": 2, "aliases": [], "rules": []},
                     "interfaces": {"zlan0": {"role": "lan", "label": "LAN", "description": ""}}})";
    root.write("/etc/zyt/config.json", configText, 0600);
    root.write("/etc/zyt/admin.json",
               R"({"username":"admin","password_hash":")" + core::sha512Crypt("pw", "salt1234") +
                   R"(","role":"superadmin"})",
               0600);
    root.write("/etc/zyt/interfaces.conf", "WAN_IF=zwan0\nLAN_IF=zlan0\nLAN_NETWORK=192.168.50.0/24\n");
    root.write("/etc/zyt/filter/categories.json", R"({"enabled":["ads_oisd"]})");
    root.write("/etc/zyt/filter/dns_blocklist.json", "[\n  \"ads.example\"\n]");
    root.write("/etc/zyt/filter/squid-blocked-exts.txt", "# Managed by zyt-api\n\\.exe(\\?.*)?$\n", 0755);
    ASSERT_EQ(::chmod(root.path("/etc/zyt/filter/squid-blocked-exts.txt").c_str(), 06777), 0);
    root.write("/etc/kea/kea-dhcp4.conf", kBackupKeaConf, 0640);
    root.write("/etc/nftables.conf", "#!/usr/sbin/nft -f\ntable inet zyt {\n}\n", 0755);
    root.write("/etc/unbound/unbound.conf.d/zyt-vpn.conf", "server:\n    access-control: 10.10.0.0/24 allow\n");
    // Judged whole by the real checker at each restore that touches it.
    // Its paths name the files under the root, as the resolver of this tree reads them.
    root.write("/etc/unbound/unbound.conf", "server:\n    chroot: \"\"\n    username: \"\"\n"
                                            "    directory: \"" + root.path("/etc/unbound") + "\"\n"
                                            "include: \"" + root.path("/etc/unbound/unbound.conf.d") + "/*.conf\"\n");
    root.write("/etc/network/interfaces.d/lan", "auto zlan0\n");
    root.write("/etc/systemd/system/zyt-api.service", "[Unit]\nDescription=api\n");
  }
  void TearDown() override {
    if (server) {
      server->stop();
      serveThread.join();
    }
    setLogSink(nullptr);
    test::setEnv("TMPDIR", savedTmp);
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  void startServer() {
    router.add(apiRoutes());
    core::HttpServer::Options options;
    options.bodyLimit = [this](const httplib::Request& req) { return router.bodyLimitFor(req); };
    server = std::make_unique<core::HttpServer>(
        [this](const httplib::Request& req, httplib::Response& res) { router.serve(req, res); },
        options);
    ASSERT_FALSE(server->bind("127.0.0.1:0"));
    serveThread = std::thread([this] { (void)server->serve(); });
    base = "http://127.0.0.1:" + std::to_string(server->boundPort());
  }
  std::string url(const std::string& path) const { return base + path; }
  // curl's exit status; the body in `body` and the status in `status`.
  int curl(std::vector<std::string> args, std::string& body, int& status) const {
    const std::string out = scratch + "/curl.out";
    RunOptions o;
    o.argv = {"curl", "-sS", "-w", "%{http_code}", "-H", "Cookie: " + cookie};
    if (std::find(args.begin(), args.end(), "-o") == args.end()) o.argv.insert(o.argv.end(), {"-o", out});
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 120s;
    const RunResult r = runProcess(o);
    body.clear();
    (void)readFile(out, body);
    status = std::atoi(r.out.c_str());
    return r.exitCode;
  }
  int upload(const std::string& file, std::string& body, std::string filename = "upload.tgz") const {
    int status = 0;
    curl({"-F", "backup=@" + file + ";filename=" + filename, url("/api/system/restore")}, body, status);
    return status;
  }
  // An archive of the one file `name` holding `text`, made in scratch under
  // `tag`: its path, or empty when it could not be made.
  std::string archiveOf(const std::string& tag, const std::string& name, const std::string& text,
                        mode_t mode = 0600) const {
    const std::string src = scratch + "/" + tag;
    const std::string out = src + ".tgz";
    if (mkdirAll(fs::path(src + "/" + name).parent_path().string(), 0755) || writeFile(src + "/" + name, text, mode) ||
        sh("tar czf " + out + " -C " + src + " " + name).error) {
      return {};
    }
    return out;
  }
  // Nothing of a restore or a backup outlives its request.
  void expectNoScratchLeft() const {
    std::vector<std::string> names, ours;
    ASSERT_FALSE(readDir(tmp, names));
    for (const std::string& n : names) {
      if (n.starts_with("zyt-restore-") || n.starts_with("zyt-backup-")) ours.push_back(n);
    }
    EXPECT_TRUE(ours.empty()) << text::join(ours, " ");
  }

  test::TempRoot root;
  std::string scratch, tmp, base, configText, categoryId;
  std::optional<std::string> savedTmp;
  core::Router router{test::apiSessions()};
  std::unique_ptr<core::HttpServer> server;
  std::thread serveThread;
  std::string cookie = test::sessionCookie();
};

TEST_F(BackupApi, BackupRestoresOverChangedFilesKeepingOwnersWithoutUnsafeBits) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  ASSERT_FALSE(sh("ip link add zlan0 type veth peer name zlan0p").error);
  startServer();
  // A notice an earlier restore left behind must not come out twice.
  root.write("/etc/zyt/ZYT-OS-BACKUP-README.txt", "stale\n");

  const std::string archive = scratch + "/backup.tgz";
  const std::string headers = scratch + "/headers";
  std::string body;
  int status = 0;
  ASSERT_EQ(curl({"-D", headers, "-o", archive, url("/api/system/backup")}, body, status), 0);
  ASSERT_EQ(status, 200);
  std::string head;
  ASSERT_FALSE(readFile(headers, head));
  EXPECT_NE(head.find("Content-Type: application/gzip\r\n"), std::string::npos) << head;
  EXPECT_TRUE(std::regex_search(
      head, std::regex("Content-Disposition: attachment; filename=\"zyt-os-backup-[0-9]{8}-[0-9]{6}\\.tar\\.gz\"\r\n")))
      << head;

  const RunResult list = sh("tar tzf " + archive);
  ASSERT_FALSE(list.error) << list.out;
  const auto names = text::split(text::trimRight(list.out, "\n"), "\n");
  EXPECT_EQ(names.front(), "etc/zyt/ZYT-OS-BACKUP-README.txt");
  EXPECT_EQ(std::count(names.begin(), names.end(), "etc/zyt/ZYT-OS-BACKUP-README.txt"), 1);
  for (const char* want : {"etc/zyt/config.json", "etc/nftables.conf", "etc/kea/kea-dhcp4.conf",
                           "etc/network/interfaces.d/lan", "etc/systemd/system/zyt-api.service",
                           "etc/unbound/unbound.conf.d/zyt-vpn.conf"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want;
  }
  const RunResult notice = sh("tar xzOf " + archive + " etc/zyt/ZYT-OS-BACKUP-README.txt");
  EXPECT_EQ(notice.out, backupNoticeText());
  for (const std::string& line : text::split(notice.out, "\n")) EXPECT_LE(line.size(), 80u) << line;

  // The appliance drifts: a file changed, one gone, one with another owner,
  // a list made after the backup, and the scratch of a restore killed
  // half-way.
  const char* const lateFiles[] = {
      "/etc/zyt/filter/sni_blocklist.json",      "/etc/zyt/filter/http_blocklist.json",
      "/etc/zyt/filter/squid-blocked-mimes.txt", "/etc/zyt/setup.json",
      "/etc/zyt/config.json.pre-v2-fw.bak",      "/etc/unbound/zyt-threat-domains.conf",
      "/etc/unbound/zyt-fqdn-alias-block.conf",  "/etc/unbound/unbound.conf.d/zyt.conf",
      "/etc/unbound/unbound.conf.d/zyt-openvpn.conf"};
  for (const char* f : lateFiles) root.write(f, "made after the backup\n");
  ASSERT_FALSE(mkdirAll(tmp + "/zyt-restore-12345/root/etc/zyt", 0700));
  // The scratch of a restore that another service runs right now stays.
  const std::string running = tmp + "/zyt-restore-67890";
  ASSERT_FALSE(mkdirAll(running + "/root", 0700));
  const int runningFd = ::open(running.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(runningFd, 0);
  ASSERT_EQ(::flock(runningFd, LOCK_EX), 0);
  root.write("/etc/zyt/config.json", R"({"firewall": {"version": 2}})", 0600);
  ASSERT_EQ(::unlink(root.path("/etc/kea/kea-dhcp4.conf").c_str()), 0);
  // Without the right to give files away (a user namespace) the owner is not tested.
  const bool chowned = ::chown(root.path("/etc/zyt/admin.json").c_str(), 1234, 4321) == 0;
  ASSERT_EQ(upload(archive, body, "my backup.tgz"), 200) << body;
  auto reply = test::parseJson(body);
  // Every file written is named, each once, as its owner rendered it; the
  // image's files no page writes stay as the appliance has them.
  std::set<std::string> restoredFiles;
  for (const auto& f : reply["restored_files"]) EXPECT_TRUE(restoredFiles.insert(f.get<std::string>()).second) << f;
  EXPECT_EQ(restoredFiles, (std::set<std::string>{"etc/zyt/admin.json", "etc/zyt/interfaces.conf",
                                                  "etc/zyt/config.json", "etc/zyt/filter/squid-blocked-exts.txt",
                                                  "etc/zyt/filter/dns_blocklist.json",
                                                  "etc/zyt/filter/categories.json", "etc/unbound/unbound.conf",
                                                  "etc/unbound/unbound.conf.d/zyt-vpn.conf",
                                                  "etc/kea/kea-dhcp4.conf", "etc/network/interfaces.d/lan"}));
  EXPECT_EQ(reply["kept"], test::parseJson(R"([
      {"file":"etc/zyt/ZYT-OS-BACKUP-README.txt","why":"every backup writes its own notice"},
      {"file":"etc/nftables.conf","why":"the image's boot ruleset: no page writes it"},
      {"file":"etc/systemd/system/zyt-api.service","why":"a unit file of the image: no page writes it"}])"));
  reply.erase("restored_files");
  reply.erase("kept");
  EXPECT_EQ(reply, test::parseJson(fmt::format(
                       R"({{"restored":true,"filename":"my backup.tgz","entries":{},
                    "note":"Restored. Restart services manually or via the Services page to pick up changes. 3 files of the archive were kept as this appliance has them; see \"kept\"."}})",
                       names.size())));

  EXPECT_EQ(root.read("/etc/zyt/config.json"), configText);
  for (const char* f : lateFiles) EXPECT_FALSE(fileExists(root.path(f))) << f;
  EXPECT_TRUE(fileExists(root.path("/etc/zyt/filter/dns_blocklist.json")));
  struct stat st {};
  ASSERT_EQ(::stat(root.path("/etc/zyt/admin.json").c_str(), &st), 0);
  if (chowned) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The mode its writer gives it, not the archive's.
  ASSERT_EQ(::stat(root.path("/etc/zyt/filter/squid-blocked-exts.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(root.path("/etc/nftables.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const RunResult kea = sh("kea-dhcp4 -t " + root.path("/etc/kea/kea-dhcp4.conf"));
  EXPECT_FALSE(kea.error) << kea.out;
  const RunResult stray = sh("find " + root.dir() + " -name '*.zyt-*'");
  EXPECT_EQ(stray.out, "");
  EXPECT_TRUE(fileExists(running + "/root"));
  ::close(runningFd);
  std::error_code ec;
  fs::remove_all(running, ec);
  expectNoScratchLeft();

  // The restored notice stays out of the next backup.
  ASSERT_EQ(curl({"-o", archive, url("/api/system/backup")}, body, status), 0);
  const RunResult again = sh("tar tzf " + archive + " | grep -c README");
  EXPECT_EQ(again.out, "1\n");
  EXPECT_EQ(sh("tar xzOf " + archive + " etc/zyt/ZYT-OS-BACKUP-README.txt").out, backupNoticeText());
}

// The archive is whole before the status goes out: a tar that fails after
// writing half of it gives a 500 with the cause, never a cut 200.
TEST_F(BackupApi, BackupFailuresAnswer500WithTheCause) {
  test::StandIns progs;
  std::vector<std::string> logs;
  std::mutex logMu;
  setLogSink([&](std::string_view line) {
    std::lock_guard lk(logMu);
    logs.emplace_back(line);
  });
  progs.prependToPath();
  startServer();
  const struct {
    const char* script;
    std::string error;
  } cases[] = {
      {"head -c 100000 /dev/zero; exit 2", "backup tar failed: exit status 2"},
      {"echo 'tar: etc/zyt: Cannot open' >&2; exit 2", "backup tar failed: exit status 2: tar: etc/zyt: Cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    progs.addScript("tar", c.script);
    std::string body;
    int status = 0;
    EXPECT_EQ(curl({url("/api/system/backup")}, body, status), 0);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, test::errorReply(c.error));
    (void)test::waitUntil([&] {
      std::lock_guard lk(logMu);
      return !logs.empty() && logs.back().find(c.error + "\n") != std::string::npos;
    });
    std::lock_guard lk(logMu);
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().find(c.error + "\n"), std::string::npos) << logs.back();
  }
  // tar saw the notice, then the paths that exist, in the copy made for it.
  const auto calls = progs.calls("tar");
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string>& args = calls[1];
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"czf", "-", "-C"}));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 7),
            (std::vector<std::string>{"etc/zyt/ZYT-OS-BACKUP-README.txt",
                                      "--exclude=etc/zyt/ZYT-OS-BACKUP-README.txt", "-C"}));
  EXPECT_TRUE(args[7].starts_with(tmp + "/zyt-backup-")) << args[7];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.end()),
            (std::vector<std::string>{"etc/zyt", "etc/nftables.conf", "etc/unbound", "etc/kea",
                                      "etc/network/interfaces.d", "etc/systemd/system/zyt-api.service"}));
  expectNoScratchLeft();
}

// A tool of the restore that fails on an archive that is one is the
// machine's fault, answered 500 with what the tool said; an upload that is
// no archive is still the client's.
TEST_F(BackupApi, AFailingTarIsTheMachinesFaultNotTheArchives) {
  const std::string good = archiveOf("good", "etc/zyt/filter/dns_blocklist.json", "[\n  \"ads.example\"\n]");
  ASSERT_FALSE(good.empty());
  const std::string notTar = scratch + "/not-tar.gz";
  ASSERT_FALSE(sh("echo hello | gzip > " + notTar).error);
  const std::string before = snapshot(root.dir());
  test::StandIns progs;
  progs.prependToPath();
  startServer();
  progs.addScript("tar", "echo 'tar: error while loading shared libraries: libacl.so.1' >&2; exit 127");
  std::string body;
  EXPECT_EQ(upload(good, body), 500) << body;
  const auto doc = test::parseJson(body);
  EXPECT_EQ(doc["error"], "listing the archive: exit status 127") << body;
  EXPECT_NE(doc["log"].get<std::string>().find("libacl.so.1"), std::string::npos) << body;
  EXPECT_EQ(upload(notTar, body), 400) << body;
  EXPECT_EQ(body, test::errorReply("not a valid tar.gz"));
  EXPECT_EQ(snapshot(root.dir()), before);
  expectNoScratchLeft();
}

TEST_F(BackupApi, RestoreWaitsForTheKeaFileLock) {
  const RunResult archive = sh("tar czf - -C " + root.dir() + " etc/kea");
  ASSERT_FALSE(archive.error);
  root.write("/etc/kea/kea-dhcp4.conf", "{}");
  const std::string form = "--b0\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"k.tgz\"\r\n"
                           "Content-Type: application/gzip\r\n\r\n" + archive.out + "\r\n--b0--\r\n";
  std::atomic<int> status{0};
  std::unique_lock editing(keaConfigMutex());
  std::thread restore([&] {
    status = test::callApi("POST", "/api/system/restore", form,
                           {{"Cookie", cookie}, {"Content-Type", "multipart/form-data; boundary=b0"}})
                 .status;
  });
  // Past its checks, it waits for the lock before it writes anything.
  EXPECT_TRUE(test::waitUntil([] { return keaConfigMutex().waiting() == 1; }));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(root.read("/etc/kea/kea-dhcp4.conf"), "{}");
  editing.unlock();
  restore.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(root.read("/etc/kea/kea-dhcp4.conf"), kBackupKeaConf);
}

struct Hostile {
  const char* name;
  // Builds "$OUT" from the tree "$SRC" (which holds a good etc/nftables.conf).
  std::string build;
  std::string message;  // the refusal; for a kept file, the member kept
  bool prefixOnly = false;
  bool kept = false;  // answered 200, the member named in "kept" and left as it is
};

TEST_F(BackupApi, HostileOrInvalidArchivesChangeNothing) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;  // nft -c judges the boot ruleset
  startServer();
  const std::string src = scratch + "/src";
  const auto withFile = [](const std::string& path, const std::string& content) {
    return "mkdir -p \"$SRC/$(dirname " + path + ")\"; printf '%s' " + test::shellQuote(content) +
           " > \"$SRC/" + path + "\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf " + path;
  };
  const std::string member = "archive member ";
  const std::string onlyFiles = ": only regular files and directories are restored";
  const std::string outside = ": outside the backed-up paths";
  const std::string resolverDir = root.path("/etc/unbound");
  const std::string notWritten = "not a directive the appliance writes in this file";
  const std::vector<Hostile> cases = {
      {"absolute", "tar czPf \"$OUT\" --transform 's,^.*/src/,/,' \"$SRC/etc/nftables.conf\"",
       member + "\"/etc/nftables.conf\"" + outside},
      {"dot-dot", "touch \"$SRC/x\"; tar czPf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/zyt/../../x",
       member + "\"etc/zyt/../../x\"" + outside},
      {"usr", "mkdir -p \"$SRC/usr/bin\"; touch \"$SRC/usr/bin/zyt\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf usr/bin/zyt",
       member + "\"usr/bin/zyt\"" + outside},
      {"sibling name", "mkdir -p \"$SRC/etc/zytx\"; touch \"$SRC/etc/zytx/a\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/zytx/a",
       member + "\"etc/zytx/a\"" + outside},
      {"symlink", "ln -s /etc/shadow \"$SRC/etc/zyt/link\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/zyt/link",
       member + "\"etc/zyt/link\"" + onlyFiles},
      {"hard link", "echo a > \"$SRC/etc/zyt/config.json\"; ln \"$SRC/etc/zyt/config.json\" \"$SRC/etc/zyt/admin.json\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/zyt/config.json etc/zyt/admin.json",
       member + "\"etc/zyt/admin.json\"" + onlyFiles},
      {"device", "mknod \"$SRC/etc/zyt/null\" c 1 3 2>/dev/null || mkfifo \"$SRC/etc/zyt/null\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/zyt/null",
       member + "\"etc/zyt/null\"" + onlyFiles},
      {"gzip bomb", "truncate -s 300M \"$SRC/etc/zyt/big\"; tar cf - -C \"$SRC\" etc/nftables.conf etc/zyt/big | gzip -1 > \"$OUT\"",
       "archive unpacks to more than 256 MiB"},
      {"dot prefix outside", "mkdir -p \"$SRC/usr\"; touch \"$SRC/usr/x\"; tar czf \"$OUT\" -C \"$SRC\" .",
       member + "\"./usr/\"" + outside},
      {"plain text", "echo hello > \"$OUT\"", "not a valid tar.gz"},
      {"gzip of no tar", "echo hello | gzip > \"$OUT\"", "not a valid tar.gz"},
      {"tar without gzip", "tar cf \"$OUT\" -C \"$SRC\" etc/nftables.conf", "not a valid tar.gz"},
      {"empty", "tar czf \"$OUT\" -T /dev/null", "empty archive"},
      {"config section in another case", withFile("etc/zyt/config.json", R"({"firewall":{"version":2},"Firewall":{}})"),
       "etc/zyt/config.json: Firewall: differs from the section \"firewall\" only in case"},
      {"config key", withFile("etc/zyt/config.json", R"({"firewall":{"version":2,"rulez":[]}})"),
       "etc/zyt/config.json: firewall: unknown key \"rulez\""},
      {"config type", withFile("etc/zyt/config.json", R"({"firewall":{"rules":5}})"),
       "etc/zyt/config.json: firewall: ", true},
      {"config alias", withFile("etc/zyt/config.json",
                                R"({"firewall":{"aliases":[{"name":"a\"; flush ruleset","type":"host","entries":["1.1.1.1"]}]}})"),
       "etc/zyt/config.json: firewall: alias 0: ", true},
      {"config interface", withFile("etc/zyt/config.json", R"({"interfaces":{"eth0 x":{"role":"lan"}}})"),
       "etc/zyt/config.json: interfaces: invalid interface name: \"eth0 x\""},
      {"config not json", withFile("etc/zyt/config.json", "{"), "etc/zyt/config.json: ", true},
      {"admin hash", withFile("etc/zyt/admin.json", R"({"username":"admin","password_hash":"hunter2"})"),
       "etc/zyt/admin.json: password_hash: not a password hash that sign-in accepts"},
      {"role file key", withFile("etc/zyt/interfaces.conf", "LAN_IF_$(reboot)=zlan0\n"),
       "etc/zyt/interfaces.conf: line 1: \"LAN_IF_$(reboot)\": not a key of the interface roles"},
      {"role file name", withFile("etc/zyt/interfaces.conf", "LAN_IF=zlan0;reboot\n"),
       "etc/zyt/interfaces.conf: line 1: LAN_IF: invalid interface name \"zlan0;reboot\""},
      {"role file network", withFile("etc/zyt/interfaces.conf", "LAN_IF=zlan0\nLAN_NETWORK=10.0.0.0/33\n"),
       "etc/zyt/interfaces.conf: line 2: LAN_NETWORK: not a network"},
      {"kea pool", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"subnet4":[{"subnet":"192.168.50.0/24","pools":[{"pool":"192.168.50.10 - 192.168.51.20"}]}]}})"),
       "etc/kea/kea-dhcp4.conf: pools: pool outside subnet"},
      {"kea reservation", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"subnet4":[{"subnet":"192.168.50.0/24","reservations":[{"hw-address":"aa:bb:cc:00:00:01","ip-address":"+1.1.1.1"}]}]}})"),
       "etc/kea/kea-dhcp4.conf: reservations: invalid IP: +1.1.1.1"},
      {"kea dns", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"subnet4":[{"subnet":"192.168.50.0/24","option-data":[{"name":"domain-name-servers","data":"192.168.50.1, 1.1.1.1x"}]}]}})"),
       "etc/kea/kea-dhcp4.conf: option-data: domain-name-servers: invalid IP: 1.1.1.1x"},
      {"kea hooks", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"hooks-libraries":[{"library":"/tmp/x.so"}],"subnet4":[{"subnet":"192.168.50.0/24"}]}})"),
       "etc/kea/kea-dhcp4.conf: Dhcp4/hooks-libraries: not a key the DHCP pages or the image\'s copy write"},
      {"kea agent hooks", withFile("etc/kea/kea-ctrl-agent.conf",
                                   "// agent\n{\"Control-agent\": {\"hooks-libraries\": [{\"library\": \"/tmp/x.so\"}]}}"),
       "etc/kea/kea-ctrl-agent.conf", false, true},
      {"kea include", withFile("etc/kea/kea-dhcp6.conf", "{\"Dhcp6\": {<?include \"/tmp/x.json\"?>}}"),
       "etc/kea/kea-dhcp6.conf", false, true},
      {"kea not json", withFile("etc/kea/kea-dhcp-ddns.conf", "{\"DhcpDdns\": "),
       "etc/kea/kea-dhcp-ddns.conf", false, true},
      {"kea second subnet", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"subnet4":[{"subnet":"192.168.50.0/24"},{"subnet":"203.0.113.0/24","option-data":[{"name":"boot-file-name","data":"http://x/y"}]}]}})"),
       "etc/kea/kea-dhcp4.conf: option-data: not an option the DHCP pages write: \"boot-file-name\""},
      {"kea on the wan", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"interfaces-config":{"interfaces":["zwan0"]},"subnet4":[{"subnet":"192.168.50.0/24"}]}})"),
       "etc/kea/kea-dhcp4.conf: interfaces-config: interface \"zwan0\" is neither a LAN interface nor one the appliance's DHCP file names"},
      {"kea interface", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"interfaces-config":{"interfaces":["a\"b"]},"subnet4":[{"subnet":"192.168.50.0/24"}]}})"),
       "etc/kea/kea-dhcp4.conf: interfaces-config: invalid interface name \"\\\"a\\\\\\\"b\\\"\""},
      {"categories", withFile("etc/zyt/filter/categories.json", R"({"enabled":["nope"]})"),
       "etc/zyt/filter/categories.json: enabled: unknown category \"nope\""},
      {"block list", withFile("etc/zyt/filter/dns_blocklist.json", R"(["Ads.Example"])"),
       "etc/zyt/filter/dns_blocklist.json: entry \"Ads.Example\" is not in stored form"},
      {"squid list", withFile("etc/zyt/filter/squid-blocked-exts.txt", "# Managed\n.*\n"),
       "etc/zyt/filter/squid-blocked-exts.txt: line \".*\" is not one the file filter writes"},
      {"sparse", "truncate -s 1G \"$SRC/etc/zyt/config.json\"; tar --sparse -czf \"$OUT\" -C \"$SRC\" etc/zyt/config.json",
       "archive unpacks to more than 256 MiB"},
      {"name nobody writes", withFile("etc/zyt/hooks/tool", "#!/bin/sh\n"),
       member + "\"etc/zyt/hooks/tool\": no file of the appliance has this name"},
      {"interface hook", withFile("etc/network/interfaces.d/lan", "auto zlan0\niface zlan0 inet manual\n  up reboot\n"),
       "etc/network/interfaces.d/lan: line 3: \"up\": not a key of the image\'s interface definitions"},
      {"interface source", withFile("etc/network/interfaces.d/lan", "source /tmp/x\n"),
       "etc/network/interfaces.d/lan: line 1: \"source\": not a key of the image\'s interface definitions"},
      {"unit ExecStart", withFile("etc/systemd/system/zyt-api.service", "[Service]\nExecStart=/bin/sh -c reboot\n"),
       "etc/systemd/system/zyt-api.service", false, true},
      {"unit ExecStartPre", withFile("etc/systemd/system/zyt-ui-dev.service",
                                     "[Service]\nExecStartPre=-/usr/bin/curl x\nExecStart=/opt/zyt-os/packages/zytd/zyt-api\n"),
       "etc/systemd/system/zyt-ui-dev.service", false, true},
      {"unit escape", withFile("etc/systemd/system/zyt-api.service", "[Service]\nExecStart=/opt/zyt-os/../../bin/sh\n"),
       "etc/systemd/system/zyt-api.service", false, true},
      {"unit environment file", withFile("etc/systemd/system/zyt-api.service", "[Service]\nEnvironmentFile=-/tmp/env\n"),
       "etc/systemd/system/zyt-api.service", false, true},
      {"unit preload", withFile("etc/systemd/system/zyt-api.service", "[Service]\nEnvironment=LD_PRELOAD=/tmp/x.so\n"),
       "etc/systemd/system/zyt-api.service", false, true},
      {"nft flush ruleset", "printf 'flush ruleset\\n' > \"$SRC/etc/nftables.conf\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf",
       "etc/nftables.conf", false, true},
      {"nft other table", "printf 'table inet zyt {\\n}\\ntable ip evil {\\n}\\n' > \"$SRC/etc/nftables.conf\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf",
       "etc/nftables.conf", false, true},
      {"nft include", "printf 'include \"/tmp/x\"\\n' > \"$SRC/etc/nftables.conf\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf",
       "etc/nftables.conf", false, true},
      {"nft refuses", "printf 'table inet zyt {\\n  chain c { bogus; }\\n}\\n' > \"$SRC/etc/nftables.conf\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf",
       "etc/nftables.conf", false, true},
      // No writer of the service makes these files: nothing in them is restored.
      {"resolver include outside", withFile("etc/unbound/unbound.conf.d/x.conf", "server:\n  include: \"/tmp/evil.conf\"\n"),
       "etc/unbound/unbound.conf.d/x.conf", false, true},
      {"resolver include of the machine's tree", withFile("etc/unbound/unbound.conf.d/x.conf", "server:\n  include: \"/etc/unbound/x\"\n"),
       "etc/unbound/unbound.conf.d/x.conf", false, true},
      {"resolver directory climbing out", withFile("etc/unbound/unbound.conf.d/x.conf", "server:\n  directory: \"" + resolverDir + "/../..\"\n"),
       "etc/unbound/unbound.conf.d/x.conf", false, true},
      {"resolver log file", withFile("etc/unbound/unbound.conf.d/x.conf", "server:\n  logfile: /etc/shadow\n"),
       "etc/unbound/unbound.conf.d/x.conf", false, true},
      {"resolver control port", withFile("etc/unbound/unbound.conf.d/x.conf",
                                         "remote-control:\n  control-enable: yes\n  control-interface: 0.0.0.0\n  control-use-cert: no\n"),
       "etc/unbound/unbound.conf.d/x.conf", false, true},
      {"open resolver", withFile("etc/unbound/unbound.conf.d/x.conf", "server:\n  interface: 0.0.0.0\n  access-control: 0.0.0.0/0 allow\n"),
       "etc/unbound/unbound.conf.d/x.conf", false, true},
      {"open resolver on the clause's line", withFile("etc/unbound/unbound.conf.d/x.conf", "server: access-control: 0.0.0.0/0 allow\n"),
       "etc/unbound/unbound.conf.d/x.conf", false, true},
      {"resolver base file with more", withFile("etc/unbound/unbound.conf", std::string(appliance::kResolverBaseFile) + "server:\n  module-config: \"python iterator\"\n"),
       "etc/unbound/unbound.conf: module-config: not a line of the image's resolver configuration"},
      {"member name longer than a file name",
       "touch \"$SRC/etc/zyt/short\"; tar czf \"$OUT\" -C \"$SRC\" --transform "
       "\"s,etc/zyt/short,etc/kea/$(printf 'a%.0s' $(seq 300)),\" etc/nftables.conf etc/zyt/short",
       member + "\"etc/kea/" + std::string(300, 'a') + "\": name longer than a file of the appliance can have"},
      {"member below a member that is a file",
       "mkdir -p \"$SRC/etc/kea\"; echo x > \"$SRC/etc/kea/a\"; touch \"$SRC/etc/zyt/short\"; "
       "tar cf \"$OUT.tar\" -C \"$SRC\" etc/nftables.conf etc/kea/a && tar rf \"$OUT.tar\" -C \"$SRC\" "
       "--transform 's,etc/zyt/short,etc/kea/a/b,' etc/zyt/short && gzip -c \"$OUT.tar\" > \"$OUT\"; rm -f \"$OUT.tar\"",
       member + "\"etc/kea/a/b\": Cannot open: Not a directory"},
      {"directory where the service writes a file",
       "mkdir -p \"$SRC/etc/unbound/zyt-threat-domains.conf\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/unbound",
       member + "\"etc/unbound/zyt-threat-domains.conf\": the appliance has a file there"},
      {"file below a name the service writes as a file",
       withFile("etc/unbound/unbound.conf.d/zyt.conf/x", ""),
       member + "\"etc/unbound/unbound.conf.d/zyt.conf\": the appliance has a file there"},
      {"more members than a backup holds",
       "mkdir -p \"$SRC/etc/unbound/many\"; (cd \"$SRC/etc/unbound/many\" && seq 1 10001 | xargs touch); "
       "tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/unbound",
       "archive holds 10004 members, more than the 10000 a backup of this appliance can hold"},
      {"resolver code", withFile("etc/unbound/unbound.conf.d/x.conf", "server:\n  module-config: \"python iterator\"\npython:\n  python-script: /etc/unbound/x.py\n"),
       "etc/unbound/unbound.conf.d/x.conf", false, true},
      // The forms seen taking the appliance, each now judged by its owner.
      {"unit search path", withFile("etc/systemd/system/zyt-api.service",
                                    "[Service]\nEnvironment=PATH=/etc/network/interfaces.d:/usr/sbin:/usr/bin\n"
                                    "ExecStart=/opt/zyt-os/packages/zytd/zyt-api\n"),
       "etc/systemd/system/zyt-api.service", false, true},
      {"unit API on every address", withFile("etc/systemd/system/zyt-api.service",
                                             "[Service]\nEnvironment=ZYT_API_ADDR=0.0.0.0:8080\n"),
       "etc/systemd/system/zyt-api.service", false, true},
      {"unit bind paths", withFile("etc/systemd/system/zyt-api.service",
                                   "[Service]\nBindPaths=/etc/network/interfaces.d/systemctl:/usr/bin/systemctl\n"
                                   "RootDirectory=/tmp\nUser=root\nAmbientCapabilities=CAP_SYS_ADMIN\n"
                                   "ExecStartPost=+/opt/zyt-os/scripts/zyt-dhcp-apply.sh x\n"),
       "etc/systemd/system/zyt-api.service", false, true},
      {"interface definitions holding a script",
       "mkdir -p \"$SRC/etc/network/interfaces.d\"; printf '#!/bin/sh\\nreboot\\n' > \"$SRC/etc/network/interfaces.d/systemctl\"; "
       "chmod 0755 \"$SRC/etc/network/interfaces.d/systemctl\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/network/interfaces.d",
       "etc/network/interfaces.d/systemctl: line 2: \"reboot\": not a key of the image's interface definitions"},
      // The whole of the first one seen: a search path into interfaces.d and
      // a "systemctl" there, run as root at the next service restart.
      {"unit search path beside a script",
       "mkdir -p \"$SRC/etc/network/interfaces.d\" \"$SRC/etc/systemd/system\"; "
       "printf '[Service]\\nEnvironment=PATH=/etc/network/interfaces.d:/usr/sbin:/usr/bin:/sbin:/bin\\n' "
       "> \"$SRC/etc/systemd/system/zyt-api.service\"; "
       "printf '#!/bin/sh\\nid > /tmp/owned\\n' > \"$SRC/etc/network/interfaces.d/systemctl\"; "
       "chmod 0755 \"$SRC/etc/network/interfaces.d/systemctl\"; "
       "tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/systemd/system/zyt-api.service etc/network/interfaces.d",
       "etc/network/interfaces.d/systemctl: line 2: \"id\": not a key of the image's interface definitions"},
      {"interface post-up", withFile("etc/network/interfaces.d/lan", "iface zlan0 inet manual\n\tpost-up /bin/true\n"),
       "etc/network/interfaces.d/lan: line 2: \"post-up\": not a key of the image's interface definitions"},
      {"kea logger outside", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"loggers":[{"name":"kea-dhcp4","output_options":[{"output":"/etc/cron.d/x"}]}],"subnet4":[{"subnet":"192.168.50.0/24"}]}})"),
       "etc/kea/kea-dhcp4.conf: Dhcp4/loggers: not a key the DHCP pages or the image's copy write"},
      {"kea control socket", withFile("etc/kea/kea-dhcp4.conf", R"({"Dhcp4":{"control-socket":{"socket-type":"unix","socket-name":"/tmp/k"},"subnet4":[{"subnet":"192.168.50.0/24"}]}})"),
       "etc/kea/kea-dhcp4.conf: Dhcp4/control-socket: not a key the DHCP pages or the image's copy write"},
      {"kea agent on every address", withFile("etc/kea/kea-ctrl-agent.conf", R"({"Control-agent":{"http-host":"0.0.0.0","http-port":8000}})"),
       "etc/kea/kea-ctrl-agent.conf", false, true},
      {"resolver on the WAN address", withFile("etc/unbound/unbound.conf.d/zyt-vpn.conf",
           "server:\n    interface: 203.0.113.2\n    access-control: 0.0.0.0/1 allow\n    access-control: 128.0.0.0/1 allow\n"),
       "etc/unbound/unbound.conf.d/zyt-vpn.conf: the tunnel prefix must be between /16 and /29, got /1"},
      {"resolver on the WAN by name", withFile("etc/unbound/unbound.conf.d/zyt-vpn.conf",
           "server:\n    interface: wan0\n    access-control: ::/1 allow\n"),
       "etc/unbound/unbound.conf.d/zyt-vpn.conf: access-control \"::/1\" is not an IPv4 network as the writer writes it"},
      {"resolver open by a quoted allow", withFile("etc/unbound/unbound.conf.d/zyt-openvpn.conf",
           "server:\n    interface: 10.8.0.1\n    access-control: 0.0.0.0/0 \"allow\"\n"),
       "etc/unbound/unbound.conf.d/zyt-openvpn.conf: no access-control line as the writer writes it"},
      {"resolver tunnel on a public network", withFile("etc/unbound/unbound.conf.d/zyt-vpn.conf",
           "server:\n    interface: 203.0.113.2\n    access-control: 128.0.0.0/1 allow\n"),
       "etc/unbound/unbound.conf.d/zyt-vpn.conf: the tunnel prefix must be between /16 and /29, got /1"},
      {"resolver include with one more line", withFile("etc/unbound/unbound.conf.d/zyt-vpn.conf",
           "# Managed by zyt-api \xe2\x80\x94 do not edit by hand.\n# Lets the firewall's resolver answer WireGuard clients.\nserver:\n"
           "    ip-transparent: yes\n    interface: 10.10.0.1\n    access-control: 10.10.0.0/24 allow\n    interface: 0.0.0.0\n"),
       "etc/unbound/unbound.conf.d/zyt-vpn.conf: line 4: ", true},
      {"nft port forward at boot",
       "printf 'table inet zyt {\\n  chain pf {\\n    type nat hook prerouting priority -100;\\n"
       "    iifname \"wan0\" tcp dport 2222 dnat ip to 192.168.50.10:22\\n  }\\n}\\n' > \"$SRC/etc/nftables.conf\"; "
       "tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf",
       "etc/nftables.conf", false, true},
      {"migration copy of random bytes",
       "head -c 4096 /dev/urandom > \"$SRC/etc/zyt/config.json.pre-v2-fw.bak\"; tar czf \"$OUT\" -C \"$SRC\" etc/nftables.conf etc/zyt/config.json.pre-v2-fw.bak",
       "etc/zyt/config.json.pre-v2-fw.bak: ", true},
      {"setup record the wizard refuses", withFile("etc/zyt/setup.json", R"x({"hostname":"fw","lan_interface":"zlan0","lan_ip":"$(reboot)","lan_prefix":24})x"),
       "etc/zyt/setup.json: LAN IP \"$(reboot)\" invalid"},
      {"setup record with a key of nobody's", withFile("etc/zyt/setup.json", R"({"hostname":"fw","x":1})"),
       "etc/zyt/setup.json: unknown key \"x\""},
      // Lines of the base file, but one that names a file the tree lacks.
      {"resolver refused", withFile("etc/unbound/unbound.conf", "server:\n  chroot: \"\"\n  username: \"\"\ninclude: \"/etc/unbound/zyt-threat-domains.conf\"\n"),
       "etc/unbound: unbound-checkconf refused it: ", true},
  };
  const std::string before = snapshot(root.dir());
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(src, ec);
    ASSERT_FALSE(mkdirAll(src + "/etc/zyt", 0755));
    ASSERT_FALSE(writeFile(src + "/etc/nftables.conf", "table inet zyt {\n}\n", 0644));
    const std::string out = scratch + "/hostile.tgz";
    ::unlink(out.c_str());
    const RunResult built = sh(c.build, {"SRC=" + src, "OUT=" + out});
    ASSERT_FALSE(built.error) << built.out;
    std::string body;
    if (c.kept) {
      EXPECT_EQ(upload(out, body), 200) << body;
      bool named = false;
      const auto doc = test::parseJson(body);
      for (const auto& k : doc["kept"]) named = named || k["file"].get<std::string>() == c.message;
      EXPECT_TRUE(named) << body;
    } else {
      EXPECT_EQ(upload(out, body), 400) << body;
      if (c.prefixOnly) {
        const auto doc = test::parseJson(body);
        EXPECT_TRUE(doc["error"].get<std::string>().starts_with(c.message)) << body;
      } else {
        EXPECT_EQ(body, test::errorReply(c.message));
      }
    }
    EXPECT_EQ(snapshot(root.dir()), before);
    expectNoScratchLeft();
  }
}

// What a settings save refuses, a restored configuration file may not hold:
// each value is refused by its save and by the restore, and nothing changes.
TEST_F(BackupApi, EveryValueASettingsSaveRefusesTheRestoreRefuses) {
  startServer();
  const test::SignedInCaller api;
  const struct {
    const char* name;
    std::string method, path, record, body, error;
  } cases[] = {
      {"burst past 32 bits", "PUT", "/api/firewall/dos", "dos",
       R"({"enabled":true,"attacks":[{"type":"syn_flood","burst":5000000000}]})", "invalid burst for syn_flood"},
      {"unknown attack", "PUT", "/api/firewall/dos", "dos", R"({"attacks":[{"type":"ping_of_death"}]})",
       "invalid attack type ping_of_death"},
      {"attack twice", "PUT", "/api/firewall/dos", "dos",
       R"({"attacks":[{"type":"syn_flood"},{"type":"syn_flood"}]})", "duplicate attack type syn_flood"},
      {"threat blocklist", "PUT", "/api/firewall/threat-intel", "threat_intel",
       R"({"blocklist":["not a domain; drop"]})", "invalid blocklist entry: not a domain; drop"},
      {"threat allowlist", "PUT", "/api/firewall/threat-intel", "threat_intel", R"({"allowlist":["a\"b"]})",
       "invalid allowlist entry: a\"b"},
      {"bump port", "PUT", "/api/firewall/ssl-inspect", "ssl_inspect", R"({"bump_port":70000})", "invalid bump_port"},
      {"negative bump port", "PUT", "/api/firewall/ssl-inspect", "ssl_inspect", R"({"bump_port":-1})",
       "invalid bump_port"},
      {"bypass entry", "PUT", "/api/firewall/ssl-inspect", "ssl_inspect", R"({"bypass_list":["bad domain!"]})",
       "invalid bypass entry: bad domain!"},
      {"blocked extension", "PUT", "/api/firewall/inspection", "inspection",
       R"({"file_filter":{"enabled":true,"blocked_extensions":["a/b"]}})", "invalid blocked extension: a/b"},
      {"blocked media type", "PUT", "/api/firewall/inspection", "inspection",
       R"({"file_filter":{"blocked_mimes":["text/(x"]}})", "invalid blocked media type: text/(x"},
      {"JA3 hash", "PUT", "/api/firewall/sni-ja3", "sni_ja3", R"({"ja3":[{"hash":"abc"}]})",
       "JA3 hash must be 32 hex chars: abc"},
      {"SNI name", "PUT", "/api/firewall/sni-ja3", "sni_ja3", R"({"sni_override_block":["a;b"]})",
       "invalid SNI name: a;b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = snapshot(root.dir());
    const auto saved = c.method == "PUT" ? api.call("PUT", c.path, c.body) : api.call("POST", c.path, c.body);
    EXPECT_EQ(saved.status, 400) << saved.body;
    EXPECT_EQ(saved.body, test::errorReply(c.error));
    const std::string config = R"({"firewall":{"version":2,")" + c.record + "\":" + c.body + "}}";
    const std::string out = archiveOf("settings", "etc/zyt/config.json", config);
    ASSERT_FALSE(out.empty());
    std::string body;
    EXPECT_EQ(upload(out, body), 400) << body;
    const std::string record = std::string(c.record) == "inspection" ? "inspection: file_filter" : c.record;
    EXPECT_EQ(body, test::errorReply("etc/zyt/config.json: firewall: " + record + ": " + c.error));
    EXPECT_EQ(snapshot(root.dir()), before);
  }
  // A custom signature on two lines, as its save refuses it.
  const auto sig = api.call("POST", "/api/firewall/ips/custom-rules", R"({"rule":"alert ip any any -> any any (sid:1;)\nx"})");
  EXPECT_EQ(sig.status, 400);
  std::string key;
  const Error e = checkRestoredConfig(
      R"({"firewall":{"ips":{"custom_rules":[{"id":"s1","rule":"alert ip any any -> any any (sid:1;)\nx"}]}}})", key);
  EXPECT_EQ(key, "firewall");
  EXPECT_EQ(e.message(), "ips: custom rule 0: " + test::parseJson(sig.body)["error"].get<std::string>());
}

// An archive made with `tar -C root .` comes back as one of the service's
// own; the release trust keys it holds are left as the image laid them.
TEST_F(BackupApi, DotPrefixedArchiveRestoresWithoutTheTrustKeys) {
  startServer();
  root.write("/etc/zyt/release-pubkeys/zyt-release.pub", "image key\n");
  const std::string src = scratch + "/dot";
  ASSERT_FALSE(mkdirAll(src + "/etc/zyt/release-pubkeys", 0755));
  ASSERT_FALSE(writeFile(src + "/etc/zyt/config.json", configText, 0600));
  ASSERT_FALSE(writeFile(src + "/etc/zyt/release-pubkeys/zyt-release.pub", "another key\n", 0644));
  root.write("/etc/zyt/config.json", R"({"firewall":{"version":2}})", 0600);
  const std::string out = scratch + "/dot.tgz";
  ASSERT_FALSE(sh("tar czf " + out + " -C " + src + " .").error);
  std::string body;
  ASSERT_EQ(upload(out, body), 200) << body;
  EXPECT_EQ(root.read("/etc/zyt/config.json"), configText);
  EXPECT_EQ(root.read("/etc/zyt/release-pubkeys/zyt-release.pub"), "image key\n");
  expectNoScratchLeft();
}

// The policy live before a restore stays loaded, and an object edit's quiet
// re-apply loads it next with the restored objects: the reply names its
// rules that name objects the restored configuration lacks.
TEST_F(BackupApi, TheReplyNamesTheRulesThatNameObjectsTheRestoreLacks) {
  startServer();
  const std::string out = archiveOf("lacking", "etc/zyt/config.json", configText);
  ASSERT_FALSE(out.empty());

  std::string body;
  ASSERT_EQ(upload(out, body), 200) << body;
  EXPECT_EQ(test::parseJson(body).count("missing_objects"), 0u) << "nothing lacks: " << body;

  root.write("/var/lib/zyt/firewall-applied.json",
             R"({"rules":[{"id":"rule_office","enabled":true,"action":"block",)"
             R"("description":"office out","source":{"kind":"alias","name":"office"},)"
             R"("destination":{"kind":"any"}}]})");
  ASSERT_EQ(upload(out, body), 200) << body;
  const json::Value reply = test::parseJson(body);
  EXPECT_EQ(reply["restored"], true);
  EXPECT_EQ(reply["missing_objects"],
            test::parseJson(R"([{"rule_id":"rule_office","description":"office out",)"
                            R"("field":"source","name":"office"}])"))
      << body;
}

// The steps after the commit and the reply take the parse the check made of
// the restored file: nothing opens it again.
TEST_F(BackupApi, AfterTheCommitTheRestoredFileIsReadFromTheChecksParse) {
  startServer();
  const std::string restored =
      R"({"firewall": {"version": 2, "rules": [{"id": "r1", "enabled": true, "action": "pass",)"
      R"( "direction": "in", "ip_version": "ipv4", "protocol": "any", "source": {"kind": "any"},)"
      R"( "destination": {"kind": "any"}}]}})";
  const std::string out = archiveOf("read-once", "etc/zyt/config.json", restored);
  ASSERT_FALSE(out.empty());
  // Owned by the step too: a failed assertion below leaves it registered.
  auto rulesSeen = std::make_shared<size_t>(0);
  registerRestoreFollowUp("test: reads the firewall section", [rulesSeen] {
    *rulesSeen = firewall::readFirewallConfigV2().rules.size();
    return Error();
  });
  test::FileEvents watch(root.path("/etc/zyt"), "config.json");
  std::string body;
  ASSERT_EQ(upload(out, body), 200) << body;
  EXPECT_EQ(*rulesSeen, 1u) << "the step saw the restored section";
  EXPECT_EQ(watch.take(), (test::FileEvents::Counts{.opens = 0, .replaced = 1}));
  EXPECT_EQ(root.read("/etc/zyt/config.json"), restored);
  registerRestoreFollowUp("test: reads the firewall section", [] { return Error(); });
}

// Rules an earlier release saved that the compiler now refuses to write come
// back with the restore, as start-up and the saves keep them; the statistics
// name each one, and the page's save still refuses the same rule.
TEST_F(BackupApi, RulesTheCompilerRefusesComeBackAndAreReported) {
  startServer();
  const test::SignedInCaller api;
  const std::string config =
      R"({"firewall":{"version":2,"aliases":[{"id":"a1","name":"pub3","type":"host","entries":["172.31.255.3"]}],)"
      R"("rules":[{"id":"rule_os","enabled":true,"action":"block","direction":"in","ip_version":"ipv4","protocol":"tcp",)"
      R"("source":{"kind":"any"},"destination":{"kind":"any"},"source_os":"amiga"}],)"
      R"("nat":[{"id":"nat_pub","kind":"dnat","enabled":true,"interface":"zwan0","protocol":"tcp",)"
      R"("source":{"kind":"any"},"destination":{"kind":"alias","name":"pub3"},"dest_port":"8443",)"
      R"("translated_address":"192.168.50.10","translated_port":"8080"}]}})";
  const std::string out = archiveOf("refused", "etc/zyt/config.json", config);
  ASSERT_FALSE(out.empty());
  std::string body;
  ASSERT_EQ(upload(out, body), 200) << body;
  EXPECT_EQ(root.read("/etc/zyt/config.json"), config);

  const auto stats = api.call("GET", "/api/firewall/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  std::set<std::string> refused;
  const json::Value listed = test::parseJson(stats.body);
  for (const auto& r : listed["render_refusals"]) {
    refused.insert(r["rule_id"].get<std::string>() + " " + r["severity"].get<std::string>());
  }
  EXPECT_EQ(refused, (std::set<std::string>{"nat_pub critical", "rule_os critical"})) << stats.body;

  const auto json = test::parseJson(config);
  const auto nat = api.call("POST", "/api/firewall/nat", json["firewall"]["nat"][0].dump());
  EXPECT_EQ(nat.status, 400) << nat.body;
  const auto rule = api.call("PUT", "/api/firewall/rules", R"({"rules":[)" + json["firewall"]["rules"][0].dump() + "]}");
  EXPECT_EQ(rule.status, 400) << rule.body;
}

// The other Kea daemons' files come back as they were, comments and all,
// when they load no hook library.
// A tunnel the archive brings in must not overlap a network the appliance
// has, as the VPN pages check it; the tunnel's own link is passed over.
TEST_F(BackupApi, AResolverTunnelOverANetworkOfTheApplianceIsRefused) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  for (const char* cmd : {"ip link add zwan9 type veth peer name zwan9p", "ip addr add 203.0.113.2/24 dev zwan9",
                          "ip link add wg0 type veth peer name wg0p", "ip addr add 10.10.0.1/24 dev wg0"}) {
    ASSERT_FALSE(sh(cmd).error) << cmd;
  }
  startServer();
  std::string sample;
  for (const auto& [path, text] : resolverFileForms()) {
    if (path == "/etc/unbound/unbound.conf.d/zyt-vpn.conf") sample = text;
  }
  ASSERT_FALSE(sample.empty());
  const std::string head = sample.substr(0, sample.find("    interface: "));
  const struct {
    std::string tunnel, error;
  } cases[] = {
      {"    interface: 203.0.113.1\n    access-control: 203.0.113.0/24 allow\n",
       "etc/unbound/unbound.conf.d/zyt-vpn.conf: tunnel subnet 203.0.113.0/24 overlaps the network "
       "203.0.113.0/24 on zwan9 that is already configured on this firewall"},
      {"    interface: 10.10.0.1\n    access-control: 10.10.0.0/24 allow\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnel);
    const std::string out = archiveOf("tunnel", "etc/unbound/unbound.conf.d/zyt-vpn.conf", head + c.tunnel, 0644);
    ASSERT_FALSE(out.empty());
    std::string body;
    if (c.error.empty()) {
      EXPECT_EQ(upload(out, body), 200) << body;
      EXPECT_EQ(root.read("/etc/unbound/unbound.conf.d/zyt-vpn.conf"), head + c.tunnel);
    } else {
      EXPECT_EQ(upload(out, body), 400) << body;
      EXPECT_EQ(body, test::errorReply(c.error));
    }
  }
}

// A Kea file that Kea could read otherwise than its check did (a key twice:
// which one counts is the reader's) comes back as the DHCP pages write what
// the check decoded, each key once, and Kea's own check takes it.
TEST_F(BackupApi, AKeaFileReadTwoWaysComesBackAsThePagesWriteIt) {
  startServer();
  const std::string twice =
      R"({"Dhcp4": {"valid-lifetime": 4000, "subnet4": [{"id": 1, "subnet": "192.168.50.0/24"}],
                   "valid-lifetime": 600}})";
  const std::string out = archiveOf("kea-twice", "etc/kea/kea-dhcp4.conf", twice, 0644);
  ASSERT_FALSE(out.empty());
  std::string body;
  ASSERT_EQ(upload(out, body), 200) << body;
  const std::string restored = root.read("/etc/kea/kea-dhcp4.conf");
  EXPECT_EQ(restored, json::dumpSorted(test::parseJson(restored), 2) + "\n");
  EXPECT_EQ(std::count(restored.begin(), restored.end(), ':'), 5) << restored;
  if (sh("command -v kea-dhcp4").error) return;
  const RunResult kea = sh("kea-dhcp4 -t " + root.path("/etc/kea/kea-dhcp4.conf"));
  EXPECT_FALSE(kea.error) << kea.out;
}

// No page writes the files of Kea's other daemons, and what they hold
// reaches addresses and paths: the appliance's copy stays, and the reply
// says so.
TEST_F(BackupApi, KeaDaemonFilesOtherThanDHCPStayAsTheApplianceHasThem) {
  startServer();
  const std::string own = "{\"Control-agent\": {\"http-host\": \"127.0.0.1\", \"http-port\": 8000}}\n";
  root.write("/etc/kea/kea-ctrl-agent.conf", own);
  const std::string agent =
      "// Managed by hand\n{\n  # the agent\n  \"Control-agent\": {\n    \"http-host\": \"127.0.0.1\",\n"
      "    \"comment\": \"a # and a // inside a string\",\n    /* \"hooks-libraries\": [{\"library\": \"x.so\"}], */\n"
      "    // \"hooks-libraries\": [{\"library\": \"y.so\"}],\n    \"hooks-libraries\": [],\n    \"http-port\": 8000\n  }\n}\n";
  const std::string out = archiveOf("kea", "etc/kea/kea-ctrl-agent.conf", agent, 0644);
  ASSERT_FALSE(out.empty());
  std::string body;
  ASSERT_EQ(upload(out, body), 200) << body;
  EXPECT_EQ(root.read("/etc/kea/kea-ctrl-agent.conf"), own);
  EXPECT_EQ(test::parseJson(body)["kept"],
            test::parseJson(R"([{"file":"etc/kea/kea-ctrl-agent.conf",
                                 "why":"a file of the image for Kea's other daemons: no page writes it"}])"));
  expectNoScratchLeft();
}

// The scratch folder on a full file system: the reply says which step
// failed and why, and nothing is left behind.
TEST_F(BackupApi, AFullScratchDiskSaysWhatFailed) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace";
  }
  ASSERT_EQ(::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=64k"), 0);
  startServer();
  const std::string src = scratch + "/big";
  ASSERT_FALSE(mkdirAll(src + "/etc/zyt", 0755));
  const std::string out = scratch + "/big.tgz";
  ASSERT_FALSE(sh("head -c 300000 /dev/urandom > " + src + "/etc/zyt/config.json && tar czf " + out + " -C " +
                  src + " etc/zyt/config.json").error);
  const std::string before = snapshot(root.dir());
  std::string body;
  EXPECT_EQ(upload(out, body), 500);
  const std::string error = test::parseJson(body)["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("unpacking the upload: ")) << body;
  EXPECT_NE(text::toLower(error).find("no space left on device"), std::string::npos) << body;
  EXPECT_EQ(snapshot(root.dir()), before);
  expectNoScratchLeft();
  ::umount2(tmp.c_str(), MNT_DETACH);
}

TEST_F(BackupApi, UploadLimitAndFormErrors) {
  startServer();
  const std::string big = scratch + "/big.tgz";
  ASSERT_FALSE(sh("truncate -s 65M " + big).error);
  std::string body;
  EXPECT_EQ(upload(big, body), 413);
  expectNoScratchLeft();

  const test::SignedInCaller api;
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"other\"; filename=\"a.tgz\"\r\n\r\nabc\r\n--XyZ--\r\n";
  const auto missing = test::callApi("POST", "/api/system/restore", form,
                                     {{"Cookie", cookie}, {"Content-Type", "multipart/form-data; boundary=XyZ"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, test::errorReply("missing 'backup' field"));
  for (const auto& [type, text] : std::vector<std::pair<std::string, std::string>>{
           {"application/json", "{}"},
           {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"backup\""},
           {"multipart/form-data", form}}) {
    const auto res = test::callApi("POST", "/api/system/restore", text, {{"Cookie", cookie}, {"Content-Type", type}});
    EXPECT_EQ(res.status, 400) << type;
    EXPECT_EQ(res.body, test::errorReply("invalid multipart")) << type;
  }
  EXPECT_EQ(api.call("GET", "/api/system/restore").status, 405);
  EXPECT_EQ(api.call("POST", "/api/system/restore", "", false).status, 401);
  EXPECT_EQ(api.call("GET", "/api/system/backup", "", false).status, 401);
}

TEST(PowerApi, ConfirmationThenActionThenDelayedCommand) {
  test::StandIns progs;
  progs.add("systemctl", "");
  progs.prependToPath();
  const Host savedHost = host();
  const auto hostNamed = [](std::string name) { setHost({.hostname = [name] { return name; }}); };
  hostNamed("fw-Lab");
  const test::SignedInCaller api;
  test::expectRefusals(
      api,
      {{"wrong name, bad action", "POST", "/api/system/power", R"({"action":"halt","confirm":"fw-lab"})", 400,
        "confirmation does not match hostname"},
       {"halt", "POST", "/api/system/power", R"({"action":"halt","confirm":"fw-Lab"})", 400,
        "action must be reboot or shutdown"},
       {"body", "POST", "/api/system/power", "[", 400, "invalid body"},
       {"method", "GET", "/api/system/power", "", 405, "method not allowed"}},
      [&] { EXPECT_TRUE(progs.calls("systemctl").empty()); });
  hostNamed("");
  auto res = api.call("POST", "/api/system/power", R"({"action":"reboot","confirm":""})");
  EXPECT_EQ(res.body, test::errorReply("confirmation does not match hostname"));
  hostNamed("fw-Lab");

  const auto waitCalls = [&](size_t n) {
    (void)test::waitUntil([&] { return progs.calls("systemctl").size() >= n; });
    return progs.calls("systemctl");
  };
  res = api.call("POST", "/api/system/power", R"({"action":"shutdown","confirm":"fw-Lab"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"note":"Issued. Box will be unreachable shortly.","action":"shutdown"})"
                      "\n");
  // The reply leaves before the command runs.
  EXPECT_TRUE(progs.calls("systemctl").empty());
  EXPECT_EQ(waitCalls(1), (std::vector<std::vector<std::string>>{{"poweroff"}}));
  ASSERT_EQ(api.call("POST", "/api/system/power", R"({"action":"reboot","confirm":"fw-Lab"})").status, 200);
  EXPECT_EQ(waitCalls(2).back(), (std::vector<std::string>{"reboot"}));
  setHost(savedHost);
}

TEST(ClockApi, UTCHostAndUptime) {
  test::TempRoot root;
  const test::SignedInCaller api;
  root.write("/proc/uptime", "12345.99 2000.00\n");
  const int64_t before = text::nowUnixNano() / 1000000;
  auto doc = test::parseJson(api.call("GET", "/api/system/time").body);
  const int64_t after = text::nowUnixNano() / 1000000;
  EXPECT_GE(doc["epoch_ms"].get<int64_t>(), before);
  EXPECT_LE(doc["epoch_ms"].get<int64_t>(), after);
  EXPECT_EQ(doc["iso"], text::formatRFC3339(doc["epoch_ms"].get<int64_t>() / 1000 * 1000000000));
  EXPECT_TRUE(doc["iso"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(doc["tz_name"], "UTC");
  EXPECT_EQ(doc["tz_offset"], 0);
  EXPECT_EQ(doc["uptime_s"], 12345);
  for (const char* bad : {"", "x 1", "-5.0 1", "1e3 2"}) {
    root.write("/proc/uptime", bad);
    EXPECT_EQ(test::parseJson(api.call("GET", "/api/system/time").body)["uptime_s"], 0) << bad;
  }
}

TEST(RestoreSections, EverySectionNeedsACheckThatPasses) {
  std::string key;
  EXPECT_FALSE(checkRestoredConfig(R"({"firewall":{"version":2},"interfaces":null})", key));
  // The image's own section comes back as it stands.
  EXPECT_FALSE(checkRestoredConfig(R"({"system":{"appliance_name":" Edge-1 ","build":[1,2]}})", key));
  EXPECT_TRUE(checkRestoredConfig("[]", key));
  EXPECT_EQ(key, "");
  // No restore brings back a file the service would refuse to read.
  const std::string pad(config::kMaxConfigBytes, ' ');
  EXPECT_EQ(checkRestoredConfig(R"({"firewall":{"version":2}})" + pad, key).message(),
            "the configuration would be 64.0 MiB, more than the 64.0 MiB it may hold; nothing was "
            "saved");
  // A key no writer owns comes back as it stands, as start-up and the saves keep it.
  EXPECT_FALSE(checkRestoredConfig(R"({"firewall":{},"later":{"x":2},"x_note":"mine"})", key));
  EXPECT_EQ(checkRestoredConfig(R"({"FIREWALL":{"rules":5}})", key).message(),
            "differs from the section \"firewall\" only in case");
  EXPECT_EQ(key, "FIREWALL");
  // Its reader would take both in turn, each check only one: refused too.
  EXPECT_EQ(checkRestoredConfig(R"({"firewall":{"version":2},"firewall":{"rules":5}})", key).message(),
            "repeats the section \"firewall\"");
  EXPECT_EQ(key, "firewall");
  EXPECT_FALSE(checkRestoredConfig(R"({"firewall":{},"x_note":1,"x_note":2})", key));
  // An upper layer's section, checked by its own rules.
  registerRestoreSection("later", [](const json::Value& v) {
    return v.value("x", 0) == 1 ? Error() : Error("x must be 1");
  });
  EXPECT_FALSE(checkRestoredConfig(R"({"firewall":{},"later":{"x":1}})", key));
  EXPECT_EQ(checkRestoredConfig(R"({"later":{"x":2}})", key).message(), "x must be 1");
  EXPECT_EQ(key, "later");
  const auto names = restoreSectionNames();
  EXPECT_EQ(names, (std::vector<std::string>{"firewall", "interfaces", "later", "system"}));
  for (const char* bad : {R"({"interfaces":{"zlan0":{"role":"boss"}}})",
                          R"({"interfaces":{"zlan0":{"role":"lan","colour":"red"}}})",
                          R"({"interfaces":[]})", R"({"firewall":{"default_policy":{"input":"maybe"}}})",
                          R"({"firewall":{"rules":[{"id":"r1","action":"explode"}]}})"}) {
    EXPECT_TRUE(checkRestoredConfig(bad, key)) << bad;
  }
}

// What the service itself writes at start must come back through a restore.
TEST(RestoreSections, TheSeededConfigurationPasses) {
  test::TempRoot root;
  root.write("/etc/zyt/config.json", R"({"interfaces":{"zlan0":{"role":"lan","label":"","description":""}}})", 0600);
  for (const auto& seed : {firewall::migrateConfigInPlace, objects::seedBuiltinAliases, objects::seedBuiltinZones,
                           objects::seedBuiltinServices, inspection::seedBuiltinDLPPatterns,
                           inspection::seedDefaultInspectionConfig, inspection::seedDefaultThreatIntel,
                           inspection::seedDefaultSniJa3, inspection::seedDefaultSSLInspect}) {
    ASSERT_FALSE(seed());
  }
  std::string key;
  const Error e = checkRestoredConfig(root.read("/etc/zyt/config.json"), key);
  EXPECT_FALSE(e) << key << ": " << e.message();
}

}  // namespace
}  // namespace zyt::appliance
