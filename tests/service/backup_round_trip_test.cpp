// A backup is worth what its restore gives back: for each state an appliance
// can be in, the running service's backup restores on a fresh appliance of
// the same image, every file byte for byte and the pages the same.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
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

// The image's files, the same on every appliance made from it. A resolver
// configuration as the demo writes it names its files under the root.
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
    root.write("/etc/unbound/unbound.conf",
               "server:\n    chroot: \"\"\n    username: \"\"\n    directory: \"" + root.path("/etc/unbound") +
                   "\"\ninclude: \"" + root.path("/etc/unbound/unbound.conf.d") + "/*.conf\"\ninclude: \"" +
                   root.path("/etc/unbound/zyt-threat-domains.conf") + "\"\n");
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

TEST_F(BackupRoundTrip, EveryStateRestoresOnAFreshApplianceByteForByte) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool killedSave;    // scratch of saves killed half-way, before and while it runs
    bool demoResolver;  // the resolver's files named under the root, as in the demo
  } states[] = {
      {"fresh", {}, false, false},
      {"configured with VPN and filters",
       {{"POST", "/api/firewall/aliases", R"({"name":"web","type":"host","entries":["192.168.50.10"]})"},
        {"PUT", "/api/firewall/rules", ruleList(1)},
        {"PUT", "/api/filter/lists", R"({"kind":"dns","items":["ads.example"]})"},
        {"PUT", "/api/filter/lists", R"({"kind":"http","items":["example.com/ads"]})"},
        {"PUT", "/api/dhcp/pool",
         R"({"pool_from":"192.168.50.100","pool_to":"192.168.50.199","gateway":"192.168.50.1","dns":"1.1.1.1","lease_ttl":3600})"},
        {"POST", "/api/vpn/wireguard/keypair", ""},
        {"PUT", "/api/vpn/wireguard", R"({"enabled":false,"listen_port":51820,"address":"10.10.0.1/24","endpoint":"vpn.example.net"})"},
        {"POST", "/api/vpn/wireguard/peers", R"({"name":"laptop"})"}},
       false, false},
      {"after a killed save",
       {{"PUT", "/api/filter/lists", R"({"kind":"dns","items":["ads.example"]})"}}, true, false},
      {"under a demo-like root",
       {{"PUT", "/api/filter/lists", R"({"kind":"dns","items":["ads.example"]})"}}, false, true},
  };
  const char* const killedScratch[] = {"/etc/zyt/config.json.tmp", "/etc/zyt/admin.json.tmp",
                                       "/etc/zyt/filter/dns_blocklist.json.tmp",
                                       "/etc/unbound/unbound.conf.d/zyt.conf.tmp"};
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    test::TempRoot src;
    src.write("/etc/zyt/admin.json", root_.read("/etc/zyt/admin.json"), 0600);
    src.write("/etc/zyt/config.json", R"({"firewall": {"version": 2}})", 0640);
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
      for (const Step& s : state.steps) {
        SCOPED_TRACE(s.method + " " + s.path);
        auto r = s.method == "PUT"    ? c.put(s.path, session, s.body, "application/json")
                 : s.method == "POST" ? c.post(s.path, session, s.body, "application/json")
                                      : c.get(s.path, session);
        ASSERT_TRUE(r);
        EXPECT_LT(r->status, 300) << r->body;
      }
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

    // The demo's files name its own root: its backup restores on that root
    // made fresh, as a demo's own backup does.
    test::TempRoot other;
    const test::TempRoot& fresh = state.demoResolver ? src : other;
    auto second = freshAppliance(fresh, state.demoResolver);
    const auto [status, body] = restore(second->port(), archive);
    ASSERT_EQ(status, 200) << body;
    EXPECT_FALSE(test::parseJson(body).contains("warnings")) << body;
    EXPECT_EQ(pages(second->port()), shown);
    second->stop();
    EXPECT_EQ(test::backedUpFiles(fresh), before);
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

}  // namespace
}  // namespace zyt
