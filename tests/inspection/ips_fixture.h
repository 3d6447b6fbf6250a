#pragma once
// What the engine tests share: a private root with a configuration file, the
// engine's programs as recording stand-ins first on PATH, the log captured,
// and a YAML reader for the generated configuration.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "platform/process.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::inspection {

// The document PyYAML reads from `text`, as JSON.
inline json::Value parseYaml(const std::string& text) {
  RunOptions o;
  o.argv = {"python3", "-c",
            "import sys, json, yaml; print(json.dumps(yaml.safe_load(sys.stdin.read())))"};
  o.stdinData = text;
  const RunResult r = runProcess(o);
  EXPECT_FALSE(r.error) << r.err;
  json::Value doc;
  EXPECT_FALSE(json::parseWhole(r.out, doc)) << r.out;
  return doc;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    writeConfig(R"({"version": 2})");
    // What the image provides: the scratch directory and /etc/default.
    ASSERT_FALSE(mkdirAll(root.path("/tmp"), 01777));
    ASSERT_FALSE(mkdirAll(root.path("/etc/default"), 0755));
    // A stand-in that answers every call with success.
    // Package tools too: nothing a test runs may reach the host's packages.
    for (const char* name :
         {"suricata", "systemctl", "suricata-update", "suricatasc", "apt-get", "ps"}) {
      tools.add(name, "");
    }
    tools.prependToPath();
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      log.emplace_back(line);
    });
  }
  void TearDown() override { setLogSink(nullptr); }

  void writeConfig(const std::string& firewall) const {
    root.write("/etc/zyt/config.json", R"({"firewall": )" + firewall + R"(, "other": 1})");
  }
  // An nft stand-in that keeps each script file it is given to load.
  void recordNft() {
    tools.addScript("nft", "if [ \"$1\" = -f ]; then cat \"$2\" >> " +
                               test::shellQuote(root.path("/nft-input")) + "; fi");
  }
  bool logged(const std::string& needle) {
    std::lock_guard lk(logMu);
    for (const auto& l : log) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  test::TempRoot root;
  test::StandIns tools;
  std::mutex logMu;
  std::vector<std::string> log;
};

}  // namespace zyt::inspection
