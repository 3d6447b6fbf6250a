#pragma once
// Shared set-up of the system tests: a private root, stand-ins first on
// PATH, and an empty release-update status.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "system/release_manifest.h"

namespace zyt::test {

inline void resetUpdateState() {
  system::updateState.write([](system::UpdateState& s) { s = {}; });
}

// A manifest that passes every check, for `version`.
inline json::Value goodManifest(const std::string& version, const std::string& base) {
  json::Value m = json::Value::object();
  m["schema_version"] = 1;
  m["current_version"] = version;
  m["released_at"] = "2026-12-01T00:00:00Z";
  m["tarball"] = {{"url", base + "/zyt.tar.gz"},
                  {"sha256", "00"},
                  {"size_bytes", 10},
                  {"minisign_sig_url", base + "/zyt.tar.gz.minisig"}};
  m["apt_packages"] = json::Value::array();
  m["preflight"] = json::Value::object();
  return m;
}

class SystemRootTest : public ::testing::Test {
 protected:
  SystemRootTest() {
    stands.prependToPath();
    resetUpdateState();
  }
  ~SystemRootTest() override { resetUpdateState(); }

  json::Value callJSON(const std::string& method, const std::string& target, int want,
                       const std::string& body = "") {
    const auto res = api.call(method, target, body);
    EXPECT_EQ(res.status, want) << target << ": " << res.body;
    json::Value v;
    (void)json::parseWhole(res.body, v);
    return v;
  }

  TempRoot root;
  StandIns stands;
  SignedInCaller api;
};

}  // namespace zyt::test
