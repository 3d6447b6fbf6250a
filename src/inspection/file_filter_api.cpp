#include "inspection/file_filter_api.h"

#include "firewall/model/config_store.h"
#include "inspection/file_filter.h"
#include "inspection/ips_engine.h"
#include "inspection/malware_hashes.h"

namespace zyt::inspection {

namespace {

// Keys in byte order, as the map it stands for prints them.
struct hashRefreshReply {
  std::string action;
  int64_t hashes = 0;
  bool ok = true;
  std::string scope;

  static constexpr std::string_view jsonName = "hashRefreshReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = hashRefreshReply;
    return std::tuple{field("action", &R::action), field("hashes", &R::hashes),
                      field("ok", &R::ok), field("scope", &R::scope)};
  }
};

struct hashRefreshFailed {
  std::string error;
  bool ok = false;

  static constexpr std::string_view jsonName = "hashRefreshFailed";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("error", &hashRefreshFailed::error),
                      json::field("ok", &hashRefreshFailed::ok)};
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
    return api::Reply::json(200, hashRefreshFailed{err.message()});
  }
  reloadSuricataRules();
  return api::Reply::json(
      200, hashRefreshReply{hashRuleAction(mode), count, true, std::string(kCleartextScope)});
}

}  // namespace zyt::inspection
