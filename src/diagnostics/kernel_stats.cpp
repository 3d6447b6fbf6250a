#include "diagnostics/kernel_stats.h"

#include <map>
#include <optional>

#include "firewall/compiler/exclusions.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::diagnostics {

namespace {

using ExprList = std::vector<std::map<std::string, json::Value>>;

// Only the parts of a listing the counters need.
struct NftListing {
  ExprList nftables;

  static constexpr std::string_view jsonName = "nftListing";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("nftables", &NftListing::nftables)};
  }
};

struct NftRule {
  std::string chain;
  std::string comment;
  ExprList expr;

  static constexpr std::string_view jsonName = "nftRule";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("chain", &NftRule::chain),
                      json::field("comment", &NftRule::comment),
                      json::field("expr", &NftRule::expr)};
  }
};

// A count as nft writes it; anything that is no count leaves the value alone.
std::optional<uint64_t> counterValue(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

void readCounters(const ExprList& exprs, RuleStat& st) {
  for (const auto& e : exprs) {
    const auto it = e.find("counter");
    if (it == e.end() || !it->second.is_object()) continue;  // a named counter has no numbers
    const json::Value& c = it->second;
    if (const auto p = c.find("packets"); p != c.end()) {
      if (const auto n = counterValue(*p)) st.Packets = *n;
    }
    if (const auto b = c.find("bytes"); b != c.end()) {
      if (const auto n = counterValue(*b)) st.Bytes = *n;
    }
  }
}

}  // namespace

UserChainListing listUserChainsJSON() {
  UserChainListing out;
  Error last;
  for (const std::string_view chain : userChains) {
    RunResult r = tools::run("nft", {"-j", "list", "chain", "inet", "zyt_user", std::string(chain)});
    if (r.error) {
      last = r.error;
      continue;
    }
    out.documents.push_back(std::move(r.out));
  }
  if (out.documents.empty()) {
    out.error = last ? last : Error("no chains listed in inet zyt_user");
  }
  return out;
}

KernelRuleStats collectKernelRuleStats(const std::vector<std::string>& documents) {
  KernelRuleStats out;
  for (const std::string& doc : documents) {
    json::Value parsed;
    NftListing listing;
    Error err = json::parseWhole(doc, parsed);
    if (!err) err = json::decodeValue(parsed, listing);
    if (err) return KernelRuleStats{.error = err};

    for (const auto& object : listing.nftables) {
      const auto it = object.find("rule");
      if (it == object.end()) continue;  // tables, chains, sets
      NftRule rule;
      if (json::decodeValue(it->second, rule)) continue;

      RuleStat st{.RuleComment = rule.comment, .Chain = rule.chain};
      if (const firewall::GuardSide guard = firewall::exclusionGuardSide(rule.comment);
          guard.isGuard) {
        st.Exclusion = guard.side;
        st.ExclusionRuleID = guard.ruleId;
      } else if (const std::vector<std::string> words = text::fields(rule.comment);
                 !words.empty()) {
        st.RuleID = words[0];
        out.liveIds.insert(st.RuleID);
        out.liveChains[st.RuleID].insert(rule.chain);
      }
      readCounters(rule.expr, st);
      out.stats.push_back(std::move(st));
    }
  }
  return out;
}

const std::function<UserChainListing()> vpnRulePacketSource = listUserChainsJSON;

}  // namespace zyt::diagnostics

ZYT_JSON_INSTANTIATE(zyt::diagnostics::RuleStat);
