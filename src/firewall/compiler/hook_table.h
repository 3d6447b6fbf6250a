#pragma once
// What each kind of match means at each hook the compiler writes a rule's
// lines at. A rule is written as several lines (the filter line, its copy
// in a routing chain, its inspection redirect); each must decide a packet as
// the filter line does, so every match is written through this table: the
// same text, an adjusted one (the packet differs there in a known way), or
// none, and then the line is refused (the hook cannot see what the match
// tests).
#include <optional>
#include <string>
#include <string_view>

#include "firewall/compiler/render_report.h"
#include "model/firewall_v2.h"

namespace zyt::firewall {

enum class MatchKind {
  Family,       // meta nfproto
  Ingress,      // iifname
  Egress,       // oifname
  Address,      // ip/ip6 saddr, daddr, user-group sets
  LinkAddress,  // ether saddr
  Protocol,     // protocol, ports, TCP flags, ICMP types
  Tag,          // meta mark and the tag bits
  SourceOS,     // ip ttl, ip6 hoplimit
  State,        // ct state
  Translated,   // ct status dnat
  Dscp,         // ip/ip6 dscp
  Limit,        // ct count, limit rate
  Time,         // meta day, meta hour
};

inline constexpr MatchKind kMatchKinds[] = {
    MatchKind::Family, MatchKind::Ingress,  MatchKind::Egress,     MatchKind::Address,
    MatchKind::LinkAddress, MatchKind::Protocol, MatchKind::Tag, MatchKind::SourceOS,
    MatchKind::State,  MatchKind::Translated, MatchKind::Dscp,   MatchKind::Limit,
    MatchKind::Time};

enum class Hook {
  Input,        // filter input
  Forward,      // filter forward: after the forward hop and the routing decision
  Output,       // filter output
  RoutePre,     // the routing copy of forward rules, prerouting at mangle priority
  RouteOutput,  // the routing copy of output rules, route hook output
  Redirect,     // the inspection redirect of forward rules, nat prerouting
  NatPre,       // a NAT rule's destination translation
  NatPost,      // a NAT rule's source translation
};

inline constexpr Hook kHooks[] = {Hook::Input,       Hook::Forward,  Hook::Output,
                                  Hook::RoutePre,    Hook::RouteOutput, Hook::Redirect,
                                  Hook::NatPre,      Hook::NatPost};

enum class HookMeaning { Same, Adjusted, Untestable };

struct HookRow {
  MatchKind kind;
  Hook hook;
  HookMeaning meaning;
  // Adjusted: what differs; Untestable: why the hook cannot test it.
  std::string_view why;
};

// The row of `kind` at `hook`, or none when the table lacks it.
std::optional<HookRow> hookRow(MatchKind kind, Hook hook);

// The hook of a line of `chain` ("input", "forward", "output"), written as
// its routing copy or its redirect when the flags say so.
Hook hookOf(std::string_view chain, bool routeCopy, bool redirect);
std::string_view hookName(Hook hook);
std::string_view matchKindName(MatchKind kind);

// `part` as the match means at `hook` where the filter line tests it, or
// the refusal of the line. A kind without a row at the hook is refused too.
Built<std::string> matchAtHook(MatchKind kind, Hook hook, std::string part);

// The first match kind of `rule` that `hook` cannot test, with its row.
std::optional<HookRow> firstUntestable(const FirewallRuleV2& rule, Hook hook);

}  // namespace zyt::firewall
