#pragma once
// Allow-lists of values that reach the ruleset unquoted and are not owned by
// one of the line builders: the rules API refuses them when they are typed,
// and the compiler refuses a stored rule that carries one.
#include <cstdint>
#include <limits>
#include <string_view>

#include "firewall/model/firewall_v2.h"

namespace zyt::firewall {

// A connection-tracking state nft matches with `ct state`: new, established,
// related, invalid or untracked (exact, lower case).
bool validCtStateEntry(std::string_view entry);

// ---- numbers nft holds ---------------------------------------------------
// The rule's numbers that reach the script, each with the largest value that
// is loaded and listed back unchanged. nft takes larger ones without a word
// and wraps them on load (a count of 4294967296 becomes 0), so a larger one
// is refused at save and when a stored rule is rendered. A value of 0 or
// below means "unset" and is never written.
struct RuleNumberLimit {
  std::string_view field;             // the JSON key, as messages name it
  int64_t FirewallRuleV2::*member;
  int64_t max;
  std::string_view what;              // for the refusal sentence
};

// `ct count` holds 32 bits.
inline constexpr int64_t kCtCountMax = std::numeric_limits<uint32_t>::max();
// `limit rate` holds 64 bits: every value a rule can store.
inline constexpr int64_t kRateMax = std::numeric_limits<int64_t>::max();
// The kernel keeps a ct timeout policy in 32-bit jiffies: 4294967 s is kept
// exactly on every kernel up to HZ 1000.
inline constexpr int64_t kStateTimeoutMax = std::numeric_limits<uint32_t>::max() / 1000;

inline constexpr RuleNumberLimit kRuleNumberLimits[] = {
    {"max_states", &FirewallRuleV2::max_states, kCtCountMax, "connection count"},
    {"max_src_conn", &FirewallRuleV2::max_src_conn, kCtCountMax, "connection count"},
    {"max_src_conn_rate", &FirewallRuleV2::max_src_conn_rate, kRateMax, "rate"},
    {"max_established", &FirewallRuleV2::max_established, kCtCountMax, "connection count"},
    {"state_timeout", &FirewallRuleV2::state_timeout, kStateTimeoutMax, "state timeout"},
};

// The first number of the rule above its limit, or null.
const RuleNumberLimit* ruleNumberOutOfRange(const FirewallRuleV2& rule);

}  // namespace zyt::firewall
