#pragma once
// The kernel's counters of the user table, line by line, matched to rules
// through the comments the compiler writes: a user rule's line begins its
// comment with the rule's id, an exclusion guard's with its tag and the
// owner's id. The statistics route reads them, and the VPN service sums the
// packets of the rules it manages through vpnRulePacketSource.
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "diagnostics/counter_notes.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::diagnostics {

// The chains listed, in this order.
inline constexpr std::array<std::string_view, 3> userChains = {"input", "forward", "output"};

// The counters of one line of the kernel.
struct RuleStat {
  std::string RuleID;       // first word of the comment; not for a guard
  std::string RuleComment;  // the whole comment
  uint64_t Packets = 0;     // 0 without a counter
  uint64_t Bytes = 0;
  std::string Chain;
  std::string Exclusion;        // a guard's side: "source" or "destination"
  std::string ExclusionRuleID;  // a guard's owner

  bool operator==(const RuleStat&) const = default;

  static constexpr std::string_view jsonName = "ruleStat";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using S = RuleStat;
    return json::Fields{
        field("rule_id", &S::RuleID, kOmitEmpty),
        field("rule_comment", &S::RuleComment, kOmitEmpty),
        field("packets", &S::Packets),
        field("bytes", &S::Bytes),
        field("chain", &S::Chain),
        field("exclusion", &S::Exclusion, kOmitEmpty),
        field("exclusion_rule_id", &S::ExclusionRuleID, kOmitEmpty),
    };
  }
};

// nft's JSON listing of each chain that could be listed; the error only when
// none could (the last chain's failure).
struct UserChainListing {
  std::vector<std::string> documents;
  Error error;
};
UserChainListing listUserChainsJSON();

struct KernelRuleStats {
  std::vector<RuleStat> stats;  // every rule line, in listing order
  std::set<std::string> liveIds;
  LoadedChains liveChains;  // rule id → chains holding one of its lines
  Error error;              // a document that is not a listing; nothing else is set then
};
// Counters are read as exact unsigned 64-bit integers: a count beyond 2^53
// keeps its low digits.
KernelRuleStats collectKernelRuleStats(const std::vector<std::string>& documents);

// The VPN service's source of listings for its managed rules' packet counts;
// bound to listUserChainsJSON and never reassigned.
extern const std::function<UserChainListing()> vpnRulePacketSource;

}  // namespace zyt::diagnostics

ZYT_JSON_EXTERN(zyt::diagnostics::RuleStat);
