#include "diagnostics/firewall_stats.h"

#include <set>

#include "diagnostics/render_refusals.h"
#include "firewall/compiler/iface_resolver.h"
#include "firewall/confirmation_watch.h"
#include "model/config_store.h"
#include "platform/json_codec.h"

namespace zyt::diagnostics {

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

Error firewallStats(const UserChainListing& listing, StatsReply& out) {
  // The analyses of the defaults would report a stored policy as clean.
  firewall::FirewallConfigV2 cfg;
  if (Error err = firewall::readFirewallConfigForUpdate(cfg)) return err;
  firewall::followFiredRollback();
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

}  // namespace zyt::diagnostics

ZYT_JSON_INSTANTIATE(zyt::diagnostics::StatsReply);
