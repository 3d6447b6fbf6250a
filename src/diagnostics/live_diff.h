#pragma once
// What the saved configuration would load now against what the kernel holds:
// the compiler's whole script and nft's listing of the loaded tables, a
// digest of each and the lines that differ. The two come from different
// writers, so each is compared with its own kind from the last load: the
// script with the script loaded (unapplied edits), the listing with the
// listing taken right after that load (changes made in the kernel since).
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "platform/json.h"
#include "platform/sha256.h"

namespace zyt::diagnostics {

struct DiffLine {
  std::string op;  // "-": only in the old text, "+": only in the new one
  std::string text;

  static constexpr std::string_view jsonName = "diffLine";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("op", &DiffLine::op), json::field("text", &DiffLine::text)};
  }
};

// Keys in byte order.
struct FirewallDiff {
  bool changed = false;
  std::string desired;
  std::string desired_sha;
  std::vector<DiffLine> line_diff;  // [] when nothing differs
  std::string live;
  std::string live_sha;

  static constexpr std::string_view jsonName = "firewallDiff";
  static constexpr auto jsonFields() {
    using json::field;
    using D = FirewallDiff;
    return json::Fields{field("changed", &D::changed),     field("desired", &D::desired),
                      field("desired_sha", &D::desired_sha), field("line_diff", &D::line_diff),
                      field("live", &D::live),           field("live_sha", &D::live_sha)};
  }
};

using ::zyt::sha256sum;

// A membership difference, not a longest-common-subsequence one: every
// occurrence of a line of `a` that `b` lacks entirely ("-"), then every
// occurrence of a line of `b` that `a` lacks ("+"), each in text order. A
// line both texts hold gives nothing, wherever and however often it stands.
// Lines are split at every line feed: a final line feed gives a final empty
// line, and an empty text is one empty line.
std::vector<DiffLine> computeLineDiff(std::string_view a, std::string_view b);

// Renders `saved`, the saved configuration (under the render lock,
// publishing its report like every render) and lists the loaded user and
// NAT tables without counters and set elements. Fails as the render does (a
// section beside it stored but unreadable), or when the tables as last
// loaded cannot be listed (listingAfterLoad): a table that is not loaded, or
// an nft that cannot run, is an empty live text. Before any load was
// recorded the two texts are compared as they are.
Error diffDesiredLive(const firewall::FirewallConfigV2& saved, FirewallDiff& d);

}  // namespace zyt::diagnostics

ZYT_JSON_EXTERN(zyt::diagnostics::DiffLine);
ZYT_JSON_EXTERN(zyt::diagnostics::FirewallDiff);
