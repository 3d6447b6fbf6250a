#pragma once
// The confirmed apply: the saved policy becomes the live packet filter under
// a safety net. The ruleset is checked, the live user table saved, a rollback
// timer armed, both tables replaced in one nft batch and the service's own
// health checked; the new rules stay only when a request from a real client
// (not loopback) is seen again, otherwise the timer restores the old table.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace zyt::firewall {

// System paths of the apply. The scratch files are overwritten by each apply
// and never removed; the pending record is never written by the service.
inline constexpr std::string_view kApplyLockFile = "/var/lib/zyt/firewall-apply.lock";
inline constexpr std::string_view kApplyScriptFile = "/tmp/zyt-firewall-new.nft";
inline constexpr std::string_view kApplyCheckFile = "/tmp/zyt-firewall-check.nft";
inline constexpr std::string_view kApplyLoadFile = "/tmp/zyt-firewall-atomic.nft";
inline constexpr std::string_view kRollbackFile = "/var/lib/zyt/firewall-rollback.nft";
inline constexpr std::string_view kApplyIdFile = "/var/lib/zyt/firewall-apply.atid";
inline constexpr std::string_view kBootTableFile = "/etc/nftables-zyt-user.conf";
inline constexpr std::string_view kPendingFile = "/var/lib/zyt/firewall-pending.json";

struct firewallPending {
  int64_t applied_at = 0;  // Unix seconds
  int64_t expires_at = 0;  // Unix seconds
  std::string at_job_id;   // the rollback unit
  int64_t rule_count = 0;
  std::string applied_nft_path;

  static constexpr std::string_view jsonName = "firewallPending";
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{
        field("applied_at", &firewallPending::applied_at),
        field("expires_at", &firewallPending::expires_at),
        field("at_job_id", &firewallPending::at_job_id),
        field("rule_count", &firewallPending::rule_count),
        field("applied_nft_path", &firewallPending::applied_nft_path),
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

// POST /api/firewall/apply (no body).
void handleFirewallApply(const httplib::Request& req, httplib::Response& res);
// POST /api/firewall/confirm.
void handleFirewallConfirm(const httplib::Request& req, httplib::Response& res);
// /api/firewall/pending, any method.
void handleFirewallPending(const httplib::Request& req, httplib::Response& res);

// The pending record while its timer is armed; a record whose timer is gone
// is removed. None when missing or unreadable.
std::optional<firewallPending> readFirewallPending();

// Watches the reachability signal until a request from a real client newer
// than `baselineUnixNano` (0: none yet) arrives, then cancels the rollback and
// saves the live user table for boot; gives up after the watch time, leaving
// the timer armed. Blocks: callers run it as a task of its own.
void confirmApplyIfStillReachable(int64_t baselineUnixNano);

// At start-up: when the apply-id file is there, a rollback may still be
// armed, so the watch runs again from now.
void resumeConfirmWatcherIfPending();

// The load form of a script: the user and NAT tables added and deleted in
// front of it, so that one nft run replaces both whole or changes nothing.
std::string atomicLoadText(std::string_view script);

}  // namespace zyt::firewall
