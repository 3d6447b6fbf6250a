#include "firewall/quiet_reapply.h"

#include <algorithm>

#include "firewall/anti_lockout.h"
#include "firewall/confirmation_watch.h"
#include "model/applied_policy.h"
#include "objects/alias_resolution.h"
#include "objects/applied_rules.h"
#include "objects/fqdn_blocks.h"
#include "firewall/ruleset_loader.h"
#include "firewall/vpn_contributions.h"
#include "platform/files.h"
#include "platform/guarded.h"
#include "platform/json_codec.h"
#include "platform/text.h"
#include "platform/tools.h"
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

// Whether nft lists a user table: an appliance from before the record of the
// applied policy has one and no record.
bool userTableLive() {
  return !tools::run("nft", {"-s", "-t", "list", "table", "inet", "zyt_user"}).error;
}

// The saved objects with the policy as last applied: a rule edit that was
// saved but not applied stays out of the kernel. Without a record nothing
// was ever applied here (or a first apply was never kept), so the policy is
// empty; only a live user table without a record (an appliance from before
// the record) keeps the saved policy, the nearest to what it loaded.
Error takeAppliedPolicy(FirewallConfigV2& cfg) {
  AppliedPolicy rec;
  if (fileExists(sysPath(kAppliedPolicyFile))) {
    // Guessing would load rules that were never applied, or drop live ones.
    if (Error err = readAppliedPolicy(rec)) {
      return errorf("the applied policy could not be read, NOT applying: {}", err.message());
    }
  } else if (userTableLive()) {
    return {};
  } else {
    rec = emptyAppliedPolicy();
  }
  Rules rules = objects::appliedRulesNamedNow(rec, cfg);
  takeVPNRulesAsSaved(rules, cfg.rules);
  cfg.rules = std::move(rules);
  cfg.default_policy = std::move(rec.default_policy);
  cfg.nat = std::move(rec.nat);
  return {};
}

Error reapplyOnce() {
  objects::refreshFQDNs();
  FirewallConfigV2 cfg;
  // The defaults would replace the live policy with an open one.
  if (Error err = readFirewallConfigForLoad(cfg)) return err;
  objects::applyFqdnAliasDnsBlocks(cfg);
  if (Error err = takeAppliedPolicy(cfg)) return err;
  std::string script;
  RefusalRecords refused;
  if (Error err = renderSavedRuleset(cfg, script, &refused)) return err;

  RulesetFile file;
  if (Error err = RulesetFile::createTemp(sysPath("/tmp"), "zyt-alias-reapply-*.nft", file)) {
    return errorf("temp file: {}", err.message());
  }
  const LoadOutcome outcome = checkAndLoad(file, script, LoadMode::CheckThenLoad);
  if (outcome.ok) {
    // The recorded rules it left out are missing from the kernel now, also
    // those the saved list no longer holds. A rollback that fired before is
    // settled first, so its undo does not later replace this report.
    followFiredRollback();
    publishLoadedRenderReport(std::move(refused));
    if (Error err = recordLoad(cfg, script)) {
      return errorf("the applied policy was not saved: {}", err.message());
    }
    return {};
  }
  switch (outcome.failed) {
    case LoadOutcome::Stage::Write:
      return errorf("write: {}", outcome.error.message());
    case LoadOutcome::Stage::Check:
      return errorf("rendered nft invalid, NOT applying: {}: {}", outcome.error.message(),
                    outcome.output);
    case LoadOutcome::Stage::Load:
      break;
  }
  return errorf("nft load failed: {}: {}", outcome.error.message(), outcome.output);
}

Guarded<std::optional<QuietReapplyFailure>>& lastFailure() {
  static auto& f = *new Guarded<std::optional<QuietReapplyFailure>>;
  return f;
}

void runAndKeep() {
  Error err = reapplyOnce();
  if (err) logf("alias reapply: {}", err.message());
  lastFailure().with([&](std::optional<QuietReapplyFailure>& held) {
    if (!err) {
      held.reset();
    } else {
      held = QuietReapplyFailure{text::formatRFC3339(text::nowUnixNano()), err.message()};
    }
  });
}

CoalescingRunner& runner() {
  static CoalescingRunner& r = *new CoalescingRunner;
  return r;
}

}  // namespace

void reapplyFirewallQuiet() { (void)reapplyFirewallQuietChecked(); }

namespace {
// The run a caller waited for, or a later one that loaded its change too.
Error lastOutcome() {
  const auto failed = lastQuietReapplyFailure();
  return failed ? Error(failed->error) : Error();
}
}  // namespace

Error reapplyFirewallQuietChecked() {
  if (lookPath("nft").empty()) return {};
  runner().runOrJoin(runAndKeep);
  return lastOutcome();
}

QuietReapplyTicket::QuietReapplyTicket()
    : ticket_(lookPath("nft").empty() ? 0 : runner().ticket()) {}

bool QuietReapplyTicket::operator()(std::function<void()> wake) const {
  return ticket_ == 0 || runner().runOrWake(ticket_, runAndKeep, std::move(wake));
}

Error QuietReapplyTicket::outcome() const { return ticket_ == 0 ? Error() : lastOutcome(); }

std::optional<QuietReapplyFailure> lastQuietReapplyFailure() { return lastFailure().copy(); }

}  // namespace zyt::firewall

ZYT_JSON_INSTANTIATE(zyt::firewall::QuietReapplyFailure);
