#include "firewall/render_report.h"

#include <mutex>
#include <optional>

#include "firewall/chain_placement.h"
#include "platform/gotext.h"

namespace zyt::firewall {

namespace {

using RecordMap = std::map<std::string, renderRefusalRecord>;

std::mutex renderReportMu;
std::optional<RecordMap> renderReportPending;  // set only while a render collects
std::optional<RecordMap> renderReportLast;     // set once a render has published
bool renderReportHaveRun = false;

constexpr std::string_view kNoReason =
    "the firewall renderer produced no nftables line for this rule, so nothing in the loaded "
    "ruleset implements it. Check the rule's IP version, addresses and zones; `journalctl -u "
    "zyt-api` names the exact cause.";

}  // namespace

std::string refusalSeverity(const FirewallRuleV2& rule) {
  return ruleIsDeny(rule) ? "critical" : "warning";
}

void renderReportBegin() {
  std::lock_guard lock(renderReportMu);
  renderReportPending.emplace();
}

void noteRuleRefused(std::string_view ruleId, std::string_view field, std::string_view reason) {
  if (ruleId.empty()) return;
  std::lock_guard lock(renderReportMu);
  if (!renderReportPending) return;
  // try_emplace keeps the first refusal of the rule in this render.
  renderReportPending->try_emplace(
      std::string(ruleId), renderRefusalRecord{std::string(field), std::string(reason), {}});
}

void renderReportPublish(const std::map<std::string, std::vector<std::string>>& absent) {
  std::lock_guard lock(renderReportMu);
  RecordMap published;
  for (const auto& [id, chains] : absent) {
    renderRefusalRecord rec;
    if (renderReportPending) {
      if (const auto it = renderReportPending->find(id); it != renderReportPending->end()) {
        rec = it->second;
      }
    }
    if (!rec.reason.empty()) {
      rec.reason +=
          " No line was rendered in any chain it belongs to (" + go::join(chains, ", ") + ").";
    } else {
      rec.field = "rule";
      rec.reason = kNoReason;
    }
    rec.chains = chains;
    published.insert_or_assign(id, std::move(rec));
  }
  renderReportPending.reset();
  renderReportLast = std::move(published);
  renderReportHaveRun = true;
}

RenderReportSnapshot renderReportSnapshot() {
  std::lock_guard lock(renderReportMu);
  RenderReportSnapshot s;
  if (renderReportLast) s.last = *renderReportLast;
  s.haveRun = renderReportHaveRun;
  return s;
}

std::vector<RuleRenderRefusal> renderSnapshotRefusals(const std::set<std::string>& reported,
                                                      const FirewallConfigV2& cfg) {
  const RenderReportSnapshot snap = renderReportSnapshot();
  std::vector<RuleRenderRefusal> out;
  if (!snap.haveRun) return out;
  for (const FirewallRuleV2& rule : cfg.rules) {
    if (!rule.enabled || reported.contains(rule.id)) continue;
    const auto it = snap.last.find(rule.id);
    if (it == snap.last.end()) continue;
    RuleRenderRefusal r;
    r.rule_id = rule.id;
    r.description = rule.description;
    r.field = it->second.field;
    r.reason = it->second.reason;
    r.state = "not_loaded";
    r.severity = refusalSeverity(rule);
    out.push_back(std::move(r));
  }
  return out;
}

void renderReportResetForTest() {
  std::lock_guard lock(renderReportMu);
  renderReportPending.reset();
  renderReportLast.reset();
  renderReportHaveRun = false;
}

}  // namespace zyt::firewall
