#include "appliance/restore_checks.h"

#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "appliance/dhcp.h"
#include "appliance/resolver_restore.h"
#include "appliance/restore_members.h"
#include "appliance/restore_sections.h"
#include "inspection/dns_filter.h"
#include "inspection/file_filter.h"
#include "model/lan_networks.h"
#include "model/restore_registry.h"
#include "platform/admin_hash.h"
#include "platform/files.h"
#include "platform/ifname.h"
#include "platform/json_value.h"
#include "platform/netaddr.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "platform/written_files.h"
#include "appliance/backup.h"

namespace zyt::appliance {

namespace {

bool hasControl(std::string_view s, bool allowLines) {
  for (unsigned char c : s) {
    if (allowLines && (c == '\n' || c == '\t')) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct AdminRecord {
  std::string username, password_hash, role;
  static constexpr std::string_view jsonName = "adminRecord";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("username", &AdminRecord::username),
                      json::field("password_hash", &AdminRecord::password_hash),
                      json::field("role", &AdminRecord::role)};
  }
};

FileRefusal checkAdmin(const std::string& text) {
  json::Value v;
  if (Error e = json::parseWhole(text, v)) return {"", e.message()};
  AdminRecord a;
  if (Error e = decodeSectionStrict(v, a)) return {"", e.message()};
  if (a.username.empty() || hasControl(a.username, false)) return {"username", "invalid user name"};
  if (!adminHashFormUsable(a.password_hash) || hasControl(a.password_hash, false)) {
    return {"password_hash", "not a password hash that sign-in accepts"};
  }
  return {};
}

// The image's scripts source the file as shell: a key is a variable name.
bool shellName(std::string_view key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front()))) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

bool roleKey(std::string_view key) {
  for (std::string_view p : {"WAN", "LAN", "DMZ", "VPN"}) {
    if (!key.starts_with(p)) continue;
    const std::string_view rest = key.substr(3);
    if (rest == "_IFS" || rest == "_IF" || rest.starts_with("_IF_")) return true;
  }
  return false;
}

// The role file as its writers write it: KEY=value lines of the role and
// network keys, a value of several names in double quotes. The image's
// scripts read it too, as shell: nothing else may stand there.
FileRefusal checkInterfacesConf(const std::string& text) {
  const std::vector<std::string> lines = text::split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string at = "line " + std::to_string(i + 1);
    if (hasControl(line, false)) return {at, "control character"};
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return {at, "not a KEY=value line of the interface roles"};
    const std::string key = line.substr(0, eq);
    if (!shellName(key)) return {at, text::quote(key) + ": not a key of the interface roles"};
    std::string_view value = std::string_view(line).substr(eq + 1);
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (quoted) value = value.substr(1, value.size() - 2);
    const std::vector<std::string> words = text::split(value, " ");
    if (!quoted && words.size() > 1) return {at, key + ": several names need double quotes"};
    if (roleKey(key)) {
      for (const std::string& name : words) {
        if (!validIfaceName(name)) return {at, key + ": invalid interface name " + text::quote(name)};
      }
    } else if (key == "LAN_NETWORK" || key.starts_with("LAN_NET_") || key == "VPN_NET" || key.starts_with("VPN_NET_")) {
      net::CIDR cidr;
      if (words.size() != 1 || net::parseCIDR(value, cidr)) return {at, key + ": not a network"};
    } else {
      return {at, text::quote(key) + ": not a key of the interface roles"};
    }
    for (char c : value) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(" ./:_-").find(c) == std::string_view::npos) {
        return {at, key + ": character " + text::quote(std::string(1, c)) + " is not in a name or network"};
      }
    }
  }
  return {};
}

// The keys of Kea's DHCPv4 file that its writers (the DHCP pages, the
// wizard) and the image's copy use, each with the kind of value it holds;
// "{...}" an object of the keys listed under that path, "[...]" a list of
// such objects. A logger, a control socket or a hook library is none of them.
struct KeaKey {
  std::string_view path;  // "Dhcp4/subnet4/pools"
  char kind;              // 'o' object, 'l' list of objects, 's' string, 'n' integer, 'b' bool, 'a' list of strings
};
constexpr KeaKey kKeaKeys[] = {
    {"Dhcp4", 'o'},
    {"Dhcp4/interfaces-config", 'o'},
    {"Dhcp4/interfaces-config/interfaces", 'a'},
    {"Dhcp4/lease-database", 'o'},
    {"Dhcp4/lease-database/type", 's'},
    {"Dhcp4/lease-database/persist", 'b'},
    {"Dhcp4/lease-database/name", 's'},
    {"Dhcp4/lease-database/lfc-interval", 'n'},
    {"Dhcp4/valid-lifetime", 'n'},
    {"Dhcp4/renew-timer", 'n'},
    {"Dhcp4/rebind-timer", 'n'},
    {"Dhcp4/subnet4", 'l'},
    {"Dhcp4/subnet4/id", 'n'},
    {"Dhcp4/subnet4/subnet", 's'},
    {"Dhcp4/subnet4/pools", 'l'},
    {"Dhcp4/subnet4/pools/pool", 's'},
    {"Dhcp4/subnet4/option-data", 'l'},
    {"Dhcp4/subnet4/option-data/name", 's'},
    {"Dhcp4/subnet4/option-data/data", 's'},
    {"Dhcp4/subnet4/reservations", 'l'},
    {"Dhcp4/subnet4/reservations/hw-address", 's'},
    {"Dhcp4/subnet4/reservations/ip-address", 's'},
    {"Dhcp4/subnet4/reservations/hostname", 's'},
};

// Every key of `o` (at `path`) is one of kKeaKeys, holding its kind.
FileRefusal keaKeysKnown(const nlohmann::json& o, const std::string& path) {
  for (const auto& [k, v] : o.items()) {
    const std::string p = path.empty() ? k : path + "/" + k;
    const KeaKey* key = nullptr;
    for (const KeaKey& kk : kKeaKeys) {
      if (kk.path == p) key = &kk;
    }
    if (key == nullptr) return {p, "not a key the DHCP pages or the image's copy write"};
    const bool ok = key->kind == 'o'   ? v.is_object()
                    : key->kind == 'l' ? v.is_array()
                    : key->kind == 's' ? v.is_string()
                    : key->kind == 'n' ? v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)
                    : key->kind == 'b' ? v.is_boolean()
                                       : v.is_array();
    if (!ok) return {p, "not the kind of value Kea's file holds there"};
    if (key->kind == 'o') {
      if (FileRefusal r = keaKeysKnown(v, p)) return r;
    } else if (key->kind == 'l' || key->kind == 'a') {
      for (const auto& item : v) {
        if (key->kind == 'a' && !item.is_string()) return {p, "not a list of names"};
        if (key->kind == 'l' && !item.is_object()) return {p, "not a list of objects"};
        if (key->kind == 'l') {
          if (FileRefusal r = keaKeysKnown(item, p)) return r;
        }
      }
    }
  }
  return {};
}

bool ipv4In(const net::IPNet& net, const std::string& ip) {
  const auto a = net::parseIP(ip);
  return a && net.contains(*a);
}

// The editors' checks of one subnet of the Kea file.
FileRefusal checkKeaSubnet(const nlohmann::json& subnet) {
  const auto textAt = [](const nlohmann::json& o, const char* k) {
    const auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  net::CIDR net;
  const std::string subnetText = textAt(subnet, "subnet");
  if (net::parseCIDR(subnetText, net) || net.net.maskBits != 32) {
    return {"subnet4", "invalid subnet " + text::quote(subnetText)};
  }
  if (subnet.contains("pools")) {
    if (!subnet.at("pools").is_array()) return {"pools", "not a list"};
    for (const auto& p : subnet.at("pools")) {
      const std::string pool = textAt(p, "pool");
      const auto ends = text::split(pool, "-");
      if (ends.size() != 2) return {"pools", "invalid pool " + text::quote(pool)};
      const std::string from(text::trimSpace(ends[0])), to(text::trimSpace(ends[1]));
      if (!looksLikeIPv4(from) || !looksLikeIPv4(to)) return {"pools", "invalid IP in pool config"};
      if (!ipv4In(net.net, canonicalIPv4(from)) || !ipv4In(net.net, canonicalIPv4(to))) {
        return {"pools", "pool outside subnet"};
      }
      if (ipLess(to, from)) return {"pools", "pool start after end"};
    }
  }
  if (subnet.contains("option-data")) {
    if (!subnet.at("option-data").is_array()) return {"option-data", "not a list"};
    for (const auto& o : subnet.at("option-data")) {
      const std::string name = textAt(o, "name");
      if (name == "domain-name") {
        const std::string domain = textAt(o, "data");
        for (char c : domain) {
          if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
            return {"option-data", "domain-name: invalid domain " + text::quote(domain)};
          }
        }
        continue;
      }
      if (name != "routers" && name != "domain-name-servers") return {"option-data", "not an option the DHCP pages write: " + text::quote(name)};
      for (const std::string& item : text::split(textAt(o, "data"), ",")) {
        const std::string ip(text::trimSpace(item));
        if (!looksLikeIPv4(ip)) return {"option-data", name + ": invalid IP: " + ip};
      }
    }
  }
  if (subnet.contains("reservations")) {
    if (!subnet.at("reservations").is_array()) return {"reservations", "not a list"};
    for (const auto& r : subnet.at("reservations")) {
      const std::string mac = text::toLower(textAt(r, "hw-address"));
      const std::string ip = textAt(r, "ip-address");
      if (!looksLikeMAC(mac)) return {"reservations", "invalid MAC: " + mac};
      if (!looksLikeIPv4(ip)) return {"reservations", "invalid IP: " + ip};
      if (!ipv4In(net.net, canonicalIPv4(ip))) return {"reservations", "IP not in subnet: " + ip};
      if (Error e = checkReservationHostname(textAt(r, "hostname"))) return {"reservations", e.message()};
    }
  }
  return {};
}

// The checks the DHCP editors make, over every subnet, and no file Kea
// would load or write besides its own.
FileRefusal checkKeaConf(const std::string& text, nlohmann::json& cfg) {
  if (Error e = parseKeaConfig(text, cfg)) return {"", e.message()};
  const auto d = cfg.find("Dhcp4");
  if (d == cfg.end() || !d->is_object()) return {"Dhcp4", "missing"};
  if (FileRefusal r = keaKeysKnown(cfg, "")) return r;
  if (d->contains("lease-database")) {
    const auto& db = (*d)["lease-database"];
    if (db.contains("name") && db["name"] != kKeaLeaseFile) {
      return {"lease-database", std::string("lease file must be ") + kKeaLeaseFile};
    }
    if (db.contains("type") && db["type"] != "memfile") return {"lease-database", "type must be memfile"};
  }
  if (d->contains("interfaces-config")) {
    const auto& ic = (*d)["interfaces-config"];
    if (!ic.is_object()) return {"interfaces-config", "not an object"};
    if (ic.contains("interfaces")) {
      if (!ic["interfaces"].is_array()) return {"interfaces-config", "interfaces is not a list"};
      // Kea serves the LAN: an interface of the LAN role, or one the
      // appliance's own file names (the wizard's choice, the image's).
      std::set<std::string> allowed;
      for (const std::string& i : lanInterfacesAndNets().ifaces) allowed.insert(i);
      for (const std::string& i : keaConfigInterfaces()) allowed.insert(i);
      for (const auto& n : ic["interfaces"]) {
        if (!n.is_string() || !validIfaceName(n.get<std::string>())) {
          return {"interfaces-config",
                  "invalid interface name " + text::quote(json::dumpSorted(n))};
        }
        if (!allowed.contains(n.get<std::string>())) {
          return {"interfaces-config", "interface " + text::quote(n.get<std::string>()) +
                                           " is neither a LAN interface nor one the appliance's "
                                           "DHCP file names"};
        }
      }
    }
  }
  nlohmann::json* first = nullptr;
  if (Error e = firstKeaSubnet(cfg, first)) return {"subnet4", e.message()};
  // Every subnet the file serves gets the editors' checks, not the first alone.
  for (const nlohmann::json& s : (*d)["subnet4"]) {
    if (FileRefusal r = checkKeaSubnet(s)) return r;
  }
  return {};
}

// The block lists as their save keeps them, and the category selection.
FileRefusal checkFilterFile(const std::string& base, const std::string& text) {
  if (base == "categories.json") {
    json::Value v;
    if (Error e = json::parseWhole(text, v)) return {"", e.message()};
    inspection::CategoriesFileFormat f;
    if (Error e = decodeSectionStrict(v, f)) return {"", e.message()};
    std::set<std::string> seen;
    for (const std::string& id : f.Enabled) {
      if (!inspection::isAvailableCategory(id))
        return {"enabled", "unknown category " + text::quote(id)};
      if (!seen.insert(id).second) return {"enabled", "duplicate category " + text::quote(id)};
    }
    return {};
  }
  for (const auto& k : inspection::validKinds) {
    if (base != k.file) continue;
    json::Value v;
    if (Error e = json::parseWhole(text, v)) return {"", e.message()};
    std::vector<std::string> items;
    if (Error e = json::decodeValue(v, items); e || !v.is_array())
      return {"", "not a list of strings"};
    std::vector<std::string_view> views(items.begin(), items.end());
    std::string store;
    const auto kept = inspection::cleanFilterItems(k.kind, views, store);
    if (kept.size() != items.size()) return {"", "holds entries its save would refuse"};
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] != items[i])
        return {"", "entry " + text::quote(items[i]) + " is not in stored form"};
    }
    return {};
  }
  return {};
}

// The two Squid lists as the file filter writes them: its header comment and
// one pattern a line that the filter itself would make from a value.
FileRefusal checkSquidList(const std::string& base, const std::string& text) {
  const bool exts = base == "squid-blocked-exts.txt";
  for (const std::string& line : text::split(text, "\n")) {
    if (line.empty() || line.starts_with("# ")) continue;
    std::string plain;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '.' || line[i + 1] == '+')) ++i;
      plain.push_back(line[i]);
    }
    std::optional<std::string> made;
    if (exts) {
      constexpr std::string_view tail = "(\\?.*)?$";
      if (plain.starts_with(".") && plain.ends_with(tail)) {
        made = inspection::extensionPattern(plain.substr(1, plain.size() - 1 - tail.size()));
      }
    } else {
      made = inspection::mediaTypePattern(plain.ends_with("/") ? plain + "*" : plain);
    }
    if (!made || *made != line) return {"", "line " + text::quote(line) + " is not one the file filter writes"};
  }
  return {};
}

// The image's interface definitions, read strictly: the stanzas and the
// options its own copy uses, each value an interface name, an address or a
// number; rendered back one directive a line, options indented by four.
FileRefusal takeInterfacesD(std::string_view text, std::string& rendered) {
  static const std::set<std::string, std::less<>> marks = {"auto", "allow-hotplug", "allow-auto"};
  static const std::set<std::string, std::less<>> families = {"inet", "inet6"};
  static const std::set<std::string, std::less<>> methods = {"static", "dhcp", "manual", "loopback", "auto"};
  static const std::set<std::string, std::less<>> addressOptions = {"address", "gateway", "broadcast"};
  std::vector<std::string> lines = text::split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  rendered.clear();
  bool inIface = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string at = "line " + std::to_string(i + 1);
    if (hasControl(lines[i], true)) return {at, "control character"};
    const std::string_view line = text::trimSpace(lines[i]);
    if (line.empty() || line.front() == '#') {
      rendered += std::string(line) + "\n";
      continue;
    }
    const std::vector<std::string> w = text::fields(line);
    const std::string& kw = w[0];
    if (marks.count(kw) != 0) {
      if (w.size() < 2) return {at, kw + ": no interface named"};
      for (size_t k = 1; k < w.size(); ++k) {
        if (!validIfaceName(w[k])) return {at, kw + ": invalid interface name " + text::quote(w[k])};
      }
      inIface = false;
      rendered += text::join(w, " ") + "\n";
    } else if (kw == "iface") {
      if (w.size() != 4 || !validIfaceName(w[1]) || families.count(w[2]) == 0 || methods.count(w[3]) == 0) {
        return {at, "not an iface line of the image's interface definitions"};
      }
      inIface = true;
      rendered += text::join(w, " ") + "\n";
    } else if (inIface && w.size() == 2 && (addressOptions.count(kw) != 0 || kw == "netmask" || kw == "mtu")) {
      const std::string& v = w[1];
      net::CIDR c;
      int64_t n = 0;
      const bool ok = kw == "mtu"       ? !text::parseInt(v, 10, 32, n) && n >= 68 && n <= 65535
                      : kw == "netmask" ? net::parseIP(v).has_value() || (!text::parseInt(v, 10, 32, n) && n >= 0 && n <= 128)
                      : kw == "address" ? net::parseIP(v).has_value() || !net::parseCIDR(v, c)
                                        : net::parseIP(v).has_value();
      if (!ok) return {at, kw + ": invalid value " + text::quote(v)};
      rendered += "    " + kw + " " + v + "\n";
    } else {
      return {at, text::quote(kw) + ": not a key of the image's interface definitions"};
    }
  }
  return {};
}

// The resolver's directives that name a file or run code, and where they may
// point: into the resolver's own tree, or the packaged trust anchor that
// the resolver keeps up to date itself. Both under the root, as the resolver
// of this appliance reads them.
constexpr std::string_view kResolverDir = "/etc/unbound";
constexpr std::string_view kResolverAnchor = "/var/lib/unbound/root.key";
constexpr std::string_view kResolverFileKeys[] = {
    "include", "include-toplevel", "auto-trust-anchor-file", "trust-anchor-file",
    "trusted-keys-file", "root-hints", "pidfile", "logfile", "tls-service-key", "tls-service-pem",
    "tls-cert-bundle", "ssl-service-key", "ssl-service-pem", "tls-session-ticket-keys",
    "control-key-file", "control-cert-file", "server-key-file", "server-cert-file", "zonefile",
    "dnstap-socket-path", "dnscrypt-provider-cert", "dnscrypt-secret-key", "dlv-anchor-file"};
constexpr std::string_view kResolverCodeKeys[] = {"python-script", "dynlib-file", "ipsecmod-hook"};

std::string unquoted(std::string_view v) {
  v = text::trimSpace(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// One file of the staged tree: every file it names lies in the tree, and
// those names are turned into the stage's so the check reads the stage.
FileRefusal stageResolverFile(const std::string& rel, std::string& text, const std::string& stageDir) {
  if (hasControl(text, true)) return {rel, "control character in file"};
  const std::string liveDir = sysPath(std::string(kResolverDir));
  // What lies below the resolver's directory, named as the appliance names
  // it or as this service's root holds it: the files name no root.
  const auto below = [&](const std::string& value) -> std::optional<std::string> {
    for (const std::string& dir : {liveDir, std::string(kResolverDir)}) {
      if (underPath(value, dir)) return value.substr(dir.size());
    }
    return std::nullopt;
  };
  // The same file as the stage holds it.
  const auto staged = [&](const std::string& value) {
    return stageDir + std::string(kResolverDir) + *below(value);
  };
  std::string out;
  for (const std::string& raw : text::split(text, "\n")) {
    std::string line = raw;
    const std::string_view t = text::trimSpace(raw);
    const size_t colon = t.find(':');
    if (!t.empty() && t.front() != '#' && colon != std::string_view::npos) {
      const std::string key(text::trimSpace(t.substr(0, colon)));
      std::string_view rest = t.substr(colon + 1);
      if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
      const std::string value = unquoted(rest);
      const bool names = std::find(std::begin(kResolverFileKeys), std::end(kResolverFileKeys), key) !=
                         std::end(kResolverFileKeys);
      if (std::find(std::begin(kResolverCodeKeys), std::end(kResolverCodeKeys), key) !=
          std::end(kResolverCodeKeys)) {
        return {rel, key + ": not restored"};
      }
      const bool clean = ("/" + value + "/").find("/../") == std::string::npos;
      if (key == "chroot" && !value.empty()) return {rel, "chroot: not restored"};
      if (key == "directory" && !(clean && below(value))) {
        return {rel, "directory: " + text::quote(value) + " is outside " + liveDir};
      }
      if (names && !value.empty()) {
        // A relative name is taken from the resolver's directory, which
        // stays in the tree.
        const bool absolute = value.front() == '/';
        const std::optional<std::string> rest = absolute ? below(value) : std::nullopt;
        const bool inTree = clean && (!absolute || (rest && !rest->empty()));
        const bool anchor = key == "auto-trust-anchor-file" && value == sysPath(std::string(kResolverAnchor));
        if (!inTree && !anchor) return {rel, key + ": " + text::quote(value) + " is outside " + liveDir};
        if (inTree && absolute) line = key + ": \"" + staged(value) + "\"";
      }
      if (key == "directory" && !value.empty()) line = key + ": \"" + staged(value) + "\"";
    }
    out += line + "\n";
  }
  text = std::move(out);
  return {};
}

}  // namespace

FileRefusal checkResolverTree(const std::string& stageRoot) {
  const std::string tree = stageRoot + std::string(kResolverDir);
  std::error_code ec;
  std::vector<std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  if (ec) return {"", ec.message()};
  for (const std::string& f : files) {
    std::string text;
    if (Error e = readFile(f, text)) return {"", e.message()};
    const std::string rel = "etc/unbound/" + std::filesystem::relative(f, tree).string();
    if (FileRefusal r = stageResolverFile(rel, text, stageRoot)) return r;
    if (Error e = writeFile(f, text, 0600)) return {"", e.message()};
  }
  const std::string main = tree + "/unbound.conf";
  if (!fileExists(main)) return {};
  const RunResult r = tools::run("unbound-checkconf", {main}, {.combinedOutput = true});
  if (r.error) {
    std::string out(text::trimSpace(r.out));
    // Its messages name the stage; the administrator knows the live paths.
    for (size_t p; (p = out.find(stageRoot)) != std::string::npos;) out.erase(p, stageRoot.size());
    return {"etc/unbound", "unbound-checkconf refused it: " + out};
  }
  return {};
}

namespace {

OwnerRefusal asOwnerRefusal(const FileRefusal& r) {
  if (!r) return {};
  return {0, r.key.empty() ? r.message : r.key + ": " + r.message};
}

// A check of the file's whole text that the writer's own output passes: what
// passes is what the writer would write.
OwnerTake checked(std::function<FileRefusal(const std::string&)> check) {
  return [check = std::move(check)](std::string_view text, std::string& rendered) {
    rendered = std::string(text);
    return asOwnerRefusal(check(rendered));
  };
}

// `text` is plain JSON without comments, each key once in its object, and
// means `decoded`.
bool readsAsDecoded(std::string_view text, const nlohmann::json& decoded) {
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  const nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& v) {
    if (event == nlohmann::json::parse_event_t::object_start) keys.emplace_back();
    if (event == nlohmann::json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == nlohmann::json::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(v.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  const nlohmann::json plain = nlohmann::json::parse(text, cb, false, false);
  return !repeated && !plain.is_discarded() && plain == decoded;
}

RestoreOwner written(std::string path, std::string owner, OwnerTake take) {
  RestoreOwner o{.path = std::move(path), .owner = std::move(owner), .take = std::move(take)};
  WrittenFile w;
  if (findWrittenFile("/" + o.path, w)) {
    o.mode = w.mode;
    o.group = w.group;
  }
  return o;
}

RestoreOwner imageFile(std::string path, std::string owner, OwnerTake take) {
  return {.path = std::move(path), .owner = std::move(owner), .take = std::move(take), .mode = 0644, .image = true};
}

RestoreOwner keptFile(std::string path, std::string why) {
  return {.path = std::move(path), .owner = "the image", .keptWhy = std::move(why), .image = true};
}

std::vector<RestoreOwner> ownRows() {
  std::vector<RestoreOwner> rows = {
      // Its sections are judged by checkRestoredConfig, which keeps what it
      // decoded for the steps after the restore.
      written(std::string(kConfigMember), "the configuration store",
              [](std::string_view text, std::string& rendered) {
                rendered = std::string(text);
                return OwnerRefusal{};
              }),
      written("etc/zyt/admin.json", "the administrator sign-in", checked(checkAdmin)),
      written("etc/zyt/interfaces.conf", "the interface roles", checked(checkInterfacesConf)),
      written("etc/kea/kea-dhcp4.conf", "the DHCP pages",
              [](std::string_view text, std::string& rendered) {
                nlohmann::json cfg;
                if (OwnerRefusal r = asOwnerRefusal(checkKeaConf(std::string(text), cfg))) return r;
                // A copy that Kea reads exactly as this check did (plain
                // JSON, each key once) comes back as it is: the image's own
                // layout is not the pages'.
                rendered = readsAsDecoded(text, cfg) ? std::string(text) : json::dumpSorted(cfg, 2) + "\n";
                return OwnerRefusal{};
              }),
      written("etc/zyt/filter/categories.json", "the DNS filter's categories",
              checked([](const std::string& t) { return checkFilterFile("categories.json", t); })),
      written(std::string(inspection::kFileFilterExtsPath).substr(1), "the file filter",
              checked([](const std::string& t) { return checkSquidList("squid-blocked-exts.txt", t); })),
      written(std::string(inspection::kFileFilterMimesPath).substr(1), "the file filter",
              checked([](const std::string& t) { return checkSquidList("squid-blocked-mimes.txt", t); })),
      imageFile("etc/network/interfaces.d/*", "the image's interface definitions",
                [](std::string_view text, std::string& rendered) {
                  return asOwnerRefusal(takeInterfacesD(text, rendered));
                }),
      imageFile("etc/unbound/unbound.conf", "the image's resolver configuration",
                [](std::string_view text, std::string& rendered) {
                  rendered = std::string(text);
                  std::string why;
                  const std::string directive = refusedResolverDirective(rendered, why);
                  return directive.empty() ? OwnerRefusal{} : OwnerRefusal{0, directive + ": " + why};
                }),
      keptFile("etc/nftables.conf", "the image's boot ruleset: no page writes it"),
      keptFile("etc/systemd/system/zyt-api.service", "a unit file of the image: no page writes it"),
      keptFile("etc/systemd/system/zyt-ui-dev.service", "a unit file of the image: no page writes it"),
      keptFile("etc/kea/*", "a file of the image for Kea's other daemons: no page writes it"),
      keptFile(std::string(kBackupNoticePath), "every backup writes its own notice"),
      // The migration copies the version-1 file it parsed: one JSON object.
      written("etc/zyt/config.json.pre-v2-fw.bak", "the version-1 migration", checked([](const std::string& t) {
                json::Value v;
                if (Error e = json::parseWhole(t, v)) return FileRefusal{"", e.message()};
                if (!v.is_object()) return FileRefusal{"", "not a configuration file: not a JSON object"};
                return FileRefusal{};
              })),
  };
  for (const auto& k : inspection::validKinds) {
    const std::string file(k.file);
    rows.push_back(written("etc/zyt/filter/" + file, "the " + std::string(k.kind) + " block list",
                           checked([file](const std::string& t) { return checkFilterFile(file, t); })));
  }
  return rows;
}

bool ownerMatches(std::string_view pattern, std::string_view name) {
  if (!pattern.ends_with("/*")) return pattern == name;
  const std::string_view dir = pattern.substr(0, pattern.size() - 2);
  return name.size() > dir.size() + 1 && name.starts_with(dir) && name[dir.size()] == '/' &&
         name.find('/', dir.size() + 1) == std::string_view::npos && name[dir.size() + 1] != '.';
}

}  // namespace

std::vector<RestoreOwner> restoreOwners() {
  std::vector<RestoreOwner> rows = ownRows();
  for (RestoreOwner& o : registeredRestoreOwners()) {
    std::erase_if(rows, [&o](const RestoreOwner& r) { return r.path == o.path; });
    rows.push_back(std::move(o));
  }
  return rows;
}

bool findRestoreOwner(const std::vector<RestoreOwner>& rows, std::string_view name, RestoreOwner& out) {
  const RestoreOwner* found = nullptr;
  for (const RestoreOwner& o : rows) {
    if (!ownerMatches(o.path, name)) continue;
    // A file's own row before its directory's.
    if (found != nullptr && found->path == name) continue;
    found = &o;
  }
  if (found != nullptr) out = *found;
  return found != nullptr;
}

bool findRestoreOwner(std::string_view name, RestoreOwner& out) { return findRestoreOwner(restoreOwners(), name, out); }

FileRefusal takeRestoredFile(const std::string& name, const RestoreOwner* owner, MappedFile mapped, TakenFile& out,
                             CheckedFiles& kept) {
  if (owner != nullptr) out.owner = *owner;
  if (owner == nullptr) {
    if (underPath(name, "etc/zyt")) return {"", "no file of the appliance has this name"};
    out.keptWhy = "no writer of the appliance owns it: the appliance's copy stays";
    return {};
  }
  if (!out.owner.take) {
    out.keptWhy = out.owner.keptWhy;
    return {};
  }
  std::string key;
  if (name == kConfigMember) {
    if (Error e = checkRestoredConfig(std::move(mapped), key, kept.config)) return {key, e.message()};
    out.asArchived = true;
    return {};
  }
  if (OwnerRefusal r = out.owner.take(mapped.view(), out.rendered)) {
    return {r.line > 0 ? "line " + std::to_string(r.line) : "", r.why};
  }
  if (out.rendered == mapped.view()) {
    out.asArchived = true;
    out.rendered.clear();
  }
  return {};
}

}  // namespace zyt::appliance
