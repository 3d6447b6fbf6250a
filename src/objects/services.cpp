#include "objects/services.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "model/config_store.h"
#include "platform/text.h"
#include "platform/ports.h"

namespace zyt::objects {

const std::array<BuiltinService, 57> builtinServices = {{
    {"http", "tcp", "80", "HTTP"},
    {"https", "tcp", "443", "HTTPS"},
    {"http_alt", "tcp", "8080,8000,8443", "HTTP alternate"},
    {"dns", "udp", "53", "DNS (UDP)"},
    {"dns_tcp", "tcp", "53", "DNS (TCP)"},
    {"dns_over_tls", "tcp", "853", "DoT"},
    {"ssh", "tcp", "22", "SSH"},
    {"telnet", "tcp", "23", "Telnet"},
    {"rdp", "tcp", "3389", "Microsoft RDP"},
    {"vnc", "tcp", "5900-5910", "VNC"},
    {"ftp", "tcp", "21", "FTP"},
    {"ftps", "tcp", "990", "FTPS"},
    {"tftp", "udp", "69", "TFTP"},
    {"sftp", "tcp", "22", "SFTP"},
    {"smtp", "tcp", "25", "SMTP"},
    {"smtps", "tcp", "465", "SMTPS"},
    {"submission", "tcp", "587", "SMTP submission"},
    {"imap", "tcp", "143", "IMAP"},
    {"imaps", "tcp", "993", "IMAPS"},
    {"pop3", "tcp", "110", "POP3"},
    {"pop3s", "tcp", "995", "POP3S"},
    {"ldap", "tcp", "389", "LDAP"},
    {"ldaps", "tcp", "636", "LDAPS"},
    {"ldap_gc", "tcp", "3268,3269", "LDAP Global Catalog"},
    {"kerberos", "tcp/udp", "88", "Kerberos"},
    {"radius", "udp", "1812,1813", "RADIUS"},
    {"tacacs", "tcp", "49", "TACACS+"},
    {"mysql", "tcp", "3306", "MySQL"},
    {"postgresql", "tcp", "5432", "PostgreSQL"},
    {"mssql", "tcp", "1433", "Microsoft SQL Server"},
    {"oracle", "tcp", "1521", "Oracle DB"},
    {"redis", "tcp", "6379", "Redis"},
    {"mongodb", "tcp", "27017", "MongoDB"},
    {"memcached", "tcp", "11211", "Memcached"},
    {"ntp", "udp", "123", "NTP"},
    {"snmp", "udp", "161", "SNMP"},
    {"snmp_trap", "udp", "162", "SNMP trap"},
    {"syslog", "udp", "514", "Syslog"},
    {"dhcp", "udp", "67,68", "DHCP"},
    {"sip", "tcp/udp", "5060", "SIP"},
    {"sip_tls", "tcp", "5061", "SIP-TLS"},
    {"h323", "tcp", "1720", "H.323"},
    {"rtsp", "tcp", "554", "RTSP"},
    {"smb", "tcp", "445", "SMB/CIFS"},
    {"smb_netbios", "tcp/udp", "137-139", "NetBIOS"},
    {"nfs", "tcp", "2049", "NFS"},
    {"openvpn", "udp", "1194", "OpenVPN"},
    {"ipsec_isakmp", "udp", "500", "IPSec IKE"},
    {"ipsec_nat_t", "udp", "4500", "IPSec NAT-T"},
    {"wireguard", "udp", "51820", "WireGuard"},
    {"pptp", "tcp", "1723", "PPTP"},
    {"l2tp", "udp", "1701", "L2TP"},
    {"icmp_echo", "icmp", "", "ICMP echo (ping)"},
    {"icmpv6_echo", "icmpv6", "", "ICMPv6 echo"},
    {"bittorrent", "tcp/udp", "6881-6889", "BitTorrent"},
    {"git", "tcp", "9418", "git protocol"},
    {"docker_api", "tcp", "2375,2376", "Docker daemon"},
}};

Error seedBuiltinServices() {
  // Through the store's cycle: a section that cannot be decoded must not be
  // replaced by the defaults plus the services.
  const auto r = firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
    std::set<std::string> names;
    for (const Service& s : cfg.services) names.insert(s.name);
    bool added = false;
    for (const BuiltinService& b : builtinServices) {
      if (names.contains(std::string(b.name))) continue;
      Service s;
      s.id = "svc_builtin_" + std::string(b.name);
      s.name = b.name;
      s.description = b.description;
      s.protocol = b.protocol;
      s.ports = b.ports;
      s.builtin = true;
      cfg.services.push_back(std::move(s));
      added = true;
    }
    return added ? config::write() : config::unchanged();
  });
  return r.error;
}

bool validServicePortEntry(std::string_view entry) {
  auto port = [](std::string_view s) {
    return ports::parsePort(s, ports::Syntax::kNftDecimal);
  };
  const size_t dash = entry.find('-');
  if (dash == std::string_view::npos) return port(entry).has_value();
  const auto lo = port(entry.substr(0, dash));
  const auto hi = port(entry.substr(dash + 1));
  return lo && hi && *lo <= *hi;
}

std::optional<std::string> badServicePortEntry(std::string_view portsText) {
  for (const std::string& e : text::split(portsText, ",")) {
    if (!validServicePortEntry(e)) return e;
  }
  return std::nullopt;
}

Error validateService(const Service& service) {
  if (!RE2::FullMatch(service.name, aliasNameRegex())) {
    return Error("service name must match ^[a-z][a-z0-9_]{0,30}$");
  }
  const std::string& proto = service.protocol;
  if (std::find(validServiceProtocols.begin(), validServiceProtocols.end(), proto) ==
      validServiceProtocols.end()) {
    return errorf("invalid protocol {}", text::quote(proto));
  }
  if ((proto == "tcp" || proto == "udp" || proto == "tcp/udp") && service.ports.empty()) {
    return Error("ports required for tcp/udp");
  }
  if (!service.ports.empty()) {
    if (const auto bad = badServicePortEntry(service.ports)) {
      return errorf(
          "invalid ports entry {}: use ports 1-65535 or ranges low-high, separated by commas",
          text::quote(*bad));
    }
  }
  return {};
}

Error validateServiceGroupMembers(const firewall::FirewallConfigV2& cfg,
                                  const ServiceGroup& group) {
  for (const std::string& m : group.members) {
    const bool known = std::any_of(cfg.services.begin(), cfg.services.end(),
                                   [&](const Service& s) { return s.name == m; });
    if (!known) return errorf("unknown service member {}", text::quote(m));
  }
  return {};
}

std::vector<std::string> rulesUsingService(const json::Slice<firewall::FirewallRuleV2>& rules,
                                           const std::string& name) {
  return firewall::ruleIdsWhere(
      rules, [&](const firewall::FirewallRuleV2& r) { return r.service == name; });
}

void renameServiceInRules(json::Slice<firewall::FirewallRuleV2>& rules, const std::string& from,
                          const std::string& to) {
  for (firewall::FirewallRuleV2& r : rules) {
    if (r.service == from) r.service = to;
  }
}

std::vector<std::string> groupsListingService(const json::Slice<ServiceGroup>& groups,
                                              const std::string& name) {
  std::vector<std::string> ids;
  for (const ServiceGroup& g : groups) {
    if (std::find(g.members.begin(), g.members.end(), name) != g.members.end()) {
      ids.push_back(g.id);
    }
  }
  return ids;
}

void renameServiceInGroups(json::Slice<ServiceGroup>& groups, const std::string& from,
                           const std::string& to) {
  for (ServiceGroup& g : groups) {
    for (std::string& m : g.members) {
      if (m == from) m = to;
    }
  }
}

void renameServiceGroupInRules(json::Slice<firewall::FirewallRuleV2>& rules,
                               const std::string& from, const std::string& to) {
  for (firewall::FirewallRuleV2& r : rules) {
    if (r.service_group == from) r.service_group = to;
  }
}

std::vector<std::string> rulesUsingServiceGroup(
    const json::Slice<firewall::FirewallRuleV2>& rules, const std::string& name) {
  return firewall::ruleIdsWhere(
      rules, [&](const firewall::FirewallRuleV2& r) { return r.service_group == name; });
}

}  // namespace zyt::objects
