#pragma once
// The allow-lists of values that reach the ruleset unquoted, the lists the
// rule editor is offered, and the numbers nft holds. The rules API refuses a
// value outside them when it is typed, the compiler refuses a stored rule
// that carries one, and both sentences name the values from these tables.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"

namespace zyt::firewall {

using ValueList = std::span<const std::string_view>;

// ---- allow-lists ---------------------------------------------------------
inline constexpr std::string_view kTcpFlags[] = {"fin", "syn", "rst", "psh",
                                                 "ack", "urg", "ecn", "cwr"};
inline constexpr std::string_view kCtStates[] = {"new", "established", "related", "invalid",
                                                 "untracked"};
// nft 1.0.6's symbolic names (`nft describe icmp type`, `... icmpv6 type`).
inline constexpr std::string_view kIcmpTypes[] = {
    "echo-reply",        "destination-unreachable", "source-quench",       "redirect",
    "echo-request",      "router-advertisement",    "router-solicitation", "time-exceeded",
    "parameter-problem", "timestamp-request",       "timestamp-reply",     "info-request",
    "info-reply",        "address-mask-request",    "address-mask-reply"};
inline constexpr std::string_view kIcmpv6Types[] = {
    "destination-unreachable", "packet-too-big",       "time-exceeded",
    "parameter-problem",       "echo-request",         "echo-reply",
    "mld-listener-query",      "mld-listener-report",  "mld-listener-done",
    "mld-listener-reduction",  "nd-router-solicit",    "nd-router-advert",
    "nd-neighbor-solicit",     "nd-neighbor-advert",   "nd-redirect",
    "router-renumbering",      "ind-neighbor-solicit", "ind-neighbor-advert",
    "mld2-listener-report"};
inline constexpr std::string_view kDscpNames[] = {
    "cs0",  "cs1",  "cs2",  "cs3",  "cs4",  "cs5",  "cs6",  "cs7",  "af11", "af12", "af13", "af21",
    "af22", "af23", "af31", "af32", "af33", "af41", "af42", "af43", "ef",   "be",   "lephb", "va"};
// kDscpNames as messages name them.
inline constexpr std::string_view kDscpNamesDescribed[] = {"cs0-cs7", "af11-af43", "ef",
                                                           "be",      "lephb",     "va"};
inline constexpr int kDscpMax = 63;

// ---- what the rule editor is offered ---------------------------------------
// "web_server_protect" and "mac" are accepted on save but not offered.
inline constexpr std::string_view kOfferedActions[] = {"pass", "block", "reject"};
inline constexpr std::string_view kOfferedDirections[] = {"in", "out", "both"};
inline constexpr std::string_view kOfferedIPVersions[] = {"ipv4", "ipv6", "both"};
inline constexpr std::string_view kOfferedProtocols[] = {
    "any", "tcp", "udp", "tcp/udp", "icmp", "icmpv6", "esp", "ah", "gre", "sctp", "igmp", "ospf"};
inline constexpr std::string_view kOfferedEndpointKinds[] = {
    "any",      "this_firewall", "iface_address", "iface_network",
    "loopback", "host",          "network",       "alias"};

bool oneOf(ValueList list, std::string_view value);
// The values joined by ", ", the last one by `last` instead: describe of
// kCtStates is "new, established, related, invalid or untracked"; with
// `last` ", " all are joined alike.
std::string describe(ValueList list, std::string_view last = " or ");
// The list as the API's JSON lists it.
std::vector<std::string> offered(ValueList list);

// A connection-tracking state nft matches with `ct state` (exact, lower case).
bool validCtStateEntry(std::string_view entry);
// A TCP flag, optionally with a leading "!".
bool validTcpFlagEntry(std::string_view entry);
// A type name nft knows for `protocol` ("icmp" or "icmpv6"), or 0-255 in
// decimal without leading zeros.
bool validIcmpTypeEntry(std::string_view protocol, std::string_view entry);
// A DSCP name or a decimal 0-63 without leading zeros; also for the dscp
// match of a rule line.
bool validDscpValue(std::string_view value);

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
