#include "diagnostics/api/live_diff_api.h"

#include "diagnostics/live_diff.h"
#include "firewall/preview.h"
#include "model/config_store.h"

namespace zyt::diagnostics {

namespace {

struct LiveAllReply {
  std::string note;
  std::string ruleset;

  static constexpr std::string_view jsonName = "liveAllReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("note", &LiveAllReply::note),
                      json::field("ruleset", &LiveAllReply::ruleset)};
  }
};

}  // namespace

api::Result handleFirewallDiff(const api::Request&) {
  firewall::FirewallConfigV2 saved;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, saved)) {
    return *failure;
  }
  FirewallDiff d;
  if (Error err = diffDesiredLive(saved, d)) return api::internal(err.message());
  return api::Reply::json(200, d);
}

api::Result handleFirewallLiveAll(const api::Request&) {
  LiveAllReply reply;
  if (Error err = firewall::liveRuleset(reply.ruleset)) return api::internal(err.message());
  reply.note =
      "All nftables tables, including system inet zyt and user inet zyt_user and inet zyt_nat";
  return api::Reply::json(200, reply);
}

}  // namespace zyt::diagnostics
