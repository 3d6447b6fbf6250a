#include "system/setup.h"

#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "inspection/dns_filter.h"
#include "model/restore_registry.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/ifname.h"
#include "platform/netlink.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tools.h"
#include "system/package_lock.h"
#include "platform/json_codec.h"

namespace zyt::system {

namespace {

constexpr const char* kApplyFailuresFile = "/var/lib/zyt/setup-failures.json";

struct ApplyFailuresFile {
  json::Slice<std::string> steps;
  static constexpr std::string_view jsonName = "applyFailuresFile";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("steps", &ApplyFailuresFile::steps)};
  }
};

bool hasPrefix(std::string_view name) {
  for (std::string_view p : {"veth", "docker", "virbr", "br-", "tap", "wg"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// Dotted IPv4 only: these addresses end up in IPv4-only DHCP and network files.
bool parseIPv4(std::string_view s, uint32_t& out) {
  if (s.find(':') != std::string_view::npos) return false;
  const auto ip = net::parseIP(s);
  if (!ip || !ip->is4()) return false;
  const uint8_t* b = ip->bytes16();
  out = uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15];
  return true;
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

uint32_t maskOf(int64_t prefix) {
  return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

// RFC 1123: dot-separated labels of letters, digits and inner hyphens.
bool validHostname(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (const std::string& label : text::split(h, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    }
  }
  return true;
}

// A zone name such as "Europe/Berlin" or "UTC" naming a file of the zone
// database; nothing that walks out of it.
bool validTimezone(std::string_view tz) {
  if (tz.empty() || tz.front() == '/' || tz.size() > 255) return false;
  for (const std::string& part : text::split(tz, "/")) {
    if (part.empty() || part == "." || part == ".." || part.front() == '-') return false;
    for (char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-' || c == '+' || c == '.'))
        return false;
    }
  }
  struct stat st{};
  return ::stat(sysPath("/usr/share/zoneinfo/" + std::string(tz)).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// An address with an optional prefix length: "203.0.113.5/24", "2001:db8::5".
bool validAddressWithPrefix(std::string_view s) {
  const size_t slash = s.find('/');
  if (!net::parseIP(s.substr(0, slash))) return false;
  net::CIDR c;
  return slash == std::string_view::npos || !net::parseCIDR(s, c);
}

}  // namespace

bool setupComplete() { return fileExists(sysPath(kSetupDoneMarker)); }

Error markSetupDone() {
  if (Error e = mkdirAll(sysPath("/var/lib/zyt"), 0755)) return e;
  ReplaceOptions o;
  o.mode = 0644;
  return replaceFile(sysPath(kSetupDoneMarker), text::formatRFC3339(text::nowUnixNano()), o);
}

void registerSetupRestoreFollowUp() {
  // A restored appliance is a configured one: a request without a session
  // must not run setup again over the restored files.
  appliance::registerRestoreFollowUp("setup", [] { return setupComplete() ? Error() : markSetupDone(); });
}

SetupState readSetupState() {
  SetupState s;
  s.zyt_version = currentBoxVersion();
  struct stat st{};
  if (::stat(sysPath(kSetupDoneMarker).c_str(), &st) != 0) return s;
  s.completed = true;
  s.completed_at = text::formatRFC3339(int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
  s.apply_failures = readApplyFailures();
  return s;
}

std::string readFileTrim(std::string_view path) {
  std::string text;
  if (readFile(sysPath(path), text)) return {};
  return std::string(text::trimSpace(text));
}

int64_t countCPUs() {
  std::string text;
  if (readFile(sysPath("/proc/cpuinfo"), text)) return 0;
  int64_t n = 0;
  for (const std::string& line : text::split(text, "\n")) {
    if (line.starts_with("processor")) ++n;
  }
  return n;
}

int64_t readMemMB() {
  std::string text;
  if (readFile(sysPath("/proc/meminfo"), text)) return 0;
  for (const std::string& line : text::split(text, "\n")) {
    if (!line.starts_with("MemTotal:")) continue;
    int64_t kb = 0;
    if (!text::scanLeadingInt(std::string_view(line).substr(9), kb)) return 0;
    return kb / 1024;
  }
  return 0;
}

int64_t rootDiskGB() {
  const RunResult r = tools::run("df", {"--output=size", "-BG", sysPath("/")});
  if (r.error) return 0;
  const auto lines = text::split(text::trimSpace(r.out), "\n");
  if (lines.size() < 2) return 0;
  std::string_view v = text::trimSpace(lines[1]);
  if (v.ends_with('G')) v.remove_suffix(1);
  int64_t gb = 0;
  return text::scanLeadingInt(v, gb) ? gb : 0;
}

void suggestRoles(std::vector<IfaceDetected>& ifaces) {
  if (ifaces.empty()) return;
  size_t wan = 0;
  for (size_t i = 0; i < ifaces.size(); ++i) {
    if (!ifaces[i].ipv4.empty() && !ifaces[i].ipv4.starts_with(kDefaultLANStart)) {
      wan = i;
      break;
    }
  }
  ifaces[wan].suggested = "wan";
  for (size_t i = 0; i < ifaces.size(); ++i) {
    if (i != wan) {
      ifaces[i].suggested = "lan";
      break;
    }
  }
}

SetupDetect detectSystem() {
  SetupDetect d;
  d.hostname = readFileTrim("/etc/hostname");
  if (d.hostname.empty()) d.hostname = kDefaultHostname;
  d.timezone = readFileTrim("/etc/timezone");
  if (d.timezone.empty()) d.timezone = kDefaultTimezone;
  d.cpu_cores = countCPUs();
  d.ram_mb = readMemMB();
  d.disk_gb = rootDiskGB();

  std::vector<IfaceDetected> found;
  const auto links = kernelLinks();
  const auto addrs = kernelAddrs();
  for (const KernelLink& l : links.value_or(std::vector<KernelLink>{})) {
    if ((l.flags & IFF_LOOPBACK) || hasPrefix(l.name)) continue;
    IfaceDetected f;
    f.name = l.name;
    const std::string dir = "/sys/class/net/" + l.name + "/";
    f.mac = text::toLower(readFileTrim(dir + "address"));
    f.state = (l.flags & IFF_UP) ? "up" : "down";
    f.has_carrier = readFileTrim(dir + "carrier") == "1";
    const std::string speed = readFileTrim(dir + "speed");
    if (!speed.empty() && speed != "-1") f.speed = speed + " Mbps";
    for (const KernelAddr& a : addrs.value_or(std::vector<KernelAddr>{})) {
      if (a.index == l.index && a.ip.is4()) {
        f.ipv4 = a.ip.str() + "/" + std::to_string(a.prefix);
        break;
      }
    }
    found.push_back(std::move(f));
  }
  suggestRoles(found);
  d.interfaces = json::Slice<IfaceDetected>(std::move(found));
  d.interfaces.markNonNil();
  return d;
}

Error validateSetupRequest(SetupCompleteRequest& req) {
  // Every text below ends up in a line of some file or in an argument.
  const std::pair<const char*, const std::string*> texts[] = {
      {"admin_username", &req.admin_username}, {"hostname", &req.hostname},
      {"timezone", &req.timezone},             {"wan_interface", &req.wan_interface},
      {"wan_method", &req.wan_method},         {"wan_static_ip", &req.wan_static_ip},
      {"wan_static_gateway", &req.wan_static_gateway},
      {"lan_interface", &req.lan_interface},   {"lan_ip", &req.lan_ip},
      {"dhcp_start", &req.dhcp_start},         {"dhcp_end", &req.dhcp_end}};
  for (const auto& [key, value] : texts) {
    if (hasControl(*value)) return Error(std::string(key) + " holds a control character");
  }
  for (const auto* list : {&req.wan_static_dns, &req.url_categories}) {
    for (const std::string& v : *list) {
      if (hasControl(v)) {
        return Error(std::string(list == &req.wan_static_dns ? "wan_static_dns" : "url_categories") +
                     " holds a control character");
      }
    }
  }

  if (req.admin_username.empty()) req.admin_username = "root";
  if (req.hostname.empty()) return Error("hostname required");
  if (!validHostname(req.hostname)) return Error("hostname invalid");
  if (req.timezone.empty()) req.timezone = kDefaultTimezone;
  if (!validTimezone(req.timezone)) return Error("timezone " + text::quote(req.timezone) + " invalid");
  if (req.lan_interface.empty()) return Error("LAN interface required");
  if (!validIfaceName(req.lan_interface)) {
    return Error("LAN interface " + text::quote(req.lan_interface) + " invalid");
  }
  if (!req.wan_interface.empty()) {
    if (!validIfaceName(req.wan_interface)) {
      return Error("WAN interface " + text::quote(req.wan_interface) + " invalid");
    }
    if (req.wan_interface == req.lan_interface) return Error("WAN and LAN interface must differ");
  }
  uint32_t lan = 0;
  if (!parseIPv4(req.lan_ip, lan)) return Error("LAN IP " + text::quote(req.lan_ip) + " invalid");
  if (req.lan_prefix < 8 || req.lan_prefix > 30) return Error("LAN prefix must be 8-30");

  if (req.wan_method.empty() || req.wan_method == "dhcp") {
    req.wan_method = "dhcp";
  } else if (req.wan_method == "pppoe") {
    return Error("PPPoE is not supported");
  } else if (req.wan_method == "static") {
    if (!validAddressWithPrefix(req.wan_static_ip)) return Error("WAN static IP invalid");
    if (!net::parseIP(req.wan_static_gateway)) return Error("WAN gateway invalid");
    for (const std::string& dns : req.wan_static_dns) {
      if (!net::parseIP(dns)) return Error("WAN DNS " + text::quote(dns) + " invalid");
    }
  } else {
    return Error("invalid WAN method " + text::quote(req.wan_method));
  }

  if (req.dhcp_enabled) {
    uint32_t from = 0, to = 0;
    if (!parseIPv4(req.dhcp_start, from)) return Error("DHCP start invalid");
    if (!parseIPv4(req.dhcp_end, to)) return Error("DHCP end invalid");
    const uint32_t mask = maskOf(req.lan_prefix);
    if ((from & mask) != (lan & mask) || (to & mask) != (lan & mask)) {
      return Error("DHCP range outside the LAN network");
    }
    if (from > to) return Error("DHCP start after DHCP end");
    if (from <= lan && lan <= to) return Error("DHCP range holds the LAN IP");
  }

  std::set<std::string_view> seen;
  for (const std::string& id : req.url_categories) {
    if (!inspection::isAvailableCategory(id)) return Error("URL category " + text::quote(id) + " unknown");
    if (!seen.insert(id).second) return Error("URL category " + text::quote(id) + " repeated");
  }
  return {};
}

std::string setupLANNetwork(const SetupCompleteRequest& req) {
  uint32_t lan = 0;
  if (!parseIPv4(req.lan_ip, lan) || req.lan_prefix < 0 || req.lan_prefix > 32) return {};
  return dotted(lan & maskOf(req.lan_prefix)) + "/" + std::to_string(req.lan_prefix);
}

Error writeApplyFailures(const std::vector<std::string>& steps) {
  const std::string path = sysPath(kApplyFailuresFile);
  if (steps.empty()) {
    return fileExists(path) ? removeFile(path) : Error();
  }
  ApplyFailuresFile f;
  f.steps = json::Slice<std::string>(steps);
  (void)mkdirAll(sysPath("/var/lib/zyt"), 0755);
  return replaceFile(path, json::marshalIndent(f) + "\n");
}

std::vector<std::string> readApplyFailures() {
  std::string text;
  ApplyFailuresFile f;
  if (readFile(sysPath(kApplyFailuresFile), text) || json::unmarshal(text, f)) return {};
  return std::vector<std::string>(f.steps.begin(), f.steps.end());
}

}  // namespace zyt::system

ZYT_JSON_INSTANTIATE(zyt::system::SetupState);
ZYT_JSON_INSTANTIATE(zyt::system::IfaceDetected);
ZYT_JSON_INSTANTIATE(zyt::system::SetupDetect);
ZYT_JSON_INSTANTIATE(zyt::system::SetupCompleteRequest);
