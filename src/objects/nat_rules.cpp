#include "objects/nat_rules.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <span>

#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/ifname.h"
#include "platform/ports.h"

namespace zyt::objects {

namespace {

bool listed(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The ports reach the script unquoted, so only plain decimals pass: nft
// would read a leading zero as octal.
std::optional<int64_t> port(std::string_view text) {
  return ports::parsePort(text, ports::Syntax::kNftDecimal);
}

// "a" or "a-b" with a <= b (nft refuses a range of negative size).
bool portOrRange(std::string_view item) {
  const size_t dash = item.find('-');
  if (dash == std::string_view::npos) return port(item).has_value();
  const auto from = port(item.substr(0, dash));
  const auto to = port(item.substr(dash + 1));
  return from && to && *from <= *to;
}

bool portList(std::string_view text) {
  while (true) {
    const size_t comma = text.find(',');
    if (!portOrRange(trimBlanks(text.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

std::optional<NATAddress> networkAddress(std::string_view value) {
  net::CIDR c;
  if (net::parseCIDR(value, c)) return std::nullopt;
  // An IPv4-mapped network has no form in either family.
  if (c.net.maskBits == 128 && c.addr.is4()) return std::nullopt;
  return NATAddress{c.net.str(), c.net.maskBits == 32 ? "ip" : "ip6"};
}

}  // namespace

std::string natEndpointProblem(const firewall::Endpoint& ep, std::string_view label) {
  if (ep.kind == "host" && !natHostAddress(ep.value)) {
    return fmt::format("{} value {} is not a valid IP address", label, text::quote(ep.value));
  }
  if (ep.kind == "network") {
    net::CIDR c;
    if (net::parseCIDR(ep.value, c)) {
      return fmt::format("{} value {} is not a valid network (address/prefix)", label,
                         text::quote(ep.value));
    }
    const auto net = networkAddress(ep.value);
    if (!net) {
      return fmt::format("{} value {} is an IPv4-mapped network; write it as IPv4", label,
                         text::quote(ep.value));
    }
    if (!(c.addr == c.net.ip)) {
      return fmt::format("{} network {} has host bits set; use {}", label, text::quote(ep.value),
                         net->text);
    }
  }
  return "";
}

namespace {

std::string famName(std::string_view family) { return family == "ip6" ? "IPv6" : "IPv4"; }

// The decimal number at the start of `s` after leading blanks, 0 when none.
int64_t leadingNumber(std::string_view s) {
  s = trimBlanks(s);
  int64_t n = 0;
  for (const char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || n > ports::kPortMax) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool natKindHasDNAT(std::string_view kind) {
  return kind == "dnat" || kind == "one_to_one" || kind == "hairpin";
}

bool natKindHasSNAT(std::string_view kind) { return kind == "snat" || kind == "one_to_one"; }

std::optional<NATAddress> natHostAddress(std::string_view value) {
  const auto ip = net::parseIP(value);
  if (!ip) return std::nullopt;
  return NATAddress{ip->str(), ip->is4() ? "ip" : "ip6"};
}

std::optional<NATAddress> natEndpointAddress(const firewall::Endpoint& ep) {
  if (ep.kind == "host") return natHostAddress(ep.value);
  if (ep.kind == "network") return networkAddress(ep.value);
  return std::nullopt;
}

std::string natRuleFamily(const NATRule& rule) {
  if (const auto a = natHostAddress(rule.translated_address)) return a->family;
  if (const auto a = natEndpointAddress(rule.source)) return a->family;
  if (const auto a = natEndpointAddress(rule.destination)) return a->family;
  return "ip";
}

Error validateNATRule(NATRule& rule) {
  if (Error e = validateStoredNATRule(rule)) return e;
  return natRuleUnwritable(rule);
}

Error natRuleUnwritable(const NATRule& rule) {
  // Only an address or a network can be written in the NAT table: any other
  // kind would match every address on its side.
  for (const auto& [ep, label] : {std::pair{&rule.source, "source"},
                                  std::pair{&rule.destination, "destination"}}) {
    if (ep->kind != "any" && ep->kind != "host" && ep->kind != "network") {
      return errorf(
          "{} kind {} cannot be written in the NAT table, which would then translate every "
          "address on that side; use a host or network endpoint",
          label, text::quote(ep->kind));
    }
  }
  // The outbound half maps the inside host back to the outside address.
  if (rule.kind == "one_to_one" && rule.destination.kind != "host") {
    return Error("one_to_one needs its destination to be the outside host address");
  }
  return {};
}

Error validateStoredNATRule(NATRule& rule) {
  if (!listed(kNATKinds, rule.kind)) return errorf("invalid nat kind {}", text::quote(rule.kind));
  if (rule.source.kind.empty()) rule.source.kind = "any";
  if (rule.destination.kind.empty()) rule.destination.kind = "any";
  if (rule.protocol.empty()) rule.protocol = "any";
  if (!listed(kNATProtocols, rule.protocol)) {
    return errorf("invalid protocol {}", text::quote(rule.protocol));
  }
  const bool hasAddr = !rule.translated_address.empty();
  const bool addrOK = natHostAddress(rule.translated_address).has_value();
  if ((rule.kind == "snat" || rule.kind == "one_to_one") && hasAddr && !addrOK) {
    return Error("translated_address is not a valid IP");
  }
  if (rule.kind != "snat") {
    if (!hasAddr) return errorf("translated_address required for {}", rule.kind);
    if (!addrOK) return Error("translated_address is not a valid IP");
  }

  // Values the table writes as they stand.
  for (const auto& [ep, label] : {std::pair{&rule.source, "source"},
                                  std::pair{&rule.destination, "destination"}}) {
    if (std::string why = natEndpointProblem(*ep, label); !why.empty()) return Error(why);
  }
  if (!rule.dest_port.empty() && !portList(rule.dest_port)) {
    return errorf(
        "dest_port {} must be ports 1-65535 or ranges a-b of them, separated by commas",
        text::quote(rule.dest_port));
  }
  if (!rule.translated_port.empty() && !portOrRange(rule.translated_port)) {
    return errorf("translated_port {} must be one port 1-65535 or one range a-b",
                  text::quote(rule.translated_port));
  }
  if (!rule.interface.empty() && !validIfaceName(rule.interface)) {
    return errorf(
        "interface {} is not a valid interface name (1 to 15 letters, digits or _.-:@+)",
        text::quote(rule.interface));
  }
  // nft maps a port only after a transport protocol match. SNAT lines never
  // carry the port, so there it stays harmless.
  if (!rule.translated_port.empty() && rule.protocol == "any" && natKindHasDNAT(rule.kind)) {
    return Error("translated_port needs protocol tcp, udp or tcp/udp");
  }

  // One line translates one family: every address of the rule must share it.
  struct Side {
    const char* label;
    std::optional<NATAddress> addr;
  };
  const Side sides[] = {{"translated_address", natHostAddress(rule.translated_address)},
                        {"source", natEndpointAddress(rule.source)},
                        {"destination", natEndpointAddress(rule.destination)}};
  const Side* first = nullptr;
  for (const Side& s : sides) {
    if (!s.addr) continue;
    if (!first) {
      first = &s;
    } else if (s.addr->family != first->addr->family) {
      return errorf("NAT rule mixes address families: {} is {} but {} is {}", first->label,
                    famName(first->addr->family), s.label, famName(s.addr->family));
    }
  }
  return {};
}

firewall::FirewallRuleV2 autoFirewallRuleFor(const NATRule& rule) {
  firewall::FirewallRuleV2 r;
  r.id = "autonat_" + std::to_string(text::nowUnixNano());
  r.enabled = rule.enabled;
  r.position = rule.position;
  r.categories = {"nat-auto"};
  r.action = "pass";
  r.quick = true;
  r.log = false;
  r.direction = "in";
  // An IPv6 translation needs an IPv6 rule, or the pass would never match.
  r.ip_version = natRuleFamily(rule) == "ip6" ? "ipv6" : "ipv4";
  r.protocol = rule.protocol;
  r.description = fmt::format("Auto: NAT {} rule", rule.kind);
  if (!rule.interface.empty()) r.interfaces = {rule.interface};
  r.source = rule.source;
  if (net::parseIP(rule.translated_address)) {
    r.destination.kind = "host";
    r.destination.value = rule.translated_address;
  }
  // The port the translated connection arrives at: the translated one, or
  // the original when the forward keeps it. A list of original ports has no
  // one-port form here; the render's test that the connection was
  // translated keeps the pass to what the forward translated.
  std::string_view tp = rule.translated_port;
  if (tp.empty() && rule.dest_port.find(',') == std::string::npos) tp = trimBlanks(rule.dest_port);
  if (!tp.empty()) {
    const size_t dash = tp.find('-');
    if (dash == std::string_view::npos) {
      r.destination_port = firewall::PortSpec{.kind = "single", .port = leadingNumber(tp)};
    } else {
      r.destination_port = firewall::PortSpec{.kind = "range",
                                              .from = leadingNumber(tp.substr(0, dash)),
                                              .to = leadingNumber(tp.substr(dash + 1))};
    }
  }
  return r;
}

}  // namespace zyt::objects
