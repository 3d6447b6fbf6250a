#pragma once
// Which rules a render left out entirely, and why. A render collects its
// refusals in a RenderReport value of its own; the render entry point then
// publishes the result, and readers take copies of the last one published.
// The report lock is the innermost lock: nothing else is taken while it is
// held. Nothing is kept on disk: a restart empties the report until the next
// render.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/firewall_v2.h"
#include "platform/json.h"

namespace zyt::firewall {

struct RenderRefusalRecord {
  std::string field;                // which part of the rule was refused
  std::string reason;               // a full sentence for the administrator
  std::vector<std::string> chains;  // empty while collecting
  // Of the rule as rendered, which the saved list may no longer hold (a
  // quiet re-apply renders the policy as last applied); set on publishing.
  std::string description;
  std::string severity;
};

// A refusal or advisory as the diagnostics list it.
struct RuleRenderRefusal {
  std::string rule_id;
  std::string description;
  std::string field;
  std::string reason;
  std::string state;  // "not_loaded", "rendered", "partial", "pending_apply"
  std::string headline;
  std::string severity;  // "critical", "warning", "advisory"
  bool partial = false;

  static constexpr std::string_view jsonName = "RuleRenderRefusal";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = RuleRenderRefusal;
    return json::Fields{
        field("rule_id", &R::rule_id),   field("description", &R::description, kOmitEmpty),
        field("field", &R::field),       field("reason", &R::reason),
        field("state", &R::state),       field("headline", &R::headline, kOmitEmpty),
        field("severity", &R::severity), field("partial", &R::partial, kOmitEmpty),
    };
  }
};

// "critical" for block and reject rules, "warning" for the others.
std::string refusalSeverity(const FirewallRuleV2& rule);
// A translation left out is always critical.
inline constexpr std::string_view kNATRefusalSeverity = "critical";

// A rule the loaded ruleset leaves out, as the diagnostics list it.
RuleRenderRefusal notLoadedRefusal(std::string id, std::string description, std::string field,
                                   std::string reason, std::string severity);

// Why the compiler wrote no line for a rule: the part of the rule at fault
// and a full sentence for the administrator (noted in the report when the
// field is set), and the line logged ("" when nothing is logged). A refusal
// without any text is silent: the rule simply has no form there (a dangling
// reference, the other family).
struct Refusal {
  std::string field;
  std::string reason;
  std::string log;
  explicit operator bool() const { return !reason.empty(); }
};

// What a builder of the compiler answers: the text to write, or no line,
// with the refusal that says why.
template <class T>
struct Built {
  T value{};
  std::optional<Refusal> refusal;  // set: nothing to write

  bool ok() const { return !refusal.has_value(); }
  static Built refused(Refusal r = {}) {
    Built b;
    b.refusal = std::move(r);
    return b;
  }
  // The refusal's field and reason, "" when there is none.
  const std::string& field() const { return refusal ? refusal->field : empty(); }
  const std::string& reason() const { return refusal ? refusal->reason : empty(); }

 private:
  static const std::string& empty() {
    static const std::string kEmpty;
    return kEmpty;
  }
};

// The parts of a rule line a builder contributes.
using LineParts = Built<std::vector<std::string>>;

using RefusalRecords = std::map<std::string, RenderRefusalRecord>;  // rule id → record

// The refusals of one render, collected while it runs.
class RenderReport {
 public:
  // Only the first refusal of a rule counts; an empty id is ignored.
  void note(std::string_view ruleId, std::string_view field, std::string_view reason);
  void note(std::string_view ruleId, const Refusal& r) { note(ruleId, r.field, r.reason); }

  // The report of the finished render: `absent` holds the rules placed in at
  // least one chain that produced no line in any of them, each with those
  // chains. Only they appear; refusals of rules rendered elsewhere are dropped.
  RefusalRecords publish(const std::map<std::string, std::vector<std::string>>& absent) const;

 private:
  RefusalRecords notes_;
};

// Sets each record's description and severity from its rule in `rules`.
void describeRefusals(RefusalRecords& records, const std::vector<FirewallRuleV2>& rules);

// Sets each record's description from its NAT rule in `nat`; a translation
// left out is always critical.
void describeNATRefusals(RefusalRecords& records, const std::vector<objects::NATRule>& nat);

// Replaces the last published report (the render entry point, after every
// render).
void publishRenderReport(RefusalRecords records);

// Replaces the report of the ruleset last loaded (the confirmed apply and
// the quiet re-apply, after their load), which a later render of other
// rules (a preview) does not replace.
void publishLoadedRenderReport(RefusalRecords records);

// The same for a load its rollback timer may still undo: the report it
// replaced is kept until settleLoadedRenderReport says whether the load stood
// (confirmed) or was undone (the previous report comes back). A quiet
// re-apply in between replaces only the loaded report.
void publishUndoableLoadedRenderReport(RefusalRecords records);
void settleLoadedRenderReport(bool undone);

struct RenderReportSnapshot {
  RefusalRecords last;    // rule id → record
  RefusalRecords loaded;  // of the ruleset last loaded
  bool haveRun = false;   // some render has published since start-up
};
RenderReportSnapshot renderReportSnapshot();

// The last render's refusals of the configuration's enabled rules, in rule
// order, then those of the loaded ruleset's rules not listed yet (rules the
// saved list holds no more or holds otherwise), in id order; the ids in
// `reported` are left out. Empty before the first render.
std::vector<RuleRenderRefusal> renderSnapshotRefusals(const std::set<std::string>& reported,
                                                      const FirewallConfigV2& cfg);

// Back to the start-up state, as if no render had run (tests).
void renderReportResetForTest();

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::RuleRenderRefusal);
