#include "firewall/quiet_reapply.h"

#include <algorithm>

#include "firewall/anti_lockout.h"
#include "model/applied_policy.h"
#include "objects/alias_resolution.h"
#include "objects/applied_rules.h"
#include "objects/fqdn_blocks.h"
#include "firewall/ruleset_loader.h"
#include "firewall/vpn_contributions.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tasks.h"

namespace zyt::firewall {

namespace {

using Rules = json::Slice<FirewallRuleV2>;

// The VPN's own rules as saved, in the places the applied list has them;
// new ones go where the VPN puts them, after the anti-lockout rules.
void takeVPNRulesAsSaved(Rules& rules, const Rules& saved) {
  std::vector<FirewallRuleV2> added;
  for (const FirewallRuleV2& s : saved) {
    if (!vpnManagesRule(s.id)) continue;
    const auto it = std::find_if(rules.begin(), rules.end(),
                                 [&](const FirewallRuleV2& r) { return r.id == s.id; });
    if (it == rules.end()) {
      added.push_back(s);
    } else {
      *it = s;
    }
  }
  std::erase_if(rules, [&](const FirewallRuleV2& r) {
    return vpnManagesRule(r.id) && std::none_of(saved.begin(), saved.end(), [&](const auto& s) {
             return s.id == r.id;
           });
  });
  const size_t at = afterAntiLockoutRules(rules);
  rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
}

// The saved objects with the policy as last applied: a rule edit that was
// saved but not applied stays out of the kernel. Without a record (no load
// yet on this machine) the saved policy is all there is.
void takeAppliedPolicy(FirewallConfigV2& cfg) {
  AppliedPolicy rec;
  if (Error err = readAppliedPolicy(rec)) {
    if (fileExists(sysPath(kAppliedPolicyFile))) {
      logf("alias reapply: the applied policy could not be read, loading the saved one: {}",
           err.message());
    }
    return;
  }
  Rules rules = objects::appliedRulesNamedNow(rec, cfg);
  takeVPNRulesAsSaved(rules, cfg.rules);
  cfg.rules = std::move(rules);
  cfg.default_policy = std::move(rec.default_policy);
  cfg.nat = std::move(rec.nat);
}

void reapplyOnce() {
  objects::refreshFQDNs();
  FirewallConfigV2 cfg;
  if (Error err = readFirewallConfigForLoad(cfg)) {
    // The defaults would replace the live policy with an open one.
    logf("alias reapply: {}", err.message());
    return;
  }
  objects::applyFqdnAliasDnsBlocks(cfg);
  takeAppliedPolicy(cfg);
  const std::string script = renderSavedRuleset(cfg);

  RulesetFile file;
  if (Error err = RulesetFile::createTemp(sysPath("/tmp"), "zyt-alias-reapply-*.nft", file)) {
    logf("alias reapply: temp file: {}", err.message());
    return;
  }
  const LoadOutcome outcome = checkAndLoad(file, script, LoadMode::CheckThenLoad);
  if (outcome.ok) {
    if (Error err = recordLoad(cfg, script)) {
      logf("alias reapply: the applied policy was not saved: {}", err.message());
    }
    return;
  }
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
