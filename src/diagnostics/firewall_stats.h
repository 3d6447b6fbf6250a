#pragma once
// The statistics of the user table: the kernel's counters of every line
// joined with the analyses of the saved configuration (counter notes, order
// shadows, render refusals with their load state, match advisories), and why
// the latest quiet re-apply loaded nothing, when it did not. Read-only:
// nothing is written, nothing is kept between calls.
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/counter_notes.h"
#include "diagnostics/kernel_stats.h"
#include "diagnostics/order_shadows.h"
#include "firewall/compiler/render_report.h"
#include "firewall/quiet_reapply.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::diagnostics {

// The reply; keys in byte order, as a map-built object writes them.
struct StatsReply {
  std::vector<firewall::RuleRenderRefusal> match_advisories;
  std::string note;  // only without a loaded table
  std::optional<std::vector<RuleOrderShadow>> order_shadows;  // absent without a loaded table
  // Why the latest quiet re-apply loaded nothing; absent once one loads.
  std::optional<firewall::QuietReapplyFailure> quiet_reapply_failure;
  std::vector<firewall::RuleRenderRefusal> render_refusals;
  std::vector<RuleShadow> shadows;
  std::vector<RuleStat> stats;

  static constexpr std::string_view jsonName = "statsReply";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = StatsReply;
    return json::Fields{
        field("match_advisories", &R::match_advisories),
        field("note", &R::note, kOmitEmpty),
        field("order_shadows", &R::order_shadows, kOmitEmpty),
        field("quiet_reapply_failure", &R::quiet_reapply_failure, kOmitEmpty),
        field("render_refusals", &R::render_refusals),
        field("shadows", &R::shadows),
        field("stats", &R::stats),
    };
  }
};

// The reply for the documents nft listed; the error when the saved section
// cannot be read or a document is not a listing ("parse nft json: ...").
Error firewallStats(const UserChainListing& listing, StatsReply& out);

}  // namespace zyt::diagnostics

ZYT_JSON_EXTERN(zyt::diagnostics::StatsReply);
