#include "objects/aliases.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "model/config_store.h"
#include "objects/alias_resolution.h"
#include "platform/cidr.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/ports.h"
#include "platform/root.h"

namespace zyt::objects {

namespace {

Error badEntry(std::string_view entry, std::string_view what) {
  return errorf("entry {} is not a valid {}", text::quote(entry), what);
}

// The entries of the built-in list: the first of its files that exists.
json::Slice<std::string> builtinEntries(const BuiltinAlias& b) {
  json::Slice<std::string> entries = json::Slice<std::string>::emptyList();
  for (const std::string_view path : {b.refreshedList, b.imageList}) {
    if (path.empty() || !fileExists(sysPath(path))) continue;
    std::vector<std::string> lines;
    if (!readLineList(sysPath(path), lines)) entries = std::move(lines);
    break;
  }
  return entries;
}

}  // namespace

bool looksLikePortEntry(std::string_view text) {
  using ports::Syntax;
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return ports::parsePort(text, Syntax::kNftDecimal).has_value();
  }
  const auto lo = ports::parsePort(text::trimSpace(text.substr(0, dash)), Syntax::kNftDecimal);
  const auto hi = ports::parsePort(text::trimSpace(text.substr(dash + 1)), Syntax::kNftDecimal);
  return lo && hi && *hi >= *lo;
}

Error validateAlias(const Alias& alias) {
  if (!RE2::FullMatch(alias.name, aliasNameRegex())) {
    return Error("alias name must match ^[a-z][a-z0-9_]{0,30}$");
  }
  if (!validAliasTypes.contains(alias.type)) {
    return errorf("invalid alias type {}", text::quote(alias.type));
  }
  const std::string& type = alias.type;
  if (type == "url_table") {
    if (alias.entries.empty()) return Error("url_table requires URL as first entry");
    const std::string& url = alias.entries.front();
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return Error("url_table first entry must be http(s):// URL");
    }
    return {};
  }
  // The type once, not per entry: a list may hold a million.
  const bool geo = type == "geo", fqdn = type == "fqdn", host = type == "host", port = type == "port",
             network = type == "network";
  for (const std::string& e : alias.entries) {
    if (geo && !looksLikeCountryCode(e)) {
      return badEntry(e, "2-letter country code");
    }
    if (fqdn && !looksLikeFQDN(e)) return badEntry(e, "FQDN");
    if (host && !net::parseIP(e)) return badEntry(e, "IP");
    if (port && !looksLikePortEntry(e)) return badEntry(e, "port or range");
    if (network) {
      net::CIDR cidr;
      if (net::parseCIDR(e, cidr)) return badEntry(e, "CIDR");
    }
  }
  return {};
}

Error validateURLTableAddresses(const Alias& alias) {
  if (alias.type != "url_table") return {};
  for (size_t i = 1; i < alias.entries.size(); ++i) {
    if (!isAddressOrNetwork(alias.entries[i])) return badEntry(alias.entries[i], "IP or CIDR");
  }
  return {};
}

void renameAliasInRules(json::Slice<firewall::FirewallRuleV2>& rules, const std::string& oldName,
                        const std::string& newName) {
  for (firewall::FirewallRuleV2& r : rules) {
    forEachAliasName(r, [&](std::string_view, std::string& name) {
      if (name == oldName) name = newName;
    });
  }
}

std::vector<std::string> rulesReferencingAlias(
    const json::Slice<firewall::FirewallRuleV2>& rules, const std::string& name) {
  return firewall::ruleIdsWhere(
      rules, [&](const firewall::FirewallRuleV2& r) {
        bool names = false;
        forEachAliasName(r, [&](std::string_view, const std::string& n) { names |= n == name; });
        return names;
      });
}

Error seedBuiltinAliases() {
  const auto r = firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
    std::set<std::string> names;
    for (const Alias& a : cfg.aliases) names.insert(a.name);
    bool added = false;
    for (const BuiltinAlias& b : builtinAliases) {
      if (names.contains(std::string(b.name))) continue;
      Alias a;
      a.id = "alias_builtin_" + std::string(b.name);
      a.name = b.name;
      a.type = b.type;
      a.description = b.description;
      a.entries = builtinEntries(b);
      a.builtin = true;
      cfg.aliases.push_back(std::move(a));
      added = true;
    }
    return added ? config::write() : config::unchanged();
  });
  return r.error;
}

Error readLineList(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  if (Error err = readFile(path, text)) return err;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = text::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.front() != '#') lines.emplace_back(line);
  }
  return {};
}

}  // namespace zyt::objects
