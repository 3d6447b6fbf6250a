#include "firewall/compiler/render_report.h"


#include "firewall/compiler/chain_placement.h"
#include "platform/text.h"
#include "platform/guarded.h"
#include "platform/json_codec.h"

namespace zyt::firewall {

namespace {

struct Published {
  RefusalRecords last;
  RefusalRecords loaded;
  std::optional<RefusalRecords> beforeUndoable;  // while a rollback may undo the load
  bool haveRun = false;
};

Guarded<Published>& published() {
  static Guarded<Published> holder;
  return holder;
}

constexpr std::string_view kNoReason =
    "the firewall renderer produced no nftables line for this rule, so nothing in the loaded "
    "ruleset implements it. Check the rule's IP version, addresses and zones; `journalctl -u "
    "zyt-api` names the exact cause.";

}  // namespace

std::string refusalSeverity(const FirewallRuleV2& rule) {
  return ruleIsDeny(rule) ? "critical" : "warning";
}

RuleRenderRefusal notLoadedRefusal(std::string id, std::string description, std::string field,
                                   std::string reason, std::string severity) {
  RuleRenderRefusal r;
  r.rule_id = std::move(id);
  r.description = std::move(description);
  r.field = std::move(field);
  r.reason = std::move(reason);
  r.state = "not_loaded";
  r.severity = std::move(severity);
  return r;
}

void RenderReport::note(std::string_view ruleId, std::string_view field, std::string_view reason) {
  if (ruleId.empty()) return;
  // try_emplace keeps the first refusal of the rule in this render.
  notes_.try_emplace(std::string(ruleId),
                     RenderRefusalRecord{std::string(field), std::string(reason), {}});
}

RefusalRecords RenderReport::publish(
    const std::map<std::string, std::vector<std::string>>& absent) const {
  RefusalRecords out;
  for (const auto& [id, chains] : absent) {
    RenderRefusalRecord rec;
    if (const auto it = notes_.find(id); it != notes_.end()) rec = it->second;
    if (!rec.reason.empty()) {
      rec.reason +=
          " No line was rendered in any chain it belongs to (" + text::join(chains, ", ") + ").";
    } else {
      rec.field = "rule";
      rec.reason = kNoReason;
    }
    rec.chains = chains;
    out.insert_or_assign(id, std::move(rec));
  }
  return out;
}

void describeRefusals(RefusalRecords& records, const std::vector<FirewallRuleV2>& rules) {
  for (const FirewallRuleV2& rule : rules) {
    const auto it = records.find(rule.id);
    if (it == records.end()) continue;
    it->second.description = rule.description;
    it->second.severity = refusalSeverity(rule);
  }
}

void describeNATRefusals(RefusalRecords& records, const std::vector<objects::NATRule>& nat) {
  for (const objects::NATRule& rule : nat) {
    const auto it = records.find(rule.id);
    if (it == records.end()) continue;
    it->second.description = rule.description;
    it->second.severity = std::string(kNATRefusalSeverity);
  }
}

void publishLoadedRenderReport(RefusalRecords records) {
  published().with([&](Published& p) { p.loaded = std::move(records); });
}

void publishUndoableLoadedRenderReport(RefusalRecords records) {
  published().with([&](Published& p) {
    // A load over one still unsettled undoes to that one, as its timer's
    // rollback file holds the tables live at its start.
    p.beforeUndoable = std::move(p.loaded);
    p.loaded = std::move(records);
  });
}

void settleLoadedRenderReport(bool undone) {
  published().with([&](Published& p) {
    if (!p.beforeUndoable) return;
    if (undone) p.loaded = std::move(*p.beforeUndoable);
    p.beforeUndoable.reset();
  });
}

void publishRenderReport(RefusalRecords records) {
  published().with([&](Published& p) {
    p.last = std::move(records);
    p.haveRun = true;
  });
}

RenderReportSnapshot renderReportSnapshot() {
  return published().with(
      [](const Published& p) { return RenderReportSnapshot{p.last, p.loaded, p.haveRun}; });
}

std::vector<RuleRenderRefusal> renderSnapshotRefusals(const std::set<std::string>& reported,
                                                      const FirewallConfigV2& cfg) {
  const RenderReportSnapshot snap = renderReportSnapshot();
  std::vector<RuleRenderRefusal> out;
  if (!snap.haveRun) return out;
  auto add = [&out](const std::string& id, const std::string& description, const auto& rec,
                    std::string severity) {
    out.push_back(notLoadedRefusal(id, description, rec.field, rec.reason, std::move(severity)));
  };
  for (const FirewallRuleV2& rule : cfg.rules) {
    if (!rule.enabled || reported.contains(rule.id)) continue;
    const auto it = snap.last.find(rule.id);
    if (it != snap.last.end()) add(rule.id, rule.description, it->second, refusalSeverity(rule));
  }
  std::set<std::string> listed = reported;
  for (const RuleRenderRefusal& r : out) listed.insert(r.rule_id);
  for (const auto& [id, rec] : snap.loaded) {
    if (listed.contains(id)) continue;
    add(id, rec.description, rec, rec.severity.empty() ? "warning" : rec.severity);
  }
  return out;
}

void renderReportResetForTest() {
  published().with([](Published& p) { p = Published{}; });
}

}  // namespace zyt::firewall

ZYT_JSON_INSTANTIATE(zyt::firewall::RuleRenderRefusal);
