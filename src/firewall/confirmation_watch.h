#pragma once
// The confirmation side of the confirmed apply: its state files, the pending
// record, the delays of the safety net, and the watch that keeps a new policy
// only when a request from a real client (not loopback) is seen again.
// The apply itself is firewall/confirmed_apply.h, its routes apply_api.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/applied_policy.h"
#include "platform/json.h"

namespace zyt::firewall {

// System paths of the apply (the lock and apply-id files are beside the
// applied record). The scratch files are overwritten by each apply and never
// removed; the pending record is never written by the service.
inline constexpr std::string_view kApplyScriptFile = "/tmp/zyt-firewall-new.nft";
inline constexpr std::string_view kApplyCheckFile = "/tmp/zyt-firewall-check.nft";
inline constexpr std::string_view kApplyLoadFile = "/tmp/zyt-firewall-atomic.nft";
inline constexpr std::string_view kRollbackFile = "/var/lib/zyt/firewall-rollback.nft";
// The ip commands that put back the routes the apply changed (a shell file
// of them, for the timer), and the mark the timer leaves when it fired.
inline constexpr std::string_view kRollbackRoutesFile = "/var/lib/zyt/firewall-rollback-routes.sh";
inline constexpr std::string_view kRollbackFiredFile = "/var/lib/zyt/firewall-rollback.fired";
inline constexpr std::string_view kBootTableFile = "/etc/nftables-zyt-user.conf";
inline constexpr std::string_view kPendingFile = "/var/lib/zyt/firewall-pending.json";

struct FirewallPending {
  int64_t applied_at = 0;  // Unix seconds
  int64_t expires_at = 0;  // Unix seconds
  std::string at_job_id;   // the rollback unit
  int64_t rule_count = 0;
  std::string applied_nft_path;

  static constexpr std::string_view jsonName = "firewallPending";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{
        field("applied_at", &FirewallPending::applied_at),
        field("expires_at", &FirewallPending::expires_at),
        field("at_job_id", &FirewallPending::at_job_id),
        field("rule_count", &FirewallPending::rule_count),
        field("applied_nft_path", &FirewallPending::applied_nft_path),
    };
  }
};

// The delays of the safety net. Tests shorten them through the environment,
// read once at first use (start-up): ZYT_TEST_ROLLBACK_SECONDS,
// ZYT_TEST_CONFIRM_WATCH_MS, ZYT_TEST_HEALTH_DELAY_MS, ZYT_TEST_CONFIRM_POLL_MS.
struct ApplyTimings {
  int64_t rollbackSeconds = 90;
  std::chrono::milliseconds watch{75000};
  std::chrono::milliseconds healthDelay{1000};
  std::chrono::milliseconds poll{500};
};
ApplyTimings applyTimings();
void setApplyTimingsForTest(const ApplyTimings& t);

// The pending record while its timer is armed; a record whose timer is gone
// is removed. None when missing or unreadable.
std::optional<FirewallPending> readFirewallPending();

// Saves the live user and NAT tables (nft's listing) as the tables loaded at
// boot; failures are logged.
void saveUserTableForBoot();

// When the timer has rolled an apply back by itself (its mark is there), the
// refusals of the loaded ruleset listed are those of the ruleset put back.
void followFiredRollback();

// What the confirm route does with a pending record: cancels its rollback,
// removes the record and the apply-id file and saves the live table for boot.
Error confirmPendingApply(const FirewallPending& pending);

// Each armed rollback is an apply's own: `arm` schedules it under the lock
// the watches confirm under, and starts the apply's watch epoch, returned
// in `epoch`. A watch of an earlier epoch then ends unconfirmed: the one
// timer is no longer its apply's, and what its apply loaded is gone.
Error armApplyRollback(const std::function<Error()>& arm, uint64_t& epoch);
// The epoch of the rollback armed last (0 before any).
uint64_t currentWatchEpoch();

// Watches the reachability signal until a request from a real client newer
// than `baselineUnixNano` (0: none yet) arrives, then confirms the apply of
// `epoch`; gives up after the watch time, leaving the timer armed, and ends
// at once when a newer apply arms. Blocks: callers run it as a task of its
// own (startConfirmWatch).
void confirmApplyIfStillReachable(int64_t baselineUnixNano, uint64_t epoch);
void startConfirmWatch(int64_t baselineUnixNano, uint64_t epoch);

// At start-up: when the apply-id file is there, a rollback may still be
// armed, so the watch runs again from now.
void resumeConfirmWatcherIfPending();

// Removes a state file of the apply; one that is not there is no failure,
// any other is logged.
void removeApplyFile(const std::string& path);

int64_t nowUnixSeconds();

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::FirewallPending);
