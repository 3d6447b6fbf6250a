// The restore of an appliance's own backup, through the route's handler as
// the service serves it, beside `tar xzf` of the same archive: CPU of the
// process and of the programs it runs, round by round, the two taken in
// turn so that each ratio is of one moment of the machine.
//
// Usage: restore_bench [ROUNDS (5)] [RULES (10000)]. The appliance is a
// temporary root holding the benches' large policy (10,000 rules over 200
// aliases of 1,000 entries) and the image's files, the resolver's included,
// so the restore runs every check it runs on an appliance. Run it inside a
// network namespace of its own, as root: the restore sets the owners of the
// files it writes, under the temporary root only.
//
// For whole processes timed from outside (farm-bench --vs): "restore_bench
// --prepare DIR [RULES]" makes the appliance under DIR/root and its backup
// DIR/own.tar.gz; "restore_bench --restore DIR" is one restore of it in a
// process of its own, beside "tar xzf DIR/own.tar.gz -C DIR/tar".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "appliance/api/backup_api.h"
#include "appliance/backup.h"
#include "appliance/resolver_restore.h"
#include "big_policy.h"
#include "fresh_process.h"
#include "core/login.h"
#include "platform/files.h"
#include "platform/heap_release.h"
#include "platform/process.h"
#include "system/setup.h"
#include "vpn/vpn_restore_check.h"

namespace {

using namespace zyt;
using Clock = std::chrono::steady_clock;

using bench::median;

// The process's own and that of every program it ran and waited for.
double allCpu() { return bench::cpuSeconds() + bench::childrenCpuSeconds(); }

void put(const std::string& root, const std::string& path, std::string_view text, mode_t mode = 0644) {
  const std::string full = root + path;
  if (mkdirAll(std::filesystem::path(full).parent_path().string(), 0755) ||
      writeFile(full, std::string(text), mode)) {
    std::fprintf(stderr, "restore_bench: cannot write %s\n", full.c_str());
    std::exit(1);
  }
}

// The appliance: its configuration, account and interface files, and the
// image's DHCP, boot ruleset, interface definitions, unit and resolver.
void writeAppliance(const std::string& root, int rules) {
  // A network list's hosts as its save keeps them, /32 and /128: the
  // restore holds the file to that save's checks.
  firewall::FirewallConfigV2 cfg = bench::bigPolicy(rules);
  for (objects::Alias& a : cfg.aliases) {
    if (a.type != "network") continue;
    for (std::string& e : a.entries) {
      if (e.find('/') == std::string::npos) e += e.find(':') == std::string::npos ? "/32" : "/128";
    }
  }
  put(root, "/etc/zyt/config.json", bench::configDocument(cfg), 0640);
  put(root, "/etc/zyt/admin.json",
      R"({"username":"admin","password_hash":")" + core::sha512Crypt("pw", "benchsalt") +
          R"(","role":"superadmin"})",
      0600);
  put(root, "/etc/zyt/interfaces.conf", "WAN_IF=eth0\nLAN_IF=eth1\nDMZ_IF=eth2\nLAN_NETWORK=192.168.50.0/24\n");
  put(root, "/etc/kea/kea-dhcp4.conf",
      R"({"Dhcp4": {"interfaces-config": {"interfaces": ["eth1"]},
  "lease-database": {"type": "memfile", "persist": false}, "valid-lifetime": 4000,
  "subnet4": [{"id": 1, "subnet": "192.168.50.0/24",
    "pools": [{"pool": "192.168.50.100 - 192.168.50.200"}],
    "option-data": [{"name": "routers", "data": "192.168.50.1"}]}]}})",
      0640);
  put(root, "/etc/nftables.conf", "#!/usr/sbin/nft -f\ntable inet zyt {\n}\n", 0755);
  put(root, "/etc/network/interfaces.d/lan", "auto eth1\niface eth1 inet static\n    address 192.168.50.1/24\n");
  put(root, "/etc/systemd/system/zyt-api.service",
      "[Unit]\nDescription=ZYT OS API\n[Service]\nExecStart=/opt/zyt-os/packages/zytd/zyt-api\n");
  put(root, "/etc/unbound/unbound.conf", appliance::kResolverBaseFile);
  put(root, "/etc/unbound/zyt-threat-domains.conf", "");
  put(root, "/etc/unbound/unbound.conf.d/zyt.conf", "server:\n    interface: 127.0.0.1\n");
  if (mkdirAll(root + "/var/lib/zyt", 0755) || mkdirAll(root + "/tmp", 01777)) std::exit(1);
}

std::string multipartBody(const std::string& boundary, const std::string& archive) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"own.tar.gz\"\r\n"
         "Content-Type: application/gzip\r\n\r\n" +
         archive + "\r\n--" + boundary + "--\r\n";
}

// The appliance under `work`/root as the service would run it, with its
// checks and steps registered.
void enter(const std::string& work) {
  // The service's own heap settings.
  heap::setUpForService();
  const std::string root = work + "/root";
  setenv("ZYT_ROOT", root.c_str(), 1);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  vpn::registerVPNRestoreCheck();
  system::registerSetupRestoreFollowUp();
}

// Its backup, written to `work`/own.tar.gz.
bool backUp(const std::string& work, std::string& archive) {
  if (Error e = appliance::makeBackup(archive)) {
    std::fprintf(stderr, "restore_bench: backup: %s\n", e.message().c_str());
    return false;
  }
  return !writeFile(work + "/own.tar.gz", archive, 0600);
}

const std::string kBoundary = "zyt-bench-boundary-7f3a";
const std::string kContentType = "multipart/form-data; boundary=" + kBoundary;
const std::string kMethod = "POST", kTarget = "/api/system/restore";

// One restore through the route's handler; false when it did not answer 200.
bool restoreOnce(const std::string& body) {
  api::RequestView view{kMethod, kTarget, body, {{"Content-Type", kContentType}}, "127.0.0.1", "127.0.0.1"};
  const api::Request req(view, kTarget, {}, std::nullopt, nullptr);
  const api::Result res = appliance::handleSystemRestore(req);
  if (std::holds_alternative<api::Reply>(res) && std::get<api::Reply>(res).status() == 200) return true;
  const auto* f = std::get_if<api::Failure>(&res);
  std::fprintf(stderr, "restore_bench: the restore failed: %s\n", f ? f->message.c_str() : "no 200");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--prepare" && argc > 2) {
    const std::string work = argv[2];
    writeAppliance(work + "/root", argc > 3 ? std::atoi(argv[3]) : bench::kRules);
    enter(work);
    std::string archive;
    if (!backUp(work, archive) || mkdirAll(work + "/tar", 0700)) return 1;
    fmt::print("{}/own.tar.gz: {:.2f} MB\n", work, archive.size() / 1e6);
    return 0;
  }
  if (mode == "--restore" && argc > 2) {
    const std::string work = argv[2];
    enter(work);
    std::string archive;
    if (readFile(work + "/own.tar.gz", archive)) return 1;
    return restoreOnce(multipartBody(kBoundary, archive)) ? 0 : 1;
  }

  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rules = argc > 2 ? std::atoi(argv[2]) : bench::kRules;
  // Not named as a restore's scratch, which a restore elsewhere would sweep.
  char tmpl[] = "/tmp/zyt-bench-restore.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;
  writeAppliance(work + "/root", rules);
  enter(work);
  std::string archive;
  if (!backUp(work, archive)) return 1;
  const std::string archiveFile = work + "/own.tar.gz";
  const std::string body = multipartBody(kBoundary, archive);
  fmt::print("{} rules, backup {:.2f} MB, {} rounds\n", rules, archive.size() / 1e6, rounds);
  fmt::print("round  restore CPU s (wall)   tar xzf CPU s (wall)   ratio CPU\n");

  std::vector<double> restoreCpu, tarCpu, ratios;
  for (int round = 0; round < rounds; ++round) {
    double c0 = allCpu();
    auto t0 = Clock::now();
    if (!restoreOnce(body)) return 1;
    const double rCpu = allCpu() - c0;
    const double rWall = std::chrono::duration<double>(Clock::now() - t0).count();

    const std::string into = fmt::format("{}/tar-{}", work, round);
    if (mkdirAll(into, 0700)) return 1;
    c0 = allCpu();
    t0 = Clock::now();
    const RunResult x = runProcess({.argv = {"tar", "xzf", archiveFile, "-C", into}});
    const double tCpu = allCpu() - c0;
    const double tWall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (x.error) {
      std::fprintf(stderr, "restore_bench: tar xzf: %s\n", x.error.message().c_str());
      return 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(into, ec);

    restoreCpu.push_back(rCpu);
    tarCpu.push_back(tCpu);
    ratios.push_back(rCpu / tCpu);
    fmt::print("{:5}  {:.3f} ({:.3f})          {:.3f} ({:.3f})          {:.2f}\n", round + 1, rCpu, rWall,
               tCpu, tWall, rCpu / tCpu);
  }
  const double ratio = median(ratios);
  fmt::print("median {:.3f}                  {:.3f}                  {:.2f} (bar: at most 3) {}\n",
             median(restoreCpu), median(tarCpu), ratio, ratio <= 3 ? "PASS" : "FAIL");
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
