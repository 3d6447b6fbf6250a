// The apply bar: the confirmed apply of the benches' policy, step by step
// (read, routes and side steps, render, check, the rollback snapshot, arming,
// load with its record, health), beside the `nft -c` and `nft -f` runs it
// makes, in CPU time. Every nft run goes through a wrapper that notes its
// own CPU, so each step's nft share is known and the rest is ours. The bar
// is measured from outside: the whole apply beside a fresh `nft -c -f` and
// `nft -f` of the very file it loaded, run right after it.
//
// Usage: apply_bench [ROUNDS (3)] [SIZES (1000,10000)].
// Each size is applied untimed first, so every timed apply replaces a live
// policy of its own size, as a re-apply on the appliance does; each apply is
// confirmed before the next, and every second one follows a change of
// another table. The
// program moves into a network namespace of its own, where it makes the
// appliance's interfaces, before it runs ip or nft; systemd and the shaper
// script are stand-ins, the health check is answered by a server of its own.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <httplib.h>

#include "big_policy.h"
#include "fresh_process.h"
#include "firewall/confirmation_watch.h"
#include "firewall/confirmed_apply.h"
#include "firewall/route_appliers.h"
#include "firewall/ruleset_loader.h"
#include "model/applied_policy.h"
#include "model/interface_roles.h"
#include "objects/gateways.h"
#include "objects/route_rollback.h"
#include "objects/static_routes.h"
#include "platform/files.h"
#include "platform/netlink.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

using namespace zyt;
using firewall::ConfirmedApply;
using firewall::FirewallConfigV2;
using firewall::StepResult;

struct Cpu {
  double self = 0;
  double children = 0;
};

Cpu cpuNow() { return {bench::cpuSeconds(), bench::childrenCpuSeconds()}; }

using bench::median;

int die(const std::string& why) {
  std::fprintf(stderr, "apply_bench: %s\n", why.c_str());
  return 1;
}

Error run(const std::vector<std::string>& argv) {
  RunOptions o;
  o.argv = argv;
  const RunResult r = runProcess(o);
  return r.error ? errorf("{}: {}: {}", text::join(argv, " "), r.error.message(), r.err) : Error();
}

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/bash\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// One nft run as the wrapper noted it: its arguments and its CPU seconds.
struct NftRun {
  std::string args;
  double cpu = 0;
};

// Reads and empties the wrapper's log. Each run is two lines: the arguments,
// then bash's `times` (the shell's own line, then its children's).
std::vector<NftRun> takeNftRuns(const std::string& log) {
  std::ifstream in(log);
  std::vector<NftRun> out;
  std::string args;
  std::string self;
  std::string children;
  while (std::getline(in, args) && std::getline(in, self) && std::getline(in, children)) {
    double cpu = 0;
    std::istringstream fields(children);
    std::string f;
    while (fields >> f) {  // "0m1.234s"
      const size_t m = f.find('m');
      cpu += std::atof(f.substr(0, m).c_str()) * 60 + std::atof(f.substr(m + 1).c_str());
    }
    out.push_back({args, cpu});
  }
  std::ofstream(log, std::ios::trunc);
  return out;
}

// The checked and the loaded runs: the peers of the bar.
bool isPeer(const std::string& args) {
  return args.starts_with("-c -f ") || (args.starts_with("-f ") && args.ends_with("atomic.nft"));
}

// The routes the apply installs: two gateways and a few static routes.
void addRoutes(FirewallConfigV2& cfg) {
  cfg.gateways.push_back({"gw-a", "uplink_a", "eth0", "203.0.113.1", 0x1000, 1000});
  cfg.gateways.push_back({"gw-b", "uplink_b", "eth2", "172.16.10.254", 0x1001, 1001});
  for (int i = 0; i < 3; ++i) {
    objects::StaticRoute r;
    r.id = fmt::format("sr-{}", i);
    r.enabled = true;
    r.destination = fmt::format("10.{}.0.0/16", 200 + i);
    r.gateway = "192.168.1.254";
    r.interface = "eth1";
    cfg.static_routes.push_back(std::move(r));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  {
    std::istringstream list(argc > 2 ? argv[2] : "1000,10000");
    for (std::string n; std::getline(list, n, ',');) {
      if (std::atoi(n.c_str()) > 0) sizes.push_back(std::atoi(n.c_str()));
    }
  }

  if (::unshare(CLONE_NEWNET) != 0) {
    return die(std::string("no private network namespace: ") + std::strerror(errno));
  }
  if (Error err = run({"ip", "link", "set", "lo", "up"})) return die(err.message());
  if (Error err = bench::makeApplianceLinks()) return die(err.message());

  char rootTemplate[] = "/tmp/zyt-apply-bench.XXXXXX";
  if (!::mkdtemp(rootTemplate)) return die("no temporary directory");
  const std::string root = rootTemplate;
  struct RemoveRoot {
    std::string dir;
    ~RemoveRoot() { std::filesystem::remove_all(dir); }
  } removeRoot{root};
  for (const char* dir : {"/etc/zyt", "/var/lib/zyt", "/tmp", "/opt/zyt-os/scripts", "/bin"}) {
    std::filesystem::create_directories(root + dir);
  }
  std::ofstream(root + "/etc/zyt/interfaces.conf")
      << "WAN_IF=eth0\nLAN_IF=eth1\nDMZ_IF=eth2\nLAN_NETWORK=192.168.1.0/24\n";
  writeScript(root + "/opt/zyt-os/scripts/zyt-shaper-apply.sh", "exit 0\n");
  for (const char* name : {"systemd-run", "systemctl", "logger"}) {
    writeScript(root + "/bin/" + name, "exit 0\n");
  }
  const std::string nftLog = root + "/nft-runs.log";
  writeScript(root + "/bin/nft",
              fmt::format("/usr/sbin/nft \"$@\"\nrc=$?\n{{ echo \"$*\"; times; }} >>{}\nexit $rc\n",
                          nftLog));
  ::setenv("PATH", (root + "/bin:" + std::getenv("PATH")).c_str(), 1);
  ::setenv("ZYT_ROOT", root.c_str(), 1);
  ::setenv("ZYT_TEST_HEALTH_DELAY_MS", "1", 1);

  httplib::Server health;
  health.Get("/api/me", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  const int port = health.bind_to_any_port("127.0.0.1");
  if (port <= 0) return die("no port for the health check");
  ::setenv("ZYT_API_ADDR", fmt::format("127.0.0.1:{}", port).c_str(), 1);
  std::thread server([&] { health.listen_after_bind(); });
  struct StopServer {
    httplib::Server& s;
    std::thread& t;
    ~StopServer() {
      s.stop();
      t.join();
    }
  } stopServer{health, server};


  // The steps of ConfirmedApply::run, each timed; the watch is left out (it
  // confirms later, not while the user waits).
  const std::vector<std::pair<std::string, std::function<StepResult(ConfirmedApply&)>>> steps = {
      {"lock", [](ConfirmedApply& a) { return a.lock(); }},
      {"read", [](ConfirmedApply& a) { return a.readConfig(); }},
      {"routes, shaper, FQDN", [](ConfirmedApply& a) { a.prepare(); return StepResult(); }},
      {"render", [](ConfirmedApply& a) { return a.render(); }},
      {"check", [](ConfirmedApply& a) { return a.check(); }},
      {"snapshot", [](ConfirmedApply& a) { return a.snapshot(); }},
      {"arm", [](ConfirmedApply& a) { return a.arm(); }},
      {"load and record", [](ConfirmedApply& a) { return a.load(); }},
      {"health", [](ConfirmedApply& a) { return a.health(); }},
  };

  // One apply, step by step; false when a step fails. The nft runs it made
  // are added to `kinds`.
  struct Apply {
    std::map<std::string, Cpu> steps;
    std::map<std::string, std::pair<double, double>> nft;  // step: all nft, the peers
    std::map<std::string, double> kinds;
    double whole = 0;
    double peer = 0;
    double fresh = 0;  // a fresh `nft -c -f` and `nft -f` of the file it loaded
  };
  const auto applyOnce = [&](int rules, Apply& out) {
    ConfirmedApply apply(firewall::liveRouteAppliers());
    takeNftRuns(nftLog);
    for (const auto& [name, step] : steps) {
      const Cpu before = cpuNow();
      if (StepResult f = step(apply)) {
        die(fmt::format("{} at {} rules: {} {}", name, rules, f->message, f->detail.substr(0, 2000)));
        return false;
      }
      const Cpu after = cpuNow();
      auto& [nft, peer] = out.nft[name];
      for (const NftRun& r : takeNftRuns(nftLog)) {
        nft += r.cpu;
        if (isPeer(r.args)) peer += r.cpu;
        out.kinds[isPeer(r.args) ? r.args.substr(0, r.args.rfind(' '))
                                 : "other (" + r.args.substr(0, 12) + "…)"] += r.cpu;
      }
      out.steps[name] = {after.self - before.self, after.children - before.children};
      out.whole += (after.self - before.self) + (after.children - before.children);
      out.peer += peer;
    }
    return true;
  };
  // The peers measured from outside: nft itself, not the wrapper, checking
  // and loading the very file the apply loaded, once each, right after it.
  const std::string loadFile = root + std::string(firewall::kApplyLoadFile);
  const auto freshPeers = [&](double& cpu) -> Error {
    const double before = bench::childrenCpuSeconds();
    if (Error err = run({"/usr/sbin/nft", "-c", "-f", loadFile})) return err;
    if (Error err = run({"/usr/sbin/nft", "-f", loadFile})) return err;
    cpu = bench::childrenCpuSeconds() - before;
    return {};
  };
  // What the watch does once the admin is seen again: the tables saved for
  // boot. It runs after the reply, not while the user waits.
  const auto confirm = [&] {
    const Cpu before = cpuNow();
    firewall::saveUserTableForBoot();
    const Cpu after = cpuNow();
    takeNftRuns(nftLog);
    return (after.self - before.self) + (after.children - before.children);
  };
  const auto ratioLine = [](const char* what, const std::vector<Apply>& applies) {
    std::vector<double> ratios, wholes, peers, outside, fresh;
    for (const Apply& a : applies) {
      ratios.push_back(a.whole / a.peer);
      wholes.push_back(a.whole);
      peers.push_back(a.peer);
      outside.push_back(a.whole / a.fresh);
      fresh.push_back(a.fresh);
    }
    const double ratio = median(ratios);
    const double out = median(outside);
    std::printf("  %s: whole apply %.3fs CPU, its nft -c and nft -f %.3fs: ratio %.3f "
                "(rounds %.3f to %.3f)\n",
                what, median(wholes), median(peers), ratio,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  %s: beside a fresh nft -c -f and nft -f of the file it loaded (%.3fs): "
                "ratio %.3f (rounds %.3f to %.3f; bar: at most 1.3) %s\n",
                what, median(fresh), out, *std::min_element(outside.begin(), outside.end()),
                *std::max_element(outside.begin(), outside.end()), out <= 1.3 ? "PASS" : "FAIL");
    return out <= 1.3;
  };

  int failed = 0;
  for (const int rules : sizes) {
    FirewallConfigV2 cfg = bench::bigPolicy(rules);
    addRoutes(cfg);
    const std::string document = bench::configDocument(cfg);
    // Rounds of three applies, each after a save of the policy: one after a
    // confirmed apply, one after another table changed since (a feed or VPN
    // load), whose digest tells the loaded tables unchanged, and one after
    // these tables changed (a portal user signed in, a hand edit), when what
    // was saved at the confirmation no longer shows them and nft lists them.
    std::vector<Apply> confirmed, changed, touched;
    std::vector<double> confirmations;
    const std::vector<std::vector<std::string>> otherTable = {
        {"nft", "add", "table", "inet", "bench_other"},
        {"nft", "delete", "table", "inet", "bench_other"}};
    const std::vector<std::vector<std::string>> ownTable = {
        {"nft", "add", "element", "inet", "zyt_user", "alias_nets_000_v4", "{ 192.0.2.250 }"}};
    for (int round = 0; round <= rounds; ++round) {
      for (std::vector<Apply>* into : {&confirmed, &changed, &touched}) {
        for (const auto& cmd : into == &changed   ? otherTable
                               : into == &touched ? ownTable
                                                  : std::vector<std::vector<std::string>>{}) {
          if (Error err = run(cmd)) return die(err.message());
        }
        if (Error err = writeFile(root + "/etc/zyt/config.json", document, 0600)) {
          return die(err.message());
        }
        Apply a;
        if (!applyOnce(rules, a)) return 1;
        if (Error err = freshPeers(a.fresh)) return die(err.message());
        const double confirmation = confirm();
        if (round == 0) continue;  // the untimed applies that load this size
        into->push_back(std::move(a));
        confirmations.push_back(confirmation);
      }
    }

    std::printf("\n%d rules (%zu aliases, 2 gateways, 3 static routes), %d rounds, CPU medians "
                "after a confirmed apply:\n",
                rules, cfg.aliases.size(), rounds);
    std::printf("  %-22s %9s %9s %9s %9s\n", "step", "own", "children", "of it nft", "peer nft");
    for (const auto& [name, step] : steps) {
      std::vector<double> own, children, nft, peer;
      for (const Apply& a : confirmed) {
        own.push_back(a.steps.at(name).self);
        children.push_back(a.steps.at(name).children);
        nft.push_back(a.nft.at(name).first);
        peer.push_back(a.nft.at(name).second);
      }
      std::printf("  %-22s %8.3fs %8.3fs %8.3fs %8.3fs\n", name.c_str(), median(own),
                  median(children), median(nft), median(peer));
    }
    const std::pair<const char*, std::vector<Apply>*> roads[] = {
        {"after a confirmed apply", &confirmed},
        {"after another table changed", &changed},
        {"after these tables changed", &touched}};
    for (const auto& [what, applies] : roads) {
      std::map<std::string, std::vector<double>> kinds;
      for (const Apply& a : *applies) {
        for (const auto& [k, v] : a.kinds) kinds[k].push_back(v);
      }
      std::vector<double> snapshot;
      for (const Apply& a : *applies) {
        snapshot.push_back(a.steps.at("snapshot").self + a.steps.at("snapshot").children);
      }
      std::printf("  %s: snapshot %.3fs; nft runs:", what, median(snapshot));
      for (const auto& [k, v] : kinds) std::printf("  %s %.3fs", k.c_str(), median(v));
      std::printf("\n");
    }
    std::printf("  the confirmation's listing, after the reply: %.3fs\n", median(confirmations));
    {
      // What the diff pays for the base the record no longer lists: nothing
      // while the generation is the load's; after a commit since (here
      // another table's), a load and listing of the record's script alone,
      // once, then nothing while the record and the generation stay.
      Apply a;
      if (!applyOnce(rules, a)) return 1;
      firewall::AppliedPolicy rec;
      if (Error err = firewall::readAppliedPolicy(rec)) return die(err.message());
      for (const char* when : {"nothing committed since the load", "after another table changed",
                               "asked again"}) {
        if (std::strcmp(when, "after another table changed") == 0) {
          for (const auto& cmd : otherTable) {
            if (Error err = run(cmd)) return die(err.message());
          }
        }
        const Cpu before = cpuNow();
        const auto gen = nftRulesetGeneration();
        const std::string live =
            firewall::joinListings(firewall::listLoadedTables(firewall::ListingForm::Comparable));
        const Cpu listed = cpuNow();
        std::string base;
        if (Error err = firewall::listingAfterLoad(rec, live, gen, base)) return die(err.message());
        const Cpu after = cpuNow();
        std::printf("  the diff, %s: its live listing %.3fs, the base %.3fs (%s)\n", when,
                    (listed.self - before.self) + (listed.children - before.children),
                    (after.self - listed.self) + (after.children - listed.children),
                    base == live ? "the same as the live listing" : "NOT the live listing");
      }
      confirm();
    }
    {
      // What the render reads beside the section: the roles, from their key alone.
      const Cpu before = cpuNow();
      const auto roles = appliance::readInterfaceRoles();
      const Cpu after = cpuNow();
      std::printf("  the interface roles read by the render (%zu): %.3fs\n", roles.size(),
                  after.self - before.self);
    }
    for (const auto& [what, applies] : roads) {
      if (!ratioLine(what, *applies)) ++failed;
    }
  }
  return failed ? 2 : 0;
}
