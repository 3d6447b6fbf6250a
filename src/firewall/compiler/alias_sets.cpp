#include "firewall/compiler/alias_sets.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <re2/re2.h>

#include "objects/alias_resolution.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/log.h"
#include "platform/ports.h"

namespace zyt::firewall {

namespace {

void appendJoined(std::string& out, const std::vector<std::string>& items, size_t from, size_t to,
                  std::string_view sep) {
  for (size_t i = from; i < to; ++i) {
    if (i != from) out += sep;
    out += items[i];
  }
}

bool validSetBaseName(const objects::Alias& alias) {
  if (RE2::FullMatch(alias.name, objects::aliasNameRegex())) return true;
  logf("firewall: alias {} has a name that cannot appear in a ruleset; its sets are left out",
       text::quote(alias.name));
  return false;
}

void renderFamilySet(std::string& out, std::vector<std::string>& deferred, AliasSetDedup& dedup,
                     const objects::Alias& alias, std::span<const std::string_view> entries,
                     std::string_view elemType, std::string_view suffix) {
  // The reduced elements as the set writes them, and where each begins.
  std::string key(elemType);
  key += '\0';
  const size_t head = key.size();
  size_t room = head;  // an entry, its prefix length if it had none, ", "
  for (const std::string_view e : entries) room += e.size() + 6;
  key.reserve(room);
  std::vector<size_t> starts;
  reduceCIDRs(entries, [&](std::string_view block) {
    if (!starts.empty()) key += ", ";
    starts.push_back(key.size());
    key += block;
  });
  if (starts.empty()) return;
  const std::string name = addrSetName(alias.name, suffix);

  const auto [it, inserted] = dedup.byContent.try_emplace(std::move(key), name);
  if (!inserted) {
    dedup.alias[name] = it->second;
    return;
  }
  const std::string_view joined = it->first;

  if (starts.size() <= kInlineSetElementsMax) {
    out += fmt::format("  set {} {{\n    type {}; flags interval;\n    elements = {{ ", name,
                       elemType);
    out += joined.substr(head);
    out += " }\n  }\n";
    return;
  }
  int64_t size = kLargeSetMinSize;
  while (size < 2 * static_cast<int64_t>(starts.size())) size *= 2;
  out += fmt::format("  set {} {{\n    type {}; flags interval; size {};\n  }}\n", name, elemType,
                     size);
  for (size_t from = 0; from < starts.size(); from += kSetElementsPerCommand) {
    const size_t to = std::min(starts.size(), from + kSetElementsPerCommand);
    const size_t end = to < starts.size() ? starts[to] - 2 : joined.size();  // before ", "
    std::string cmd = fmt::format("add element inet zyt_user {} {{ ", name);
    cmd.reserve(cmd.size() + end - starts[from] + 2);
    cmd += joined.substr(starts[from], end - starts[from]);
    cmd += " }";
    deferred.push_back(std::move(cmd));
  }
}

// A port entry of a port alias: digits, leading zeros allowed, 1-65535.
bool parsePort(std::string_view s, uint32_t& out) {
  const std::optional<int64_t> p = ports::parsePort(s, ports::Syntax::kDigits);
  if (!p) return false;
  out = static_cast<uint32_t>(*p);
  return true;
}

}  // namespace

// ---- dedup record and names ----------------------------------------------

std::string AliasSetDedup::resolve(const std::string& setName) const {
  const auto it = alias.find(setName);
  return it == alias.end() ? setName : it->second;
}

std::string addrSetName(std::string_view aliasName, std::string_view suffix) {
  return fmt::format("alias_{}_{}", aliasName, suffix);
}

std::string portSetName(std::string_view aliasName) { return fmt::format("ports_{}", aliasName); }

// ---- rendering -------------------------------------------------------------

void renderAddressAliasSetsDedup(std::string& out, std::vector<std::string>& deferred,
                                 AliasSetDedup& dedup, const objects::Alias& alias,
                                 const std::vector<std::string>& entries) {
  if (!validSetBaseName(alias)) return;
  const AddrFamilyViews fam = splitAddrEntryViews(entries);
  renderFamilySet(out, deferred, dedup, alias, fam.v4, "ipv4_addr", "v4");
  renderFamilySet(out, deferred, dedup, alias, fam.v6, "ipv6_addr", "v6");
}

void renderAddressAliasSetsDedup(std::string& out, std::vector<std::string>& deferred,
                                 AliasSetDedup& dedup, const objects::Alias& alias) {
  renderAddressAliasSetsDedup(out, deferred, dedup, alias, alias.entries);
}

void renderPortAliasSet(std::string& out, const objects::Alias& alias) {
  if (alias.entries.empty() || !validSetBaseName(alias)) return;
  const std::vector<std::string> elems = reducePortEntries(alias.entries);
  if (elems.empty()) return;
  out += fmt::format("  set {} {{\n    type inet_service; flags interval;\n    elements = {{ ",
                     portSetName(alias.name));
  appendJoined(out, elems, 0, elems.size(), ", ");
  out += " }\n  }\n";
}

std::vector<std::string> reducePortEntries(const std::vector<std::string>& entries) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const std::string& e : entries) {
    const std::string_view t = text::trimSpace(e);
    const size_t dash = t.find('-');
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (dash == std::string_view::npos) {
      if (!parsePort(t, lo)) continue;
      hi = lo;
    } else if (!parsePort(text::trimSpace(t.substr(0, dash)), lo) ||
               !parsePort(text::trimSpace(t.substr(dash + 1)), hi)) {
      continue;
    }
    ranges.emplace_back(std::min(lo, hi), std::max(lo, hi));
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::string> out;
  auto emit = [&out](uint32_t lo, uint32_t hi) {
    out.push_back(lo == hi ? std::to_string(lo) : fmt::format("{}-{}", lo, hi));
  };
  for (size_t i = 0; i < ranges.size();) {
    auto [lo, hi] = ranges[i++];
    while (i < ranges.size() && ranges[i].first <= hi + 1) hi = std::max(hi, ranges[i++].second);
    emit(lo, hi);
  }
  return out;
}

// ---- address lists ---------------------------------------------------------

AddrFamilyViews splitAddrEntryViews(const std::vector<std::string>& entries) {
  AddrFamilyViews out;
  for (const std::string& e : entries) {
    const std::string_view addr = std::string_view(e).substr(0, e.find('/'));
    const std::optional<net::IP> ip = net::parseIP(addr);
    if (!ip) continue;
    (ip->is4() ? out.v4 : out.v6).push_back(e);
  }
  return out;
}

AddrFamilies splitAddrEntries(const std::vector<std::string>& entries) {
  const AddrFamilyViews views = splitAddrEntryViews(entries);
  return {{views.v4.begin(), views.v4.end()}, {views.v6.begin(), views.v6.end()}};
}

// ---- save-time check -------------------------------------------------------

bool aliasIsLegitimatelyEmpty(std::string_view name) {
  return name == "sshlockout" || name == "virusprot";
}

void validateAliasesResolvable(const std::vector<FirewallRuleV2>& rules,
                               const std::vector<objects::Alias>& aliases) {
  std::set<std::string> names;
  auto collect = [&names](const Endpoint& ep) {
    if (ep.kind == "alias" && !ep.name.empty()) names.insert(ep.name);
  };
  for (const FirewallRuleV2& r : rules) {
    if (!r.enabled) continue;
    collect(r.source);
    collect(r.destination);
    if (r.exclude_source) collect(*r.exclude_source);
    if (r.exclude_destination) collect(*r.exclude_destination);
  }

  std::vector<std::string> problems;
  for (const std::string& name : names) {
    const auto it = std::find_if(aliases.begin(), aliases.end(),
                                 [&name](const objects::Alias& a) { return a.name == name; });
    if (it == aliases.end() || it->type == "port" || aliasIsLegitimatelyEmpty(name)) continue;
    std::vector<std::string> entries;
    if (const Error err = objects::resolvedAliasEntriesErr(*it, entries)) {
      problems.push_back(fmt::format("alias {}: {}", text::quote(name), err.message()));
    } else if (entries.empty()) {
      problems.push_back(fmt::format(
          "alias {} resolved to 0 addresses \u2014 a rule using it would match nothing",
          text::quote(name)));
    }
  }
  if (!problems.empty()) {
    logf("firewall: {} rule alias(es) currently resolve to nothing: {}", problems.size(),
         text::join(problems, "; "));
  }
}

}  // namespace zyt::firewall
