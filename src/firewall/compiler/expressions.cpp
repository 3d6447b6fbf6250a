#include "firewall/compiler/expressions.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>

#include "objects/alias_resolution.h"
#include "objects/schedules.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/ifname.h"
#include "platform/utf8.h"

namespace zyt::firewall {
namespace {

constexpr size_t kCommentCut = 100;
constexpr size_t kCommentQuotedMax = 128;  // nft's limit, counted between the quotes

// An entry the set writer keeps: blanks trimmed, a bare address taken as a
// host, then a valid CIDR.
bool usableSetEntry(std::string_view entry) {
  const std::string_view t = text::trimSpace(entry);
  if (t.empty()) return false;
  std::string text(t);
  if (text.find('/') == std::string::npos)
    text += text.find(':') == std::string::npos ? "/32" : "/128";
  net::CIDR c;
  return !net::parseCIDR(text, c);
}

// The address of a host or network value in a form nft reads. nft refuses
// IPv4-mapped addresses spelled out in full ("0:0:0:0:0:ffff:1.2.3.4") and
// other IPv6 texts with a dotted tail ("::a:b:1.2.3.4"); after "ip saddr" a
// mapped network would also carry a prefix above 32, so "ip" gets dotted IPv4.
std::string nftAddrText(std::string_view written, const net::IP& ip, bool v4Family) {
  if (ip.is4() && v4Family) return ip.str();  // dotted, also for mapped forms
  if (written.find('.') == std::string_view::npos) return std::string(written);
  if (ip.is4()) return "::ffff:" + ip.str();
  return ip.str();
}

std::string joinParts(const std::string& dayPart, const std::string& hourPart) {
  if (dayPart.empty()) return hourPart;
  if (hourPart.empty()) return dayPart;
  return dayPart + " " + hourPart;
}

std::string hourPart(std::string_view from, std::string_view to) {
  return fmt::format("meta hour \"{}\"-\"{}\"", from, to);
}

}  // namespace

// ---- alias families ------------------------------------------------------

AliasFamilies aliasEntryFamilies(const std::vector<std::string>& entries) {
  // splitAddrEntries and anyUsableSetEntry in one pass, ending once both
  // families are known: a large alias is decided by its first entries.
  AliasFamilies f;
  for (const std::string& e : entries) {
    if (f.v4 && f.v6) break;
    const std::optional<net::IP> ip = net::parseIP(std::string_view(e).substr(0, e.find('/')));
    if (!ip) continue;
    bool& fam = ip->is4() ? f.v4 : f.v6;
    if (!fam && usableSetEntry(e)) fam = true;
  }
  return f;
}

AliasFamilies resolveAliasFamilies(const objects::Alias& alias) {
  std::vector<std::string> entries;
  (void)objects::resolvedAliasEntriesErr(alias, entries);
  return aliasEntryFamilies(entries);
}

bool aliasHasFamily(const objects::Alias& alias, std::string_view family,
                    const RenderAliases* known) {
  const bool v4 = family == "ip";
  AliasFamilies f;
  if (known) {
    if (const auto it = known->families.find(alias.name); it != known->families.end()) {
      f = it->second;
    }
  } else {
    f = resolveAliasFamilies(alias);
  }
  return v4 ? f.v4 : f.v6;
}

// ---- endpoints -----------------------------------------------------------

EndpointExpr renderEndpoint(const Endpoint& ep, std::string_view key, std::string_view family,
                            bool invert, const AliasMap& aliases, const IfaceResolver& resolver,
                            const RenderAliases* known) {
  const bool v4 = family == "ip";
  const std::string famAddr = std::string(family) + ' ' + std::string(key);
  const std::string_view op = invert ? "!=" : "==";
  auto match = [](std::string expr) { return EndpointExpr{std::move(expr), {}}; };
  auto addrList = [&](const std::vector<std::string>& list) {
    if (list.empty()) return EndpointExpr::refused();
    return match(fmt::format("{} {}{{ {} }}", famAddr, invert ? "!= " : "", text::join(list, ", ")));
  };

  if (ep.kind == "any") return match("");
  if (ep.kind == "mac") {
    std::vector<uint8_t> hw;
    if (key != "saddr" || net::parseMAC(ep.value, hw) || hw.size() != 6) return EndpointExpr::refused();
    return match(fmt::format("ether saddr {} {}", op, net::macString(hw)));
  }
  if (ep.kind == "host") {
    const auto ip = net::parseIP(ep.value);
    if (!ip || ip->is4() != v4) return EndpointExpr::refused();
    return match(fmt::format("{} {} {}", famAddr, op, nftAddrText(ep.value, *ip, v4)));
  }
  if (ep.kind == "network") {
    net::CIDR c;
    if (net::parseCIDR(ep.value, c) || c.net.ip.is4() != v4) return EndpointExpr::refused();
    const std::string_view addrPart = std::string_view(ep.value).substr(0, ep.value.find('/'));
    const int prefix = v4 && c.net.maskBits == 128 ? c.net.ones - 96 : c.net.ones;
    return match(
        fmt::format("{} {} {}/{}", famAddr, op, nftAddrText(addrPart, c.addr, v4), prefix));
  }
  if (ep.kind == "alias") {
    const auto it = aliases.find(ep.name);
    if (it == aliases.end()) return EndpointExpr::refused();
    const objects::Alias& alias = it->second;
    // The set writer leaves out aliases whose names cannot appear in a ruleset.
    if (!RE2::FullMatch(alias.name, objects::aliasNameRegex())) return EndpointExpr::refused();
    if (!aliasHasFamily(alias, family, known)) return EndpointExpr::refused();
    std::string set = addrSetName(alias.name, v4 ? "v4" : "v6");
    if (known && known->dedup) set = known->dedup->resolve(set);
    return match(famAddr + ' ' + std::string(op) + " @" + set);
  }
  if (ep.kind == "loopback") {
    return match(fmt::format("{} {} {}", famAddr, op, v4 ? "127.0.0.0/8" : "::1/128"));
  }
  if (ep.kind == "iface_address") return addrList(resolver.IfaceAddrs(ep.iface, family));
  if (ep.kind == "iface_network") return addrList(resolver.IfaceNetworks(ep.iface, family));
  if (ep.kind == "this_firewall") return addrList(resolver.ThisFirewallAddrs(family));
  return EndpointExpr::refused();
}

std::string famLabel(std::string_view family) { return family == "ip6" ? "IPv6" : "IPv4"; }

std::string endpointKindLabel(const Endpoint& ep) {
  if (ep.kind == "this_firewall") return "This Firewall";
  if (ep.kind == "loopback") return "Loopback";
  if (ep.kind == "iface_address") return "Interface address (" + ep.iface + ")";
  if (ep.kind == "iface_network") return "Interface network (" + ep.iface + ")";
  return ep.kind;
}

// ---- time windows --------------------------------------------------------

std::string dayName(int64_t day) {
  static constexpr std::string_view kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
  return std::string(day >= 0 && day <= 6 ? kNames[day] : kNames[0]);
}

Error renderWindowExprs(const objects::ScheduleWindow& window, std::vector<std::string>& out) {
  out.clear();
  std::string dayPart;
  if (!window.days.empty() && window.days.size() <= 6) {
    std::vector<std::string> names;
    for (const int64_t d : window.days) names.push_back(dayName(d));
    dayPart = "meta day { " + text::join(names, ", ") + " }";
  }
  const std::string& from = window.start_time;
  const std::string& to = window.end_time;
  if (from.empty() || to.empty()) {
    out.push_back(dayPart);
    return {};
  }
  for (const std::string* t : {&from, &to}) {
    if (!objects::validHHMM(*t)) {
      return errorf("schedule window time {} is not HH:MM", text::quote(*t));
    }
  }
  if (from < to) {
    out.push_back(joinParts(dayPart, hourPart(from, to)));
  } else {
    out.push_back(joinParts(dayPart, hourPart(from, "23:59:59")));
    out.push_back(joinParts(dayPart, hourPart("00:00:00", to)));
  }
  return {};
}

// ---- log text ---------------------------------------------------------------

std::string logText(std::string_view value) {
  const std::string q = text::quote(value);
  return q.substr(1, q.size() - 2);
}

// ---- names and comments --------------------------------------------------

std::string sanitizeComment(std::string_view text) {
  std::string s(text.substr(0, kCommentCut));
  for (char& c : s) {
    if (c == '"') {
      c = '\'';
    } else if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      c = ' ';
    }
  }
  // Plain ASCII is quoted as it stands and fits already.
  static_assert(kCommentCut <= kCommentQuotedMax);
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return s;
  }
  // Escapes written by the quoting count in nft's limit: cut whole characters
  // (or single invalid bytes, each its own escape) until it fits.
  size_t quoted = 0, pos = 0;
  while (pos < s.size()) {
    char32_t r;
    const size_t n = std::max<size_t>(utf8::decode(s, pos, r), 1);
    const size_t w = text::quote(std::string_view(s).substr(pos, n)).size() - 2;
    if (quoted + w > kCommentQuotedMax) break;
    quoted += w;
    pos += n;
  }
  s.resize(pos);
  return s;
}

Error quoteJoin(const std::vector<std::string>& names, std::string& out) {
  out.clear();
  std::string joined;
  for (const auto& name : names) {
    if (!validIfaceName(name)) return errorf("invalid interface name {}", text::quote(name));
    if (!joined.empty()) joined += ", ";
    joined += text::quote(name);
  }
  out = std::move(joined);
  return {};
}

}  // namespace zyt::firewall
