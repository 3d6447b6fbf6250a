#include "objects/gateways.h"

#include <net/if.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/hex.h"
#include "platform/ifname.h"
#include "platform/netlink.h"
#include "platform/tools.h"
#include "platform/json_codec.h"

namespace zyt::objects {

namespace {

std::string markText(uint32_t mark) { return fmt::format("0x{:x}", mark); }

// What the apply writes out is checked again: the file may have been edited
// or restored, and a mark or table outside the pool would reroute traffic
// that is none of the gateways' business.
Error checkStoredGateway(const GatewayDef& gw, const std::set<uint32_t>& marksBefore) {
  if (Error err = validateGateway(gw)) return err;
  if (gw.fwmark < kFirstGatewayMark || gw.fwmark > kLastGatewayMark) {
    return errorf("fwmark {} is outside 0x1000-0x1fff", markText(gw.fwmark));
  }
  if (gw.table_id != kFirstGatewayTable + (gw.fwmark - kFirstGatewayMark)) {
    return errorf("table {} does not belong to fwmark {}", gw.table_id, markText(gw.fwmark));
  }
  if (marksBefore.contains(gw.fwmark)) {
    return errorf("fwmark {} is already another gateway's", markText(gw.fwmark));
  }
  return {};
}

// The parts of an `ip -j rule` and `ip -j route` entry the clean-up reads.
struct IPEntry {
  std::string fwmark;
  std::string fwmask;
  std::string table;

  static constexpr std::string_view jsonName = "IPEntry";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("fwmark", &IPEntry::fwmark),
                      json::field("fwmask", &IPEntry::fwmask),
                      json::field("table", &IPEntry::table)};
  }
};

std::optional<std::vector<IPEntry>> listIP(std::string_view family,
                                           std::vector<std::string> args, Error& err) {
  args.insert(args.begin(), {std::string(family), "-j"});
  const RunResult r = tools::run("ip", std::move(args));
  std::vector<IPEntry> out;
  if (r.error) {
    err = errorf("{}: {}", r.error.message(), text::trimSpace(r.err));
    return std::nullopt;
  }
  if (Error e = json::unmarshal(text::trimSpace(r.out).empty() ? "[]" : r.out, out)) {
    err = errorf("unreadable ip listing: {}", e.message());
    return std::nullopt;
  }
  return out;
}

// A table number of the gateways' range, or nothing.
std::optional<int64_t> gatewayTable(std::string_view text) {
  int64_t n = 0;
  if (text::atoi(text, n) || n < kFirstGatewayTable ||
      n > kFirstGatewayTable + (kLastGatewayMark - kFirstGatewayMark)) {
    return std::nullopt;
  }
  return n;
}

// A mark of the gateways' pool written as ip writes it ("0x1000"), or nothing.
std::optional<uint32_t> gatewayMark(std::string_view text) {
  if (!text.starts_with("0x") || text.size() < 3 || text.size() > 10) return std::nullopt;
  uint32_t mark = 0;
  for (const char c : text.substr(2)) {
    const int d = hex::digitValue(c);
    if (d < 0) return std::nullopt;
    mark = mark * 16 + static_cast<uint32_t>(d);
  }
  if (mark < kFirstGatewayMark || mark > kLastGatewayMark) return std::nullopt;
  return mark;
}

// Removes, in one family, the policy rules and table routes of the gateway
// range that no configured gateway of that family owns: what a deleted
// gateway (or one whose next hop changed family) left behind. Marks and
// tables of the range belong to gateways alone.
Error removeStaleGatewayState(std::string_view family, const std::set<uint32_t>& configured) {
  Error err;
  if (auto rules = listIP(family, {"rule", "show"}, err)) {
    for (const IPEntry& e : *rules) {
      const auto mark = gatewayMark(e.fwmark);
      const auto table = gatewayTable(e.table);
      const bool ours = e.fwmask.empty() || e.fwmask == kGatewayMarkMask;
      if (!mark || !table || !ours || configured.contains(*mark)) continue;
      const std::string selector = e.fwmask.empty() ? e.fwmark : e.fwmark + "/" + e.fwmask;
      const RunResult r = tools::run("ip", {std::string(family), "rule", "del", "fwmark", selector,
                                     "lookup", e.table},
                                    {.combinedOutput = true});
      if (r.error && !err) {
        err = errorf("rule fwmark {} lookup {}: {}: {}", e.fwmark, e.table, r.error.message(),
                     r.out);
      }
    }
  }
  std::set<int64_t> stale;
  if (auto routes = listIP(family, {"route", "show", "table", "all"}, err)) {
    for (const IPEntry& e : *routes) {
      const auto table = gatewayTable(e.table);
      const uint32_t mark =
          table ? static_cast<uint32_t>(*table - kFirstGatewayTable) + kFirstGatewayMark : 0;
      if (table && !configured.contains(mark)) stale.insert(*table);
    }
  }
  for (const int64_t table : stale) {
    const RunResult r = tools::run("ip", {std::string(family), "route", "flush", "table",
                                   std::to_string(table)},
                                  {.combinedOutput = true});
    if (r.error && !err) {
      err = errorf("route flush table {}: {}: {}", table, r.error.message(), r.out);
    }
  }
  return err;
}

}  // namespace

std::optional<std::string> canonicalIP(std::string_view text) {
  const auto ip = net::parseIP(text);
  if (!ip) return std::nullopt;
  return ip->str();
}

Error checkRouteInterface(std::string_view name) {
  if (!validIfaceName(name) || name.front() == '-') {
    return errorf(
        "invalid interface name {}: use 1 to 15 letters, digits or _.-:@+, not "
        "beginning with \"-\"",
        text::quote(name));
  }
  return {};
}

Error validateGateway(const GatewayDef& gw) {
  if (text::trimSpace(gw.name).empty()) return Error("gateway name required");
  if (!RE2::FullMatch(gw.name, aliasNameRegex())) {
    return Error("name must match ^[a-z][a-z0-9_]{0,30}$");
  }
  if (text::trimSpace(gw.interface).empty()) return Error("interface required");
  if (Error err = checkRouteInterface(gw.interface)) return err;
  if (!net::parseIP(gw.next_hop_ip)) return Error("next_hop_ip is not a valid IP");
  return {};
}

GatewayAllocation allocFwmark(const std::vector<GatewayDef>& gateways) {
  std::set<uint32_t> used;
  for (const GatewayDef& gw : gateways) used.insert(gw.fwmark);
  for (uint32_t mark = kFirstGatewayMark; mark <= kLastGatewayMark; ++mark) {
    if (!used.contains(mark)) return {mark, kFirstGatewayTable + (mark - kFirstGatewayMark)};
  }
  return {};
}

std::vector<std::string> rulesUsingGateway(const json::Slice<firewall::FirewallRuleV2>& rules,
                                           const std::string& name) {
  return firewall::ruleIdsWhere(
      rules, [&](const firewall::FirewallRuleV2& rule) {
        return rule.gateway == name || rule.reply_to == name;
      });
}

void renameGatewayInRules(json::Slice<firewall::FirewallRuleV2>& rules, const std::string& from,
                          const std::string& to) {
  for (firewall::FirewallRuleV2& r : rules) {
    if (r.gateway == from) r.gateway = to;
    if (r.reply_to == from) r.reply_to = to;
  }
}

void renameGatewayInGroups(json::Slice<GatewayGroup>& groups, const std::string& from,
                           const std::string& to) {
  for (GatewayGroup& g : groups) {
    for (std::string& m : g.members) {
      if (m == from) m = to;
    }
  }
}

std::vector<GatewayDef> parseDefaultRoutes(std::string_view ipOutput) {
  std::vector<GatewayDef> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& line : text::split(ipOutput, "\n")) {
    const std::vector<std::string> f = text::fields(line);
    std::string via, dev;
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "via") via = f[i + 1];
      if (f[i] == "dev") dev = f[i + 1];
    }
    if (via.empty() || dev.empty() || !seen.insert({via, dev}).second) continue;
    GatewayDef gw;
    gw.id = "auto_" + dev;
    gw.name = gw.id;
    gw.interface = dev;
    gw.next_hop_ip = via;
    out.push_back(std::move(gw));
  }
  return out;
}

std::vector<GatewayDef> detectSystemGateways() {
  const RunResult r = tools::run("ip", {"-4", "route", "show", "default"});
  if (r.error) return {};
  return parseDefaultRoutes(r.out);
}

Error applyGatewayRoutes(const std::vector<GatewayDef>& gateways) {
  // What deleted gateways left goes first, so that a failing gateway below
  // cannot keep it in place. A stored record that fails its checks keeps
  // nothing: its mark is not counted as configured.
  std::set<uint32_t> owned4, owned6;
  {
    std::set<uint32_t> seen;
    for (const GatewayDef& gw : gateways) {
      if (checkStoredGateway(gw, seen)) continue;
      seen.insert(gw.fwmark);
      (net::parseIP(*canonicalIP(gw.next_hop_ip))->is4() ? owned4 : owned6).insert(gw.fwmark);
    }
  }
  Error stale = removeStaleGatewayState("-4", owned4);
  if (Error err6 = removeStaleGatewayState("-6", owned6); !stale) stale = std::move(err6);
  if (stale) stale = errorf("stale gateway state not removed: {}", stale.message());

  std::set<uint32_t> marks;
  for (const GatewayDef& gw : gateways) {
    if (Error err = checkStoredGateway(gw, marks)) {
      return errorf("gateway {} refused: {}", gw.name, err.message());
    }
    marks.insert(gw.fwmark);
    const std::string hop = *canonicalIP(gw.next_hop_ip);
    const bool v6 = !net::parseIP(hop)->is4();
    const std::string table = std::to_string(gw.table_id);
    const std::string mark = markText(gw.fwmark);
    // Without "-6" ip works on the IPv4 tables and rules only.
    auto ipOfFamily = [v6](std::vector<std::string> args) {
      if (v6) args.insert(args.begin(), "-6");
      return tools::run("ip", std::move(args), {.combinedOutput = true});
    };
    // An empty table cannot be flushed; that is no failure.
    (void)ipOfFamily({"route", "flush", "table", table});
    RunResult r = ipOfFamily({"route", "add", "default", "via", hop, "dev", gw.interface, "table", table});
    if (r.error) return errorf("gateway {} route: {}: {}", gw.name, r.error.message(), r.out);
    // A missing rule is no failure: the deletes only keep the rule single,
    // and take away one that read the whole mark.
    const std::string masked = mark + "/" + std::string(kGatewayMarkMask);
    (void)ipOfFamily({"rule", "del", "fwmark", mark, "lookup", table});
    (void)ipOfFamily({"rule", "del", "fwmark", masked, "lookup", table});
    r = ipOfFamily({"rule", "add", "fwmark", masked, "lookup", table});
    if (r.error) return errorf("gateway {} rule: {}: {}", gw.name, r.error.message(), r.out);
  }
  return stale;
}

Error listInterfaces(std::vector<IfaceInfo>& out) {
  const auto links = kernelLinks();
  if (!links) return Error("cannot list interfaces: the kernel's link dump failed");
  const auto addrs = kernelAddrs();
  if (!addrs) return Error("cannot list interfaces: the kernel's address dump failed");
  out.clear();
  for (const KernelLink& link : *links) {
    IfaceInfo info;
    info.name = link.name;
    info.up = (link.flags & IFF_UP) != 0;
    for (const KernelAddr& a : *addrs) {
      if (a.index != link.index) continue;
      const std::string text = a.ip.str();
      info.addrs.push_back(text);
      info.networks.push_back(fmt::format("{}/{}", text, a.prefix));
    }
    out.push_back(std::move(info));
  }
  return {};
}

}  // namespace zyt::objects

ZYT_JSON_INSTANTIATE(zyt::objects::IfaceInfo);
