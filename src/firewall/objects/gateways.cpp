#include "firewall/objects/gateways.h"

#include <net/if.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "platform/ifname.h"
#include "platform/netlink.h"
#include "platform/tools.h"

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

}  // namespace

std::optional<std::string> canonicalIP(std::string_view text) {
  const auto ip = go::parseIP(text);
  if (!ip) return std::nullopt;
  return ip->str();
}

Error checkRouteInterface(std::string_view name) {
  if (!validIfaceName(name) || name.front() == '-') {
    return errorf(
        "invalid interface name {}: use 1 to 15 letters, digits or _.-:@+, not "
        "beginning with \"-\"",
        go::quote(name));
  }
  return {};
}

Error validateGateway(const GatewayDef& gw) {
  if (go::trimSpace(gw.name).empty()) return Error("gateway name required");
  if (!RE2::FullMatch(gw.name, aliasNameRegex())) {
    return Error("name must match ^[a-z][a-z0-9_]{0,30}$");
  }
  if (go::trimSpace(gw.interface).empty()) return Error("interface required");
  if (Error err = checkRouteInterface(gw.interface)) return err;
  if (!go::parseIP(gw.next_hop_ip)) return Error("next_hop_ip is not a valid IP");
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
      rules, [&](const firewall::FirewallRuleV2& rule) { return rule.gateway == name; });
}

std::vector<GatewayDef> parseDefaultRoutes(std::string_view ipOutput) {
  std::vector<GatewayDef> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& line : go::split(ipOutput, "\n")) {
    const std::vector<std::string> f = go::fields(line);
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
  const RunResult r = tools::ip({"-4", "route", "show", "default"});
  if (r.error) return {};
  return parseDefaultRoutes(r.out);
}

Error applyGatewayRoutes(const std::vector<GatewayDef>& gateways) {
  std::set<uint32_t> marks;
  for (const GatewayDef& gw : gateways) {
    if (Error err = checkStoredGateway(gw, marks)) {
      return errorf("gateway {} refused: {}", gw.name, err.message());
    }
    marks.insert(gw.fwmark);
    const std::string hop = *canonicalIP(gw.next_hop_ip);
    const bool v6 = !go::parseIP(hop)->is4();
    const std::string table = std::to_string(gw.table_id);
    const std::string mark = markText(gw.fwmark);
    // Without "-6" ip works on the IPv4 tables and rules only.
    auto run = [v6](std::vector<std::string> args) {
      if (v6) args.insert(args.begin(), "-6");
      return tools::ip(std::move(args), {.combinedOutput = true});
    };
    // An empty table cannot be flushed; that is no failure.
    (void)run({"route", "flush", "table", table});
    RunResult r = run({"route", "add", "default", "via", hop, "dev", gw.interface, "table", table});
    if (r.error) return errorf("gateway {} route: {}: {}", gw.name, r.error.message(), r.out);
    // A missing rule is no failure: the delete only keeps the rule single.
    (void)run({"rule", "del", "fwmark", mark, "lookup", table});
    r = run({"rule", "add", "fwmark", mark, "lookup", table});
    if (r.error) return errorf("gateway {} rule: {}: {}", gw.name, r.error.message(), r.out);
  }
  return {};
}

Error listInterfaces(std::vector<ifaceInfo>& out) {
  const auto links = kernelLinks();
  if (!links) return Error("cannot list interfaces: the kernel's link dump failed");
  const auto addrs = kernelAddrs();
  if (!addrs) return Error("cannot list interfaces: the kernel's address dump failed");
  out.clear();
  for (const KernelLink& link : *links) {
    ifaceInfo info;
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
