#include "appliance/services.h"

#include "platform/text.h"
#include "platform/tools.h"
#include "platform/json_codec.h"

namespace zyt::appliance {

const std::vector<ManagedService>& managedServices() {
  static const std::vector<ManagedService> table = {
      {"zyt-api", "ZYT API", "Backend API serving the admin UI", true},
      {"nginx", "Web Server", "Reverse proxy serving the admin UI", true},
      {"sshd", "SSH Daemon", "Remote shell access", true},
      {"unbound", "DNS Resolver (Unbound)", "Recursive DNS + content blocklist", false},
      {"kea-dhcp4-server", "DHCP Server (Kea)", "DHCPv4 server for the LAN", false},
      {"squid", "Web Proxy (Squid)", "HTTP proxy + URL filter", false},
      {"nftables", "Packet Filter (nftables)", "Stateful firewall rules", true},
      {"suricata", "Intrusion Detection (Suricata)", "IDS/IPS engine", false},
      {"clamav-daemon", "Antivirus (ClamAV)", "On-access virus scanning daemon", false},
      {"c-icap", "ICAP Gateway (c-icap)", "ICAP server for proxy virus scanning", false},
      {"fail2ban", "Intrusion Prevention (fail2ban)", "Brute-force jail", false},
      {"chrony", "Time Sync (chrony)", "NTP client", false},
      {"auditd", "Audit Daemon", "Kernel audit logging", false},
      {"zyt-wan-monitor", "WAN Monitor", "Multi-WAN health check + failover", false},
      {"zyt-carrier-watcher", "Carrier Watchdog", "NIC plug/unplug + cable-swap detection", false},
  };
  return table;
}

const ManagedService* findManagedService(const std::string& name) {
  for (const ManagedService& s : managedServices()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

std::string svcActive(const std::string& name) {
  const RunResult r = tools::run("systemctl", {"is-active", name});
  const std::string state(text::trimSpace(r.out));
  // A stopped unit exits non-zero while printing its state: keep that text.
  if (r.error && state.empty()) return "unknown";
  return state;
}

RunResult runServiceAction(const std::string& action, const std::string& name) {
  return tools::run("systemctl", {action, name}, {.combinedOutput = true});
}

std::vector<ServiceInfo> listManagedServices() {
  std::vector<ServiceInfo> out;
  for (const ManagedService& s : managedServices()) {
    ServiceInfo info;
    info.name = s.name;
    info.label = s.label;
    info.description = s.description;
    info.critical = s.critical;
    info.state = svcActive(s.name);
    const RunResult r =
        tools::run("systemctl", {"show", s.name, "--property=SubState,UnitFileState,ActiveEnterTimestamp"});
    if (!r.error) {
      for (const std::string& line : text::split(r.out, "\n")) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "SubState") {
          info.sub_state = value;
        } else if (key == "UnitFileState") {
          info.enabled = value == "enabled" || value == "alias";
        } else if (key == "ActiveEnterTimestamp" && !value.empty() && value != "n/a") {
          info.since_iso = value;
        }
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::ServiceInfo);
