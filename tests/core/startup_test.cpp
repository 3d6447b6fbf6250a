#include "core/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "main/startup_steps.h"
#include "platform/files.h"
#include "platform/log.h"
#include "support/file_events.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt::core {
namespace {

using namespace std::chrono_literals;

TEST(Startup, StepsInOrderWithTheirKinds) {
  test::TempRoot root;  // the seeds hold this root's configuration file
  std::mutex mu;
  std::vector<std::string> logs;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l.substr(20, l.size() - 21));
  });
  std::vector<std::string> ran;
  std::atomic<bool> taskRan{false};
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> taskOnOwnThread{false};
  runStartup({
      runStep("first", [&] { ran.push_back("first"); }),
      seedStep("seed built-in zones", [&] {
        ran.push_back("zones");
        return Error("open /etc/zyt/config.json: no such file or directory");
      }),
      seedStep("seed quiet", [&] {
        ran.push_back("quiet");
        return Error();
      }),
      taskStep("sampler", [&] {
        taskOnOwnThread = std::this_thread::get_id() != mainThread;
        taskRan = true;
      }),
      taskStep("thrower", [] { throw std::runtime_error("broke"); }),
      runStep("unbound", {}),
      seedStep("unbound seed", {}),
      runStep("last", [&] { ran.push_back("last"); }),
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "zones", "quiet", "last"}));
  auto logCount = [&] {
    std::lock_guard lk(mu);
    return logs.size();
  };
  (void)test::waitUntil([&] { return taskRan && logCount() >= 2; });
  EXPECT_TRUE(taskRan);
  EXPECT_TRUE(taskOnOwnThread);
  setLogSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "seed built-in zones: open /etc/zyt/config.json: no such file or directory");
  EXPECT_EQ(logs[1], "task thrower: broke");
}

// The program's own seed and migration steps, in their order.
std::vector<StartupStep> programSeeds() {
  static SessionStore sessions;
  std::vector<StartupStep> seeds;
  for (auto& s : startupSteps(sessions)) {
    if (s.kind == StartupStep::Kind::Seed) seeds.push_back(std::move(s));
  }
  return seeds;
}

std::string withoutRoot(std::string text, const std::string& root) {
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "ROOT");
  return text;
}

// Every file under the root, by its path there, and its content.
std::map<std::string, std::string> filesUnder(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string text;
    EXPECT_FALSE(readFile(e.path().string(), text));
    out[e.path().string().substr(root.size())] = withoutRoot(text, root);
  }
  return out;
}

struct StartRecord {
  std::vector<std::string> logs;
  std::map<std::string, std::string> files;
  int reads = 0;   // opens of config.json
  int writes = 0;  // renames onto it
};

// The seeds run one by one, each its own read and write, or by runStartup.
StartRecord runSeeds(const test::TempRoot& root, bool byStartup) {
  std::mutex mu;
  StartRecord rec;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    rec.logs.push_back(withoutRoot(std::string(l.substr(20, l.size() - 21)), root.dir()));
  });
  test::FileEvents watch(root.path("/etc/zyt"), "config.json");
  const auto seeds = programSeeds();
  if (byStartup) {
    runStartup(seeds);
  } else {
    for (const auto& s : seeds) {
      if (auto err = s.seed()) logf("{}: {}", s.name, err.message());
    }
  }
  setLogSink(nullptr);
  const auto seen = watch.take();
  rec.reads = seen.opens;
  rec.writes = seen.replaced;
  rec.files = filesUnder(root.dir());
  return rec;
}

// Start-up reads config.json once and writes it once, only when a seed or the
// migration changed it, and leaves the files, logs and seeds that running
// each of them on its own read and write leaves.
TEST(Startup, SeedsReadTheFileOnceAndWriteItOnceAsTheyWouldOneByOne) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::string interfaces;
    bool tmpBlocked = false;  // the temporary file cannot be made
  };
  const std::string conf = "WAN_IF=\"eth0\"\nLAN_IF=\"eth1\"\nLAN_NETWORK=\"192.168.1.0/24\"\n";
  const Case cases[] = {
      {"no firewall section", R"({"vpn":{"wireguard":{"enabled":false,"listen_port":51820}},"system":{"hostname":"gw"}})", conf},
      {"version 1",
       R"({"firewall":{"version":1,"default_policy":{"input":"drop"},"rules":[{"id":"r1",)"
       R"("enabled":true,"chain":"forward","src_addr":"10.0.0.0/8","dst_port":"1000-2000",)"
       R"("protocol":"tcp","action":"drop","position":3}]},"interfaces":{"eth2":{"role":"dmz"}}})",
       conf},
      {"version 2, partly seeded",
       R"({"firewall":{"version":2,"rules":[],"aliases":[{"id":"a1","name":"rfc1918",)"
       R"("type":"network","entries":["10.0.0.0/8"]}],"zones":[{"id":"z1","name":"lan",)"
       R"("interfaces":["eth9"],"trust":"trusted"}],"threat_intel":{"enabled":false,"feeds":[]},)"
       R"("sni_ja3":{"enabled":true},"inspection":{"av":{"icap_server":"icap://x/y"}}}})",
       conf},
      {"no interface file", R"({})", ""},
      {"no file", std::nullopt, conf},
      {"not JSON", "{\"firewall\":", conf},
      {"a section that does not decode", R"({"firewall":{"version":2,"rules":[{"id":5}]}})", conf},
      {"the write fails", R"({"firewall":{"version":2}})", conf, true},
  };
  auto prepare = [](const test::TempRoot& root, const Case& c) {
    ASSERT_FALSE(mkdirAll(root.path("/etc/zyt"), 0755));
    if (c.config) root.write("/etc/zyt/config.json", *c.config, 0640);
    if (!c.interfaces.empty()) root.write("/etc/zyt/interfaces.conf", c.interfaces);
    if (c.tmpBlocked) {
      ASSERT_EQ(::mkdir(root.path("/etc/zyt/config.json.tmp").c_str(), 0755), 0);
    }
  };
  for (const auto& c : cases) {
    StartRecord one;
    {
      test::TempRoot root;
      prepare(root, c);
      one = runSeeds(root, false);
    }
    test::TempRoot root;
    prepare(root, c);
    const StartRecord held = runSeeds(root, true);
    if (c.tmpBlocked) {
      // The one write fails after the last seed: each seed that changed the
      // file reports that failure as its own, then rather than at its turn.
      auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      EXPECT_EQ(sorted(held.logs), sorted(one.logs)) << c.name;
      ASSERT_FALSE(held.logs.empty());
      EXPECT_TRUE(held.logs.back().starts_with("seed ssl-inspect: open ")) << held.logs.back();
    } else {
      EXPECT_EQ(held.logs, one.logs) << c.name;
    }
    EXPECT_EQ(held.files, one.files) << c.name;
    EXPECT_EQ(held.reads, c.config ? 1 : 0) << c.name << " (" << one.reads << " one by one)";
    EXPECT_EQ(held.writes, one.writes && !c.tmpBlocked ? 1 : 0)
        << c.name << " (" << one.writes << " one by one)";

    // The next start finds nothing to do and leaves the file alone.
    struct stat before {};
    ::stat(root.path("/etc/zyt/config.json").c_str(), &before);
    const StartRecord next = runSeeds(root, true);
    EXPECT_EQ(next.writes, 0) << c.name;
    EXPECT_EQ(next.files, held.files) << c.name;
    struct stat after {};
    ::stat(root.path("/etc/zyt/config.json").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
  }
}

}  // namespace
}  // namespace zyt::core
