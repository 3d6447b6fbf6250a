#pragma once
// The quiet re-apply: the ruleset rendered and loaded at once, without the
// confirmed apply's lock, rollback timer, health check or boot save. Alias,
// interface-role and VPN changes take effect this way. It renders the saved
// objects with the policy as last applied (rules, default policy, NAT rules),
// so a saved rule edit reaches the kernel only through the confirmed apply;
// the VPN's own rules are taken as saved. It loads through the same ruleset
// loader as the confirmed apply and records what it loaded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt::firewall {

// Does nothing when nft is not on the search path. Otherwise refreshes the
// FQDN aliases, rewrites the resolver's FQDN blocks, renders, and checks and
// loads the very text that replaces both tables in one batch; failures are
// logged ("alias reapply: ...") and kept for the statistics. A stored
// section or a record of the applied policy that cannot be read loads
// nothing.
// Runs one at a time: a caller that arrives while one runs waits, and callers
// that arrive together share the next run, which starts after they called.
void reapplyFirewallQuiet();
// The same, answering why the run it waited for loaded nothing (the logged
// text without its prefix); none when it loaded or nft is absent.
Error reapplyFirewallQuietChecked();

// The same for a caller that waits elsewhere (a request parked off the
// workers): taken once the change is saved, it asks for a run that starts
// after that.
class QuietReapplyTicket {
 public:
  QuietReapplyTicket();
  // True once that run has ended; else false, and `wake` is called once it
  // has (the run starts on a task of its own when none is going).
  bool operator()(std::function<void()> wake) const;
  // Once ready: as reapplyFirewallQuietChecked answers.
  Error outcome() const;

 private:
  uint64_t ticket_ = 0;  // 0: nothing to wait for, nft is absent
};

// The latest run that loaded nothing, until one loads again.
struct QuietReapplyFailure {
  std::string at;     // RFC 3339
  std::string error;  // as logged, without the "alias reapply: " prefix

  static constexpr std::string_view jsonName = "quietReapplyFailure";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("at", &QuietReapplyFailure::at),
                        field("error", &QuietReapplyFailure::error)};
  }
};
std::optional<QuietReapplyFailure> lastQuietReapplyFailure();

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::QuietReapplyFailure);
