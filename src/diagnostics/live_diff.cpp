#include "diagnostics/live_diff.h"

#include <openssl/evp.h>

#include <array>
#include <new>
#include <unordered_set>

#include "model/applied_policy.h"
#include "model/config_store.h"
#include "firewall/ruleset_loader.h"
#include "platform/text.h"
#include "platform/hex.h"
#include "platform/json_codec.h"

namespace zyt::diagnostics {

std::vector<DiffLine> computeLineDiff(std::string_view a, std::string_view b) {
  const std::vector<std::string> oldLines = text::split(a, "\n");
  const std::vector<std::string> newLines = text::split(b, "\n");
  const std::unordered_set<std::string_view> inOld(oldLines.begin(), oldLines.end());
  const std::unordered_set<std::string_view> inNew(newLines.begin(), newLines.end());

  std::vector<DiffLine> out;
  for (const std::string& l : oldLines) {
    if (!inNew.contains(l)) out.push_back({"-", l});
  }
  for (const std::string& l : newLines) {
    if (!inOld.contains(l)) out.push_back({"+", l});
  }
  return out;
}

Error diffDesiredLive(const firewall::FirewallConfigV2& saved, FirewallDiff& d) {
  d = {};
  if (Error err = firewall::renderSavedRuleset(saved, d.desired)) return err;
  // Whatever nft printed: nothing when no table is loaded or nft failed.
  const auto before = nftRulesetGeneration();
  d.live = firewall::joinListings(firewall::listLoadedTables(firewall::ListingForm::Comparable));
  const auto after = nftRulesetGeneration();
  d.desired_sha = sha256sum(d.desired);
  d.live_sha = sha256sum(d.live);
  firewall::AppliedPolicy rec;
  if (firewall::readAppliedPolicy(rec)) {
    // Nothing loaded here to compare with: the two texts as they are.
    d.changed = d.desired_sha != d.live_sha;
    d.line_diff = computeLineDiff(d.live, d.desired);
    return {};
  }
  // Each text beside its own kind: the new script beside the one loaded,
  // the tables now beside the tables right after that load. What is live
  // but not wanted is "-", what is wanted but not live "+".
  std::string loaded;
  if (Error err = firewall::listingAfterLoad(rec, d.live, before == after ? before : std::nullopt, loaded)) {
    return err;
  }
  d.changed = rec.script != d.desired || loaded != d.live;
  d.line_diff = computeLineDiff(rec.script, d.desired);
  for (DiffLine& l : computeLineDiff(d.live, loaded)) d.line_diff.push_back(std::move(l));
  return {};
}

}  // namespace zyt::diagnostics

ZYT_JSON_INSTANTIATE(zyt::diagnostics::DiffLine);
ZYT_JSON_INSTANTIATE(zyt::diagnostics::FirewallDiff);
