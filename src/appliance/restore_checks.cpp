#include "appliance/restore_checks.h"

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
#include "model/restore_registry.h"
#include "platform/admin_hash.h"
#include "platform/files.h"
#include "platform/ifname.h"
#include "platform/json_value.h"
#include "platform/netaddr.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/tools.h"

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

bool roleKey(std::string_view key) {
  for (std::string_view p : {"WAN", "LAN", "DMZ", "VPN"}) {
    if (!key.starts_with(p)) continue;
    const std::string_view rest = key.substr(3);
    if (rest == "_IFS" || rest == "_IF" || rest.starts_with("_IF_")) return true;
  }
  return false;
}

// Its names end up in nft scripts and its networks in rules.
FileRefusal checkInterfacesConf(const std::string& text) {
  if (hasControl(text, true)) return {"", "control character in file"};
  for (const std::string& raw : text::split(text, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {"", "line without \"=\": " + text::quote(line)};
    const std::string key(text::trimSpace(line.substr(0, eq)));
    const std::string_view value = text::trim(text::trimSpace(line.substr(eq + 1)), "\"");
    if (roleKey(key)) {
      for (const std::string& name : text::fields(value)) {
        if (!validIfaceName(name)) return {key, "invalid interface name " + text::quote(name)};
      }
    } else if (key == "LAN_NETWORK" || key.starts_with("LAN_NET_")) {
      net::CIDR cidr;
      if (Error e = net::parseCIDR(value, cidr)) return {key, e.message()};
    }
  }
  return {};
}

// Kea's other daemons read the same dialect: JSON with "#", "//" and "/* */"
// comments. The text without them, strings kept whole.
std::string withoutKeaComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      out.append(text.substr(start, i - start + 1));
    } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The control agent, DHCPv6 and DDNS files: no hook library, which their
// daemon would load and run, and no include, which would bring in a file the
// check never saw.
FileRefusal checkOtherKeaConf(const std::string& text) {
  const std::string plain = withoutKeaComments(text);
  if (plain.find("<?include") != std::string::npos) {
    return {"<?include", "included files are not restored"};
  }
  const nlohmann::json doc = nlohmann::json::parse(plain, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {"", "not a Kea configuration"};
  for (const auto& [daemon, body] : doc.items()) {
    if (!body.is_object()) continue;
    const auto hooks = body.find("hooks-libraries");
    if (hooks != body.end() && !hooks->empty()) {
      return {daemon + ": hooks-libraries", "hook libraries are not restored"};
    }
  }
  return {};
}

bool ipv4In(const net::IPNet& net, const std::string& ip) {
  const auto a = net::parseIP(ip);
  return a && net.contains(*a);
}

// The checks the DHCP editors make, over the whole first subnet, and no
// file Kea would load or write besides its own.
FileRefusal checkKeaConf(const std::string& text) {
  nlohmann::json cfg;
  if (Error e = parseKeaConfig(text, cfg)) return {"", e.message()};
  const auto d = cfg.find("Dhcp4");
  if (d == cfg.end() || !d->is_object()) return {"Dhcp4", "missing"};
  if (d->contains("hooks-libraries") && !(*d)["hooks-libraries"].empty()) {
    return {"hooks-libraries", "hook libraries are not restored"};
  }
  if (d->contains("lease-database")) {
    const auto& db = (*d)["lease-database"];
    if (!db.is_object()) return {"lease-database", "not an object"};
    if (db.contains("name") && db["name"] != kKeaLeaseFile) {
      return {"lease-database", std::string("lease file must be ") + kKeaLeaseFile};
    }
  }
  if (d->contains("interfaces-config")) {
    const auto& ic = (*d)["interfaces-config"];
    if (!ic.is_object()) return {"interfaces-config", "not an object"};
    if (ic.contains("interfaces")) {
      if (!ic["interfaces"].is_array()) return {"interfaces-config", "interfaces is not a list"};
      for (const auto& n : ic["interfaces"]) {
        if (!n.is_string() || !validIfaceName(n.get<std::string>())) {
          return {"interfaces-config",
                  "invalid interface name " + text::quote(json::dumpSorted(n))};
        }
      }
    }
  }
  nlohmann::json* subnet = nullptr;
  if (Error e = firstKeaSubnet(cfg, subnet)) return {"subnet4", e.message()};
  const auto textAt = [](const nlohmann::json& o, const char* k) {
    const auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  net::CIDR net;
  const std::string subnetText = textAt(*subnet, "subnet");
  if (net::parseCIDR(subnetText, net) || net.net.maskBits != 32) {
    return {"subnet4", "invalid subnet " + text::quote(subnetText)};
  }
  if (subnet->contains("pools")) {
    if (!(*subnet)["pools"].is_array()) return {"pools", "not a list"};
    for (const auto& p : (*subnet)["pools"]) {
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
  if (subnet->contains("option-data")) {
    if (!(*subnet)["option-data"].is_array()) return {"option-data", "not a list"};
    for (const auto& o : (*subnet)["option-data"]) {
      const std::string name = textAt(o, "name");
      if (name != "routers" && name != "domain-name-servers") continue;
      for (const std::string& item : text::split(textAt(o, "data"), ",")) {
        const std::string ip(text::trimSpace(item));
        if (!looksLikeIPv4(ip)) return {"option-data", name + ": invalid IP: " + ip};
      }
    }
  }
  if (subnet->contains("reservations")) {
    if (!(*subnet)["reservations"].is_array()) return {"reservations", "not a list"};
    for (const auto& r : (*subnet)["reservations"]) {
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

// The image's interface definitions without anything that runs a program
// or reads another file when an interface comes up or goes down.
FileRefusal checkInterfacesD(const std::string& text) {
  if (hasControl(text, true)) return {"", "control character in file"};
  static const std::set<std::string, std::less<>> hooks = {
      "up", "down", "pre-up", "pre-down", "post-up", "post-down", "source", "source-directory",
      "mapping", "script"};
  for (const std::string& raw : text::split(text, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> words = text::fields(line);
    if (hooks.count(words[0]) != 0 || words[0].ends_with("-hook") || words[0].ends_with("-script")) {
      return {words[0], "commands and other files are not restored"};
    }
    if (words[0] == "auto" || words[0].starts_with("allow-") || words[0] == "iface") {
      const size_t names = words[0] == "iface" ? std::min<size_t>(words.size(), 2) : words.size();
      for (size_t i = 1; i < names; ++i) {
        if (!validIfaceName(words[i])) return {words[0], "invalid interface name " + text::quote(words[i])};
      }
    }
  }
  return {};
}

// The image's unit files, running only the image's own programs.
FileRefusal checkUnitFile(const std::string& text) {
  if (hasControl(text, true)) return {"", "control character in file"};
  constexpr std::string_view ownPrograms = "/opt/zyt-os/";
  for (const std::string& raw : text::split(text, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(text::trimSpace(line.substr(0, eq)));
    std::string_view value = text::trimSpace(line.substr(eq + 1));
    if (key.starts_with("Environment") && value.find("LD_") != std::string_view::npos) {
      return {key, "loader variables are not restored"};
    }
    // Its variables reach every program the unit runs.
    if (key == "EnvironmentFile" && !text::trim(value, "-").starts_with(ownPrograms)) {
      return {key, text::quote(value) + " is not a file of the image under " + std::string(ownPrograms)};
    }
    if (!key.starts_with("Exec") || key == "ExecSearchPath") {
      if (key == "ExecSearchPath") return {key, "not restored"};
      continue;
    }
    // The prefixes that change how the command runs, then its program.
    while (!value.empty() && std::string_view("-@:+!").find(value.front()) != std::string_view::npos) {
      value.remove_prefix(1);
    }
    const std::vector<std::string> words = text::fields(value);
    if (words.empty()) continue;  // "ExecStart=" empties the list
    const std::string& program = words[0];
    bool clean = program.starts_with(ownPrograms) && program.find("/../") == std::string::npos &&
                 raw.find('\\') == std::string::npos;
    if (!clean) return {key, "runs " + text::quote(program) + ", not a program of the image under " +
                                 std::string(ownPrograms)};
  }
  return {};
}

// The boot ruleset holds the image's own table and nothing else: no flush of
// the whole ruleset, no other table, no file read in. Or it is the one the
// appliance boots with now, whatever the image shipped (the distribution's
// own flushes the ruleset and makes a table of its own): putting it back
// changes nothing.
FileRefusal checkNftBoot(const std::string& text, const std::string& file) {
  std::string live;
  if (!readFile(sysPath("/etc/nftables.conf"), live) && live == text) return {};
  if (hasControl(text, true)) return {"", "control character in file"};
  int depth = 0;
  for (const std::string& raw : text::split(text, "\n")) {
    std::string_view line = raw;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = text::trimSpace(line);
    if (line.empty()) continue;
    if (line.find("include") != std::string_view::npos) return {"", "include is not restored"};
    if (depth == 0) {
      const std::vector<std::string> w = text::fields(line);
      const bool table = w.size() >= 4 && w[0] == "table" && w[1] == "inet" && w[2] == "zyt" &&
                         w[3].starts_with("{");
      const bool verb = w.size() == 4 &&
                        (w[0] == "flush" || w[0] == "delete" || w[0] == "add" || w[0] == "destroy") &&
                        w[1] == "table" && w[2] == "inet" && w[3] == "zyt";
      if (!table && !verb) return {"", text::quote(line) + ": only the table inet zyt is restored"};
    }
    for (char c : line) {
      if (c == '{') ++depth;
      if (c == '}') --depth;
    }
    if (depth < 0) return {"", "unbalanced braces"};
  }
  const RunResult r = tools::run("nft", {"-c", "-f", file}, {.combinedOutput = true});
  if (r.error) return {"", "nft -c refused it: " + std::string(text::trimSpace(r.out))};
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

FileRefusal checkRestoredFile(const std::string& name, MappedFile mapped, const std::string& file,
                              CheckedFiles& kept) {
  if (name == "etc/zyt/config.json") {
    std::string key;
    if (Error e = checkRestoredConfig(std::move(mapped), key, kept.config)) return {key, e.message()};
    return {};
  }
  const std::string text(mapped.view());
  if (name == "etc/zyt/admin.json") return checkAdmin(text);
  if (name == "etc/zyt/interfaces.conf") return checkInterfacesConf(text);
  if (name == "etc/kea/kea-dhcp4.conf") return checkKeaConf(text);
  if (underPath(name, "etc/kea")) return checkOtherKeaConf(text);
  if (name.starts_with("etc/zyt/filter/squid-blocked-")) return checkSquidList(name.substr(15), text);
  if (name.starts_with("etc/zyt/filter/") && name.find('/', 15) == std::string::npos) {
    return checkFilterFile(name.substr(15), text);
  }
  if (underPath(name, "etc/network/interfaces.d")) return checkInterfacesD(text);
  if (name.starts_with("etc/systemd/system/")) return checkUnitFile(text);
  if (name == "etc/nftables.conf") return checkNftBoot(text, file);
  if (underPath(name, "etc/unbound")) {
    std::string why;
    std::string directive = refusedResolverDirective(name, text, why);
    if (!directive.empty()) return {std::move(directive), std::move(why)};
  }
  return {};
}

}  // namespace zyt::appliance
