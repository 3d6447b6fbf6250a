#include "firewall/compiler/hook_table.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <utility>

#include "firewall/compiler/rule_marks.h"
#include "platform/text.h"

namespace zyt::firewall {

namespace {

using K = MatchKind;
using H = Hook;
using M = HookMeaning;

constexpr std::string_view kBeforeFilter =
    "tags are set only in the filter chains, after this hook has acted";
constexpr std::string_view kLimitApart =
    "the limit counts what the filter line counts; a copy here would count packets of its own, "
    "those for the firewall itself among them, and act on another count";

constexpr std::string_view kNotNat = "a NAT rule has no such match";
constexpr std::string_view kNoRoute = "no packet has a way out before the routing decision";

// Every kind at every hook; a kind that is the same everywhere is listed
// once per hook all the same, so that a hook added later lacks rows.
constexpr std::array kRows = {
    // The filter chains: the meaning of every match is its own.
    HookRow{K::Family, H::Input, M::Same, ""},
    HookRow{K::Ingress, H::Input, M::Same, ""},
    HookRow{K::Egress, H::Input, M::Same, ""},
    HookRow{K::Address, H::Input, M::Same, ""},
    HookRow{K::LinkAddress, H::Input, M::Same, ""},
    HookRow{K::Protocol, H::Input, M::Same, ""},
    HookRow{K::Tag, H::Input, M::Same, ""},
    HookRow{K::SourceOS, H::Input, M::Same, ""},
    HookRow{K::State, H::Input, M::Same, ""},
    HookRow{K::Translated, H::Input, M::Same, ""},
    HookRow{K::Dscp, H::Input, M::Same, ""},
    HookRow{K::Limit, H::Input, M::Same, ""},
    HookRow{K::Time, H::Input, M::Same, ""},
    HookRow{K::Family, H::Forward, M::Same, ""},
    HookRow{K::Ingress, H::Forward, M::Same, ""},
    HookRow{K::Egress, H::Forward, M::Same, ""},
    HookRow{K::Address, H::Forward, M::Same, ""},
    HookRow{K::LinkAddress, H::Forward, M::Same, ""},
    HookRow{K::Protocol, H::Forward, M::Same, ""},
    HookRow{K::Tag, H::Forward, M::Same, ""},
    HookRow{K::SourceOS, H::Forward, M::Same, ""},
    HookRow{K::State, H::Forward, M::Same, ""},
    HookRow{K::Translated, H::Forward, M::Same, ""},
    HookRow{K::Dscp, H::Forward, M::Same, ""},
    HookRow{K::Limit, H::Forward, M::Same, ""},
    HookRow{K::Time, H::Forward, M::Same, ""},
    HookRow{K::Family, H::Output, M::Same, ""},
    HookRow{K::Ingress, H::Output, M::Same, ""},
    HookRow{K::Egress, H::Output, M::Same, ""},
    HookRow{K::Address, H::Output, M::Same, ""},
    HookRow{K::LinkAddress, H::Output, M::Untestable,
            "a packet the firewall sends has no link-layer source address at the output hook"},
    HookRow{K::Protocol, H::Output, M::Same, ""},
    HookRow{K::Tag, H::Output, M::Same, ""},
    HookRow{K::SourceOS, H::Output, M::Same, ""},
    HookRow{K::State, H::Output, M::Same, ""},
    HookRow{K::Translated, H::Output, M::Same, ""},
    HookRow{K::Dscp, H::Output, M::Same, ""},
    HookRow{K::Limit, H::Output, M::Same, ""},
    HookRow{K::Time, H::Output, M::Same, ""},
    // The routing copy of forward rules, before the forward hop.
    HookRow{K::Family, H::RoutePre, M::Same, ""},
    HookRow{K::Ingress, H::RoutePre, M::Same, ""},
    HookRow{K::Egress, H::RoutePre, M::Adjusted,
            "the route as the gateway marks set so far give it (fib daddr . mark oifname)"},
    HookRow{K::Address, H::RoutePre, M::Same, ""},
    HookRow{K::LinkAddress, H::RoutePre, M::Same, ""},
    HookRow{K::Protocol, H::RoutePre, M::Same, ""},
    HookRow{K::Tag, H::RoutePre, M::Untestable, kBeforeFilter},
    HookRow{K::SourceOS, H::RoutePre, M::Adjusted,
            "one more than the filter tests, which sees the TTL after the forward hop"},
    HookRow{K::State, H::RoutePre, M::Same, ""},
    HookRow{K::Translated, H::RoutePre, M::Untestable,
            "whether a connection was translated is known only after the destination translation, which follows this hook"},
    HookRow{K::Dscp, H::RoutePre, M::Same, ""},
    HookRow{K::Limit, H::RoutePre, M::Untestable, kLimitApart},
    HookRow{K::Time, H::RoutePre, M::Same, ""},
    // The routing copy of output rules: the same packet before the filter.
    HookRow{K::Family, H::RouteOutput, M::Same, ""},
    HookRow{K::Ingress, H::RouteOutput, M::Same, ""},
    HookRow{K::Egress, H::RouteOutput, M::Same, ""},
    HookRow{K::Address, H::RouteOutput, M::Same, ""},
    HookRow{K::LinkAddress, H::RouteOutput, M::Untestable,
            "a packet the firewall sends has no link-layer source address at the output hook"},
    HookRow{K::Protocol, H::RouteOutput, M::Same, ""},
    HookRow{K::Tag, H::RouteOutput, M::Untestable, kBeforeFilter},
    HookRow{K::SourceOS, H::RouteOutput, M::Same, ""},
    HookRow{K::State, H::RouteOutput, M::Same, ""},
    HookRow{K::Translated, H::RouteOutput, M::Same, ""},
    HookRow{K::Dscp, H::RouteOutput, M::Same, ""},
    HookRow{K::Limit, H::RouteOutput, M::Untestable, kLimitApart},
    HookRow{K::Time, H::RouteOutput, M::Same, ""},
    // The inspection redirect of forward rules, after the routing copies.
    HookRow{K::Family, H::Redirect, M::Same, ""},
    HookRow{K::Ingress, H::Redirect, M::Same, ""},
    HookRow{K::Egress, H::Redirect, M::Adjusted,
            "the route the gateway mark gives it (fib daddr . mark oifname)"},
    HookRow{K::Address, H::Redirect, M::Same, ""},
    HookRow{K::LinkAddress, H::Redirect, M::Same, ""},
    HookRow{K::Protocol, H::Redirect, M::Same, ""},
    HookRow{K::Tag, H::Redirect, M::Untestable, kBeforeFilter},
    HookRow{K::SourceOS, H::Redirect, M::Adjusted,
            "one more than the filter tests, which sees the TTL after the forward hop"},
    HookRow{K::State, H::Redirect, M::Same, ""},
    HookRow{K::Translated, H::Redirect, M::Untestable,
            "whether a connection was translated is known only after the destination translation, which the redirect itself is"},
    HookRow{K::Dscp, H::Redirect, M::Same, ""},
    HookRow{K::Limit, H::Redirect, M::Untestable, kLimitApart},
    HookRow{K::Time, H::Redirect, M::Same, ""},
    // The NAT table: a NAT rule names interfaces, addresses, a protocol and
    // ports, which mean there what they say; it has no other field.
    HookRow{K::Family, H::NatPre, M::Same, ""},
    HookRow{K::Ingress, H::NatPre, M::Same, ""},
    HookRow{K::Egress, H::NatPre, M::Untestable, kNoRoute},
    HookRow{K::Address, H::NatPre, M::Same, ""},
    HookRow{K::LinkAddress, H::NatPre, M::Untestable, kNotNat},
    HookRow{K::Protocol, H::NatPre, M::Same, ""},
    HookRow{K::Tag, H::NatPre, M::Untestable, kNotNat},
    HookRow{K::SourceOS, H::NatPre, M::Untestable, kNotNat},
    HookRow{K::State, H::NatPre, M::Untestable, kNotNat},
    HookRow{K::Translated, H::NatPre, M::Untestable, kNotNat},
    HookRow{K::Dscp, H::NatPre, M::Untestable, kNotNat},
    HookRow{K::Limit, H::NatPre, M::Untestable, kNotNat},
    HookRow{K::Time, H::NatPre, M::Untestable, kNotNat},
    HookRow{K::Family, H::NatPost, M::Same, ""},
    HookRow{K::Ingress, H::NatPost, M::Untestable, kNotNat},
    HookRow{K::Egress, H::NatPost, M::Same, ""},
    HookRow{K::Address, H::NatPost, M::Same, ""},
    HookRow{K::LinkAddress, H::NatPost, M::Untestable, kNotNat},
    HookRow{K::Protocol, H::NatPost, M::Same, ""},
    HookRow{K::Tag, H::NatPost, M::Untestable, kNotNat},
    HookRow{K::SourceOS, H::NatPost, M::Untestable, kNotNat},
    HookRow{K::State, H::NatPost, M::Untestable, kNotNat},
    HookRow{K::Translated, H::NatPost, M::Untestable, kNotNat},
    HookRow{K::Dscp, H::NatPost, M::Untestable, kNotNat},
    HookRow{K::Limit, H::NatPost, M::Untestable, kNotNat},
    HookRow{K::Time, H::NatPost, M::Untestable, kNotNat},
};

// "1-64" → "2-65": the TTL (hop limit) one hop earlier; 255 stays the top.
std::string oneHopEarlier(std::string_view range) {
  const size_t dash = range.find('-');
  int64_t lo = 0;
  int64_t hi = 0;
  if (dash == std::string_view::npos || text::atoi(range.substr(0, dash), lo) ||
      text::atoi(range.substr(dash + 1), hi)) {
    return "";
  }
  return fmt::format("{}-{}", std::min<int64_t>(lo + 1, 255), std::min<int64_t>(hi + 1, 255));
}

Built<std::string> adjusted(MatchKind kind, std::string part) {
  if (kind == K::Egress) {
    constexpr std::string_view kMain = "fib daddr oifname ";
    constexpr std::string_view kFilter = "oifname ";
    if (part.starts_with(kMain)) return {"fib daddr . mark oifname " + part.substr(kMain.size()), {}};
    if (part.starts_with(kFilter)) {
      return {"fib daddr . mark oifname " + part.substr(kFilter.size()), {}};
    }
  }
  if (kind == K::SourceOS) {
    for (const std::string_view key : {"ip ttl ", "ip6 hoplimit "}) {
      if (!part.starts_with(key)) continue;
      const std::string range = oneHopEarlier(std::string_view(part).substr(key.size()));
      if (!range.empty()) return {std::string(key) + range, {}};
    }
  }
  return Built<std::string>::refused();
}

}  // namespace

std::optional<HookRow> hookRow(MatchKind kind, Hook hook) {
  for (const HookRow& r : kRows) {
    if (r.kind == kind && r.hook == hook) return r;
  }
  return std::nullopt;
}

Hook hookOf(std::string_view chain, bool routeCopy, bool redirect) {
  if (redirect) return H::Redirect;
  if (chain == "input") return H::Input;
  if (chain == "output") return routeCopy ? H::RouteOutput : H::Output;
  return routeCopy ? H::RoutePre : H::Forward;
}

std::string_view hookName(Hook hook) {
  switch (hook) {
    case H::Input: return "input";
    case H::Forward: return "forward";
    case H::Output: return "output";
    case H::RoutePre: return "prerouting";
    case H::RouteOutput: return "route_output";
    case H::Redirect: return "redirect";
    case H::NatPre: return "NAT prerouting";
    case H::NatPost: return "NAT postrouting";
  }
  return "";
}

std::string_view matchKindName(MatchKind kind) {
  switch (kind) {
    case K::Family: return "family";
    case K::Ingress: return "ingress interface";
    case K::Egress: return "egress interface";
    case K::Address: return "address";
    case K::LinkAddress: return "MAC address";
    case K::Protocol: return "protocol and ports";
    case K::Tag: return "tag";
    case K::SourceOS: return "source operating system";
    case K::State: return "connection state";
    case K::Translated: return "translation test";
    case K::Dscp: return "DSCP";
    case K::Limit: return "connection or rate limit";
    case K::Time: return "time window";
  }
  return "";
}

Built<std::string> matchAtHook(MatchKind kind, Hook hook, std::string part) {
  const std::optional<HookRow> row = hookRow(kind, hook);
  if (row && row->meaning == M::Same) return {std::move(part), {}};
  if (row && row->meaning == M::Adjusted) {
    Built<std::string> b = adjusted(kind, std::move(part));
    if (b.ok()) return b;
  }
  const std::string why = row ? std::string(row->why) : "has no meaning written for it there";
  return Built<std::string>::refused(
      {std::string(matchKindName(kind)),
       fmt::format("the rule's {} match cannot be tested at the {} hook ({}), so the line is "
                   "not rendered there.",
                   matchKindName(kind), hookName(hook), why),
       {}});
}

std::optional<HookRow> firstUntestable(const FirewallRuleV2& rule, Hook hook) {
  const bool mac = rule.source.kind == "mac" ||
                   (rule.exclude_source && rule.exclude_source->kind == "mac");
  const bool translated = std::find(rule.categories.begin(), rule.categories.end(), "nat-auto") !=
                          rule.categories.end();
  const std::pair<MatchKind, bool> kinds[] = {
      {K::LinkAddress, mac},
      {K::Tag, !rule.match_tag.empty()},
      {K::SourceOS, !rule.source_os.empty()},
      {K::Translated, translated},
      {K::Limit, !limitParts(rule).empty()},
  };
  for (const auto& [kind, present] : kinds) {
    if (!present) continue;
    const std::optional<HookRow> row = hookRow(kind, hook);
    if (!row || row->meaning == M::Untestable) {
      return row ? *row : HookRow{kind, hook, M::Untestable, "has no meaning written for it there"};
    }
  }
  return std::nullopt;
}

}  // namespace zyt::firewall
