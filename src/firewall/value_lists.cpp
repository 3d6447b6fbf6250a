#include "firewall/value_lists.h"

#include <algorithm>

#include "platform/ports.h"

namespace zyt::firewall {

bool oneOf(ValueList list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string describe(ValueList list, std::string_view last) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += i + 1 == list.size() ? last : ", ";
    out += list[i];
  }
  return out;
}

std::vector<std::string> offered(ValueList list) { return {list.begin(), list.end()}; }

bool validCtStateEntry(std::string_view entry) { return oneOf(kCtStates, entry); }

bool validTcpFlagEntry(std::string_view entry) {
  if (!entry.empty() && entry[0] == '!') entry.remove_prefix(1);
  return oneOf(kTcpFlags, entry);
}

bool validIcmpTypeEntry(std::string_view protocol, std::string_view entry) {
  if (ports::parseNumber(entry, ports::Syntax::kNftDecimal, 0, 255)) return true;
  if (protocol == "icmp") return oneOf(kIcmpTypes, entry);
  if (protocol == "icmpv6") return oneOf(kIcmpv6Types, entry);
  return false;
}

bool validDscpValue(std::string_view value) {
  if (oneOf(kDscpNames, value)) return true;
  return ports::parseNumber(value, ports::Syntax::kNftDecimal, 0, kDscpMax).has_value();
}

const RuleNumberLimit* ruleNumberOutOfRange(const FirewallRuleV2& rule) {
  for (const RuleNumberLimit& l : kRuleNumberLimits) {
    if (rule.*l.member > l.max) return &l;
  }
  return nullptr;
}

}  // namespace zyt::firewall
