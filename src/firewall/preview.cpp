#include "firewall/preview.h"

#include "firewall/ruleset_loader.h"
#include "platform/log.h"
#include "platform/tools.h"
#include "platform/json_codec.h"

namespace zyt::firewall {

Error previewSavedRuleset(PreviewReply& out) {
  FirewallConfigV2 cfg;
  if (Error err = readFirewallConfigForLoad(cfg)) {
    logf("firewall preview: {}", err.message());
    return err;
  }
  out.rules_count = static_cast<int64_t>(cfg.rules.size());
  RefusalRecords leftOut;
  if (Error err = renderSavedRuleset(cfg, out.rendered_nft, &leftOut)) {
    logf("firewall preview: {}", err.message());
    return err;
  }
  // In list order: the rules, then the NAT rules.
  auto take = [&](const std::string& id) {
    const auto it = leftOut.find(id);
    if (it == leftOut.end()) return;
    RenderRefusalRecord& rec = it->second;
    out.left_out.push_back(notLoadedRefusal(id, std::move(rec.description), std::move(rec.field),
                                            std::move(rec.reason), std::move(rec.severity)));
    leftOut.erase(it);
  };
  for (const FirewallRuleV2& r : cfg.rules) take(r.id);
  for (const objects::NATRule& r : cfg.nat) take(r.id);

  // The verdict is on the load form an apply would run: the bare script is
  // judged as a merge into the live tables, which refuses good edits.
  RulesetFile file;
  if (Error err = RulesetFile::createTemp("", "zyt-preview-*.nft", file)) return err;
  const LoadOutcome checked = checkAndLoad(file, out.rendered_nft, LoadMode::CheckOnly);
  out.syntax_ok = checked.ok;
  if (!checked.ok && checked.failed == LoadOutcome::Stage::Write) {
    // Nothing sensible was checked: say why instead of nft's view of a short file.
    logf("firewall preview: {}", checked.error.message());
    out.syntax_output = checked.error.message();
  } else {
    out.syntax_output = checked.output;
  }
  return {};
}

Error liveRuleset(std::string& out) {
  const RunResult r = tools::run("nft", {"list", "ruleset"});
  if (r.error) return r.error;
  out = r.out;
  return {};
}

}  // namespace zyt::firewall

ZYT_JSON_INSTANTIATE(zyt::firewall::PreviewReply);
