#include "firewall/diagnostics/live_diff.h"

#include <openssl/evp.h>

#include <array>
#include <new>
#include <unordered_set>

#include "firewall/model/config_store.h"
#include "firewall/ruleset_loader.h"
#include "platform/gotext.h"
#include "platform/hex.h"
#include "platform/tools.h"

namespace zyt::diagnostics {

std::vector<diffLine> computeLineDiff(std::string_view a, std::string_view b) {
  const std::vector<std::string> oldLines = go::split(a, "\n");
  const std::vector<std::string> newLines = go::split(b, "\n");
  const std::unordered_set<std::string_view> inOld(oldLines.begin(), oldLines.end());
  const std::unordered_set<std::string_view> inNew(newLines.begin(), newLines.end());

  std::vector<diffLine> out;
  for (const std::string& l : oldLines) {
    if (!inNew.contains(l)) out.push_back({"-", l});
  }
  for (const std::string& l : newLines) {
    if (!inOld.contains(l)) out.push_back({"+", l});
  }
  return out;
}

firewallDiff diffDesiredLive() {
  firewallDiff d;
  d.desired = firewall::renderSavedRuleset(firewall::readFirewallConfigV2());
  // Whatever nft printed: nothing when the table is not loaded or nft failed.
  d.live = tools::nft({"list", "table", "inet", "zyt_user"}).out;
  d.desired_sha = sha256sum(d.desired);
  d.live_sha = sha256sum(d.live);
  d.changed = d.desired_sha != d.live_sha;
  d.line_diff = computeLineDiff(d.live, d.desired);
  return d;
}

}  // namespace zyt::diagnostics
