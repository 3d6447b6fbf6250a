#include "firewall/quiet_reapply.h"

#include "firewall/objects/alias_resolution.h"
#include "firewall/objects/fqdn_blocks.h"
#include "firewall/ruleset_loader.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tasks.h"

namespace zyt::firewall {

namespace {

void reapplyOnce() {
  objects::refreshFQDNs();
  FirewallConfigV2 cfg;
  if (Error err = readFirewallConfigForLoad(cfg)) {
    // The defaults would replace the live policy with an open one.
    logf("alias reapply: {}", err.message());
    return;
  }
  objects::applyFqdnAliasDnsBlocks(cfg);
  const std::string script = renderSavedRuleset(cfg);

  RulesetFile file;
  if (Error err = RulesetFile::createTemp(sysPath("/tmp"), "zyt-alias-reapply-*.nft", file)) {
    logf("alias reapply: temp file: {}", err.message());
    return;
  }
  const LoadOutcome outcome = checkAndLoad(file, script, LoadMode::CheckThenLoad);
  if (outcome.ok) return;
  switch (outcome.failed) {
    case LoadOutcome::Stage::Write:
      logf("alias reapply: write: {}", outcome.error.message());
      break;
    case LoadOutcome::Stage::Check:
      logf("alias reapply: rendered nft invalid, NOT applying: {}: {}", outcome.error.message(),
           outcome.output);
      break;
    case LoadOutcome::Stage::Load:
      logf("alias reapply: nft load failed: {}: {}", outcome.error.message(), outcome.output);
      break;
  }
}

CoalescingRunner& runner() {
  static CoalescingRunner& r = *new CoalescingRunner;
  return r;
}

}  // namespace

void reapplyFirewallQuiet() {
  if (lookPath("nft").empty()) return;
  runner().runOrJoin(reapplyOnce);
}

}  // namespace zyt::firewall
