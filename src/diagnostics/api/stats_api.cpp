#include "diagnostics/api/stats_api.h"

#include "diagnostics/render_refusals.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/config_store.h"
#include "platform/json_codec.h"

namespace zyt::diagnostics {

using firewall::RuleRenderRefusal;

namespace {

constexpr std::string_view kNotLoadedNote =
    "zyt_user table not loaded yet \u2014 apply rules first";

void fillRefusals(const firewall::FirewallConfigV2& cfg, const std::set<std::string>& liveIds,
                  StatsReply& out) {
  auto [refusals, advisories] = splitMatchAdvisories(
      classifyRenderRefusals(allRenderRefusals(cfg, firewall::LiveIfaceResolver{}), liveIds));
  out.render_refusals = std::move(refusals);
  out.match_advisories = std::move(advisories);
}

}  // namespace

std::vector<RuleRenderRefusal> classifyRenderRefusals(std::vector<RuleRenderRefusal> refusals,
                                                      const std::set<std::string>& liveIds) {
  for (RuleRenderRefusal& r : refusals) {
    if (r.state == "rendered") continue;
    r.state = r.partial                   ? "partial"
              : liveIds.contains(r.rule_id) ? "pending_apply"
                                            : "not_loaded";
  }
  return refusals;
}

std::pair<std::vector<RuleRenderRefusal>, std::vector<RuleRenderRefusal>> splitMatchAdvisories(
    std::vector<RuleRenderRefusal> entries) {
  std::pair<std::vector<RuleRenderRefusal>, std::vector<RuleRenderRefusal>> out;
  for (RuleRenderRefusal& e : entries) {
    (e.state == "rendered" ? out.second : out.first).push_back(std::move(e));
  }
  return out;
}

Error firewallStats(const UserChainListing& listing, StatsReply& out) {
  // The analyses of the defaults would report a stored policy as clean.
  firewall::FirewallConfigV2 cfg;
  if (Error err = firewall::readFirewallConfigForUpdate(cfg)) return err;
  if (listing.error) {
    // The normal case before the first apply: the analyses with nothing loaded.
    fillRefusals(cfg, {}, out);
    const LoadedChains none;
    out.shadows = detectShadowedRulesWith(cfg, &none);
    out.note = kNotLoadedNote;
    return {};
  }
  KernelRuleStats kernel = collectKernelRuleStats(listing.documents);
  if (kernel.error) return wrapError("parse nft json", kernel.error);
  out.stats = std::move(kernel.stats);
  out.shadows = detectShadowedRulesWith(cfg, &kernel.liveChains);
  out.order_shadows = detectOrderShadowedRulesWith(cfg, firewall::LiveIfaceResolver{});
  fillRefusals(cfg, kernel.liveIds, out);
  return {};
}

api::Result handleFirewallStats(const api::Request&) {
  StatsReply reply;
  if (Error err = firewallStats(listUserChainsJSON(), reply)) {
    return api::internal(err.message());
  }
  reply.quiet_reapply_failure = firewall::lastQuietReapplyFailure();
  return api::Reply::json(200, reply);
}

}  // namespace zyt::diagnostics

ZYT_JSON_INSTANTIATE(zyt::diagnostics::StatsReply);
