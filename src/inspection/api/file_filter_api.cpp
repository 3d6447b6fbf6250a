#include "inspection/api/file_filter_api.h"

#include "model/config_store.h"
#include "inspection/file_filter.h"
#include "inspection/ips_engine.h"
#include "inspection/malware_hashes.h"

namespace zyt::inspection {

namespace {

struct HashRefreshReply {
  bool ok = true;
  int64_t hashes = 0;
  std::string action;
  std::string scope;
  json::Slice<StepFailure> warnings;

  static constexpr std::string_view jsonName = "hashRefreshReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = HashRefreshReply;
    return json::Fields{field("ok", &R::ok), field("hashes", &R::hashes),
                      field("action", &R::action), field("scope", &R::scope),
                      field("warnings", &R::warnings, json::kOmitEmpty)};
  }
};

struct HashRefreshFailed {
  bool ok = false;
  std::string error;

  static constexpr std::string_view jsonName = "hashRefreshFailed";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ok", &HashRefreshFailed::ok),
                      json::field("error", &HashRefreshFailed::error)};
  }
};

}  // namespace

api::Result handleFileFilterApply(const api::Request&) {
  return api::Reply::json(200, applyFileFilter(firewall::readFirewallConfigV2()));
}

api::Result handleMalwareHashRefresh(const api::Request&) {
  const std::string mode = firewall::readFirewallConfigV2().ips.mode;
  int64_t count = 0;
  if (Error err = refreshMalwareHashes(mode, count)) {
    return api::Reply::json(200, HashRefreshFailed{false, err.message()});
  }
  // The list and rule are written; an engine that is off loads them when it starts.
  Steps warnings;
  (void)warnings.check("suricatasc -c reload-rules", reloadSuricataRules());
  return api::Reply::json(200, HashRefreshReply{true, count, hashRuleAction(mode), std::string(kCleartextScope),
                                                warnings.warnings()});
}

}  // namespace zyt::inspection
