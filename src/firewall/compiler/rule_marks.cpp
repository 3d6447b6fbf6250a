#include "firewall/compiler/rule_marks.h"

#include "firewall/value_lists.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "platform/text.h"

namespace zyt::firewall {
namespace {

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

std::string verdictMark(uint32_t bits) {
  return fmt::format("meta mark set mark and 0x{:x} or 0x{:x}", kVerdictMarkKeep, bits);
}

// The number with "over" for rules that act beyond the limit.
std::string limitText(const FirewallRuleV2& rule, std::string_view what, int64_t n,
                      std::string_view unit) {
  return fmt::format("{} {}{}{}", what, ruleIsDeny(rule) ? "over " : "", n, unit);
}

}  // namespace

uint32_t tagMark(std::string_view name) {
  uint32_t h = kFnvOffset;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return (h % 15 + 1) << kTagMarkShift;
}

PipeMark qosMarkForPipe(const FirewallConfigV2& cfg, std::string_view ref) {
  const auto& pipes = cfg.inspection.qos.pipes;
  for (size_t i = 0; i < pipes.size(); ++i) {
    if (pipes[i].name != ref && pipes[i].id != ref) continue;
    if (i >= kPipeMarkPipesMax) return {.beyond = true};
    return {static_cast<uint32_t>(i + 1) << kPipeMarkShift, true};
  }
  return {};
}

std::map<std::string, objects::GatewayDef> gatewaysMap(
    const std::vector<objects::GatewayDef>& gateways) {
  std::map<std::string, objects::GatewayDef> m;
  for (const auto& g : gateways) m[g.name] = g;
  return m;
}

std::string gatewayMarkStatement(uint32_t fwmark) {
  return fmt::format("meta mark set mark and 0x{:x} or 0x{:x}", kGatewayMarkKeep, fwmark);
}

std::string stateTimeoutObjName(int64_t seconds) { return fmt::format("zytto_{}", seconds); }

// ---- limits ----------------------------------------------------------------

std::string connLimitPart(const FirewallRuleV2& rule) {
  int64_t limit = 0;
  for (const int64_t n : {rule.max_states, rule.max_src_conn}) {
    if (n > 0 && (limit == 0 || n < limit)) limit = n;
  }
  return limit > 0 ? limitText(rule, "ct count", limit, "") : "";
}

std::string rateLimitPart(const FirewallRuleV2& rule) {
  if (rule.max_src_conn_rate <= 0) return "";
  return limitText(rule, "limit rate", rule.max_src_conn_rate, "/second");
}

std::string establishedLimitPart(const FirewallRuleV2& rule) {
  if (rule.max_established <= 0) return "";
  return limitText(rule, "ct count", rule.max_established, "");
}

std::vector<std::string> limitParts(const FirewallRuleV2& rule) {
  std::vector<std::string> out;
  for (std::string p : {connLimitPart(rule), rateLimitPart(rule), establishedLimitPart(rule)}) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// ---- statement groups --------------------------------------------------------

std::vector<std::string> statementsFirst(const FirewallRuleV2& rule) {
  std::vector<std::string> out;
  if (rule.set_priority == "lowdelay") {
    out.emplace_back("meta priority set 0:1");
  } else if (rule.set_priority == "high") {
    out.emplace_back("meta priority set 1:1");
  }
  if (rule.state_timeout > 0) {
    out.push_back("ct timeout set " + text::quote(stateTimeoutObjName(rule.state_timeout)));
  }
  if (!rule.set_tag.empty()) {
    // A packet carries one tag: the field is set, never combined.
    out.push_back(fmt::format("meta mark set mark and 0x{:x} or 0x{:x}", ~kTagMarkMask,
                              tagMark(rule.set_tag)));
  }
  return out;
}

StatementParts statementsSecond(const FirewallRuleV2& rule, std::string_view family,
                                const FirewallConfigV2& cfg,
                                const std::map<std::string, objects::GatewayDef>& gws) {
  StatementParts r;
  if (!rule.set_dscp.empty()) {
    if (!validDscpValue(rule.set_dscp)) {
      return StatementParts::refused(
          {"set_dscp",
           fmt::format("set_dscp {} is not a DSCP name ({}) or a number from 0 to {}, so it "
                       "cannot be written into the ruleset.",
                       text::quote(rule.set_dscp), describe(kDscpNamesDescribed, ", "), kDscpMax),
           {}});
    }
    r.value.push_back((family == "ip" ? "ip dscp set " : "ip6 dscp set ") + rule.set_dscp);
  }
  if (!rule.gateway.empty() || !rule.reply_to.empty()) {
    // Without its mark the rule's traffic, or its replies, would leave by
    // the main table.
    for (const auto& [field, name, what] :
         {std::tuple{"gateway", &rule.gateway, "routing"},
          std::tuple{"reply_to", &rule.reply_to, "reply routing"}}) {
      if (name->empty() || gws.contains(*name)) continue;
      return StatementParts::refused(
          {field,
           fmt::format("{} names {}, which is not a configured gateway, so the rule is not "
                       "rendered rather than rendered without its {}.",
                       field, text::quote(*name), what),
           {}});
    }
    if (!rule.gateway.empty()) {
      r.value.push_back(gatewayMarkStatement(gws.at(rule.gateway).fwmark));
    }
    if (!rule.reply_to.empty()) {
      const uint32_t mark = gws.at(rule.reply_to).fwmark;
      r.value.push_back(fmt::format("ct mark set ct mark and 0x{:x} or 0x{:x} {}",
                                    kGatewayMarkKeep, mark, gatewayMarkStatement(mark)));
    }
  }
  for (const auto& [field, ref] : {std::pair{"traffic_shaper_out", &rule.traffic_shaper_out},
                                   std::pair{"traffic_shaper_in", &rule.traffic_shaper_in}}) {
    if (ref->empty()) continue;
    const PipeMark m = qosMarkForPipe(cfg, *ref);
    if (!m.found) {
      // Unshaped, the rule's traffic would take bandwidth its pipe denies it.
      return StatementParts::refused(
          {field,
           m.beyond ? fmt::format("{} names pipe {}, which lies beyond the first {} pipes that a "
                                "packet mark can number, so the rule is not rendered rather than "
                                "rendered without its traffic shaping.",
                                field, text::quote(*ref), kPipeMarkPipesMax)
                  : fmt::format("{} names {}, which is not a traffic-shaper pipe, so the rule "
                                "is not rendered rather than rendered without its traffic "
                                "shaping.",
                                field, text::quote(*ref)),
           {}});
    }
    // One pipe number: set under its mask, as a later rule's replaces it.
    r.value.push_back(fmt::format("meta mark set mark and 0x{:x} or 0x{:x}", ~kPipeMarkMask,
                                  m.mark));
  }
  return r;
}

StatementParts statementsTail(const FirewallRuleV2& rule, std::string_view effectiveProtocol) {
  StatementParts r;
  if (rule.log || ruleIsDeny(rule)) {
    if (!validActionsV2.count(rule.action)) {
      return StatementParts::refused(
          {"action",
           fmt::format("action {} is not pass, block, reject or web_server_protect, so it cannot "
                       "be written into the log prefix of the ruleset.",
                       text::quote(rule.action)),
           {}});
    }
    r.value.push_back("log level info flags all prefix " +
                      text::quote("zyt-user " + rule.action + ": "));
  }
  r.value.emplace_back("counter");

  std::string verdict;
  if (rule.quick) {
    if (rule.action == "pass") {
      const bool synproxy = rule.state_type == "synproxy" &&
                            (effectiveProtocol == "tcp" || effectiveProtocol == "tcp/udp");
      verdict = synproxy ? "synproxy mss 1460 wscale 7 timestamp sack-perm" : "accept";
    } else if (rule.action == "block") {
      verdict = "drop";
    } else if (rule.action == "reject") {
      verdict = "reject";
    } else if (rule.action == "web_server_protect") {
      verdict = "accept";
    }
  } else if (rule.action == "pass") {
    verdict = verdictMark(kVerdictMarkPass);
  } else if (ruleIsDeny(rule)) {
    verdict = verdictMark(kVerdictMarkBlock);
  }

  if (rule.inspect_ips && !ruleIsDeny(rule)) {
    // The queue is terminal: it replaces a quick verdict and follows a mark.
    if (!rule.quick && !verdict.empty()) r.value.push_back(std::move(verdict));
    r.value.emplace_back("queue num 0 bypass");
  } else if (!verdict.empty()) {
    r.value.push_back(std::move(verdict));
  }
  return r;
}

}  // namespace zyt::firewall
