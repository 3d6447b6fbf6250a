#include "appliance/restore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "appliance/backup.h"
#include "appliance/dhcp.h"
#include "appliance/resolver_restore.h"
#include "appliance/restore_sections.h"
#include "model/restore_registry.h"
#include "platform/tools.h"
#include "platform/admin_hash.h"
#include "inspection/dns_filter.h"
#include "platform/config_file.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/ifname.h"
#include "platform/multipart.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/scratch_file.h"
#include "platform/temp_file.h"
#include "platform/tree_walk.h"
#include "platform/written_files.h"
#include "platform/log.h"
#include "inspection/file_filter.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

RestoreOutcome refusal(FailureKind kind, std::string message, std::string log = {}) {
  RestoreOutcome o;
  o.failure = kind;
  o.error = std::move(message);
  o.log = std::move(log);
  return o;
}

enum class Unpack { Ok, NotGzip, TooLarge, WriteFailed };

// gunzip into `path`, stopping at the limit: a small upload may stand for
// any amount of data.
Unpack gunzipTo(std::string_view in, const std::string& path, std::string& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = pathError("open", path, errno).message();
    return Unpack::WriteFailed;
  }
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    ::close(fd);
    return Unpack::NotGzip;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string buf(256 * 1024, '\0');
  uint64_t total = 0;
  Unpack result = Unpack::Ok;
  bool ended = false;
  while (result == Unpack::Ok) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = buf.size() - z.avail_out;
    total += got;
    if (total > kRestoreUnpackedLimit) {
      result = Unpack::TooLarge;
      break;
    }
    if (got > 0) {
      if (Error e = writeAll(fd, path, std::string_view(buf.data(), got))) {
        err = e.message();
        result = Unpack::WriteFailed;
        break;
      }
    }
    if (rc == Z_STREAM_END) {
      ended = true;
      // gzip allows members one after the other.
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) result = Unpack::NotGzip;
      ended = false;
      continue;
    }
    if (rc != Z_OK || (got == 0 && z.avail_in == 0)) result = Unpack::NotGzip;
  }
  inflateEnd(&z);
  ::close(fd);
  if (result == Unpack::Ok && !ended) result = Unpack::NotGzip;
  return result;
}

struct Member {
  std::string name;  // as listed, without a leading "./" or a final "/"
  bool dir = false;
};

// `tar -C root .` writes "./etc/zyt/..." and "./" itself.
std::string withoutDotPrefix(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  return name == "." ? std::string() : name;
}

// "etc", "etc/network", ...: directories above the backed-up paths, which
// such an archive holds too; the restore leaves them as they are.
bool aboveBackedUpPath(const std::string& name) {
  for (std::string_view p : systemBackupPaths) {
    if (p.size() > name.size() && p.starts_with(name) && p[name.size()] == '/') return true;
  }
  return false;
}

bool under(std::string_view name, std::string_view dir) {
  return name == dir || (name.size() > dir.size() && name.starts_with(dir) && name[dir.size()] == '/');
}

// Trusted by the release install and laid down by the image alone: what an
// archive holds there is left out of the restore.
constexpr std::string_view kReleaseKeysDir = "etc/zyt/release-pubkeys";

// Files the service itself writes under the backed-up paths. An archive that
// holds the directory they sit in but not the file stands for an appliance
// without it.
constexpr std::string_view kServiceFiles[] = {
    "etc/zyt/filter/dns_blocklist.json",
    "etc/zyt/filter/sni_blocklist.json",
    "etc/zyt/filter/http_blocklist.json",
    "etc/zyt/filter/categories.json",
    "etc/zyt/filter/squid-blocked-exts.txt",
    "etc/zyt/filter/squid-blocked-mimes.txt",
    "etc/zyt/setup.json",
    "etc/zyt/config.json.pre-v2-fw.bak",
    "etc/unbound/zyt-threat-domains.conf",
    "etc/unbound/zyt-fqdn-alias-block.conf",
    "etc/unbound/unbound.conf.d/zyt.conf",
    "etc/unbound/unbound.conf.d/zyt-vpn.conf",
    "etc/unbound/unbound.conf.d/zyt-openvpn.conf",
};

// What may stand under etc/zyt: the files its writers own, and the image's
// trust keys (never restored).
bool zytNameOwned(const std::string& name, bool dir) {
  if (dir) return name == "etc/zyt" || name == "etc/zyt/filter" || under(name, kReleaseKeysDir);
  if (under(name, kReleaseKeysDir)) return true;
  for (std::string_view n : {"etc/zyt/config.json", "etc/zyt/admin.json", "etc/zyt/interfaces.conf"}) {
    if (name == n) return true;
  }
  if (name == kBackupNoticePath) return true;
  return std::find(std::begin(kServiceFiles), std::end(kServiceFiles), name) != std::end(kServiceFiles);
}

// Relative, clean, and the notice or at or under a backed-up path.
bool memberNameAllowed(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  for (const std::string& part : text::split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  if (name == kBackupNoticePath) return true;
  for (std::string_view p : systemBackupPaths) {
    if (name == p || (name.size() > p.size() && name.starts_with(p) && name[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool hasControl(std::string_view s, bool allowLines) {
  for (unsigned char c : s) {
    if (allowLines && (c == '\n' || c == '\t')) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ---- the checks of the files other programs act on ------------------------

struct Refusal {
  std::string key, message;
  explicit operator bool() const { return !message.empty(); }
};

struct AdminRecord {
  std::string username, password_hash, role;
  static constexpr std::string_view jsonName = "adminRecord";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("username", &AdminRecord::username),
                      json::field("password_hash", &AdminRecord::password_hash),
                      json::field("role", &AdminRecord::role)};
  }
};

Refusal checkAdmin(const std::string& text) {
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
Refusal checkInterfacesConf(const std::string& text) {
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
Refusal checkOtherKeaConf(const std::string& text) {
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
Refusal checkKeaConf(const std::string& text) {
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
Refusal checkFilterFile(const std::string& base, const std::string& text) {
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
Refusal checkSquidList(const std::string& base, const std::string& text) {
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
Refusal checkInterfacesD(const std::string& text) {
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
Refusal checkUnitFile(const std::string& text) {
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
Refusal checkNftBoot(const std::string& text, const std::string& file) {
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
  const RunResult r = tools::nft({"-c", "-f", file}, {.combinedOutput = true});
  if (r.error) return {"", "nft -c refused it: " + std::string(text::trimSpace(r.out))};
  return {};
}

Refusal checkMemberContent(const std::string& name, const std::string& text, const std::string& file) {
  if (name == "etc/zyt/config.json") {
    std::string key;
    if (Error e = checkRestoredConfig(text, key)) return {key, e.message()};
    return {};
  }
  if (name == "etc/zyt/admin.json") return checkAdmin(text);
  if (name == "etc/zyt/interfaces.conf") return checkInterfacesConf(text);
  if (name == "etc/kea/kea-dhcp4.conf") return checkKeaConf(text);
  if (under(name, "etc/kea")) return checkOtherKeaConf(text);
  if (name.starts_with("etc/zyt/filter/squid-blocked-")) return checkSquidList(name.substr(15), text);
  if (name.starts_with("etc/zyt/filter/") && name.find('/', 15) == std::string::npos) {
    return checkFilterFile(name.substr(15), text);
  }
  if (under(name, "etc/network/interfaces.d")) return checkInterfacesD(text);
  if (name.starts_with("etc/systemd/system/")) return checkUnitFile(text);
  if (name == "etc/nftables.conf") return checkNftBoot(text, file);
  if (under(name, "etc/unbound")) {
    std::string why;
    std::string directive = refusedResolverDirective(name, text, why);
    if (!directive.empty()) return {std::move(directive), std::move(why)};
  }
  return {};
}

// ---- staging -------------------------------------------------------------

// The mode the file's writer gives it, whatever the archive says (the
// configuration file's, as strict as the writers of its sections make it).
// A file of the image takes the mode of the appliance's copy; only one the
// appliance lacks keeps the archive's, without set-id, sticky or
// world-write bits.
mode_t restoredMode(const std::string& liveBase, const std::string& unpacked, const Member& m) {
  WrittenFile w;
  if (!m.dir && findWrittenFile("/" + m.name, w)) {
    mode_t mode = w.mode;
    std::string text;
    json::Value doc;
    if (m.name == "etc/zyt/config.json" && !readFile(unpacked + "/" + m.name, text) &&
        !json::parseWhole(text, doc) && doc.is_object()) {
      for (const auto& [section, value] : doc.items()) mode &= sectionFileMode(section);
    }
    return mode;
  }
  struct stat st {};
  if (::lstat((liveBase + m.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) == m.dir) return st.st_mode & 0777;
  ::lstat((unpacked + "/" + m.name).c_str(), &st);
  return st.st_mode & 0775;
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
Refusal stageResolverFile(const std::string& rel, std::string& text, const std::string& stageDir) {
  if (hasControl(text, true)) return {rel, "control character in file"};
  const std::string liveDir = sysPath(std::string(kResolverDir));
  // What lies below the resolver's directory, named as the appliance names
  // it or as this service's root holds it: the files name no root.
  const auto below = [&](const std::string& value) -> std::optional<std::string> {
    for (const std::string& dir : {liveDir, std::string(kResolverDir)}) {
      if (under(value, dir)) return value.substr(dir.size());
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

// The resolver's tree as the restore would leave it, judged whole.
Refusal checkResolverTree(const std::string& stageRoot) {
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
    if (Refusal r = stageResolverFile(rel, text, stageRoot)) return r;
    if (Error e = writeFile(f, text, 0600)) return {"", e.message()};
  }
  const std::string main = tree + "/unbound.conf";
  if (!fileExists(main)) return {};
  const RunResult r = tools::unboundCheckconf({main});
  if (r.error) {
    std::string out(text::trimSpace(r.out));
    // Its messages name the stage; the administrator knows the live paths.
    for (size_t p; (p = out.find(stageRoot)) != std::string::npos;) out.erase(p, stageRoot.size());
    return {"etc/unbound", "unbound-checkconf refused it: " + out};
  }
  return {};
}

// A restore killed half-way leaves its scratch: the unpacked copy holds the
// administrator's hash and the WireGuard key. A live restore holds a lock on
// its scratch directory (another process's too: two services can share the
// temporary directory), so any other scratch of ours is such a leftover.
void removeStaleScratch() {
  const std::string dir = tempDir();
  std::vector<std::string> names;
  if (readDir(dir, names)) return;
  for (const std::string& n : names) {
    if (!n.starts_with("zyt-restore-")) continue;
    struct stat st {};
    const std::string p = dir + "/" + n;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
    ::close(fd);
  }
}

// The lock that marks a restore's scratch as in use while it lives.
class ScratchInUse {
 public:
  ScratchInUse() = default;
  ~ScratchInUse() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScratchInUse(const ScratchInUse&) = delete;
  ScratchInUse& operator=(const ScratchInUse&) = delete;
  Error take(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return pathError("open", dir, errno);
    if (::flock(fd_, LOCK_EX) != 0) return pathError("lock", dir, errno);
    return {};
  }

 private:
  int fd_ = -1;
};

// What an archive holds, judged by name and kind and unpacked into scratch:
// everything the check and the commit need.
struct RestorePlan {
  ScratchDir scratch;
  ScratchInUse inUse;  // released before the scratch goes
  std::string unpacked;         // the archive's tree
  int64_t entries = 0;          // lines of its listing
  std::vector<Member> files, dirs;
  std::vector<std::string> stale;  // the service's files the restore removes
  bool resolverTouched = false;
};

// No component past NAME_MAX, and the whole within PATH_MAX both in the
// scratch it is unpacked into and where it goes: a member past either could
// never be unpacked.
bool nameFits(const std::string& name, const std::string& scratch) {
  for (const std::string& part : text::split(name, "/")) {
    if (part.size() > NAME_MAX) return false;
  }
  // The stage's copies and the file sets' siblings are a few bytes longer.
  constexpr size_t kSlack = 32;
  return std::max(sysPath("/" + name).size(), (scratch + "/root/").size() + name.size()) + kSlack < PATH_MAX;
}

// The member that tar's failure output names first ("tar: NAME: reason"),
// unless the machine failed it (a full disk, an I/O error): empty then.
std::string faultyMember(const std::string& out, const std::vector<Member>& members) {
  for (std::string_view machine : {"No space left", "Input/output error", "Disk quota", "Read-only file system",
                                   "Cannot allocate memory"}) {
    if (out.find(machine) != std::string::npos) return {};
  }
  for (const std::string& line : text::split(out, "\n")) {
    if (!line.starts_with("tar: ")) continue;
    const std::string_view rest = std::string_view(line).substr(5);
    for (const Member& m : members) {
      for (const std::string& n : {m.name, "./" + m.name}) {
        if (rest.starts_with(n + ": ")) return m.name;
      }
    }
  }
  return {};
}

// tar's reason for `member`, from its line.
std::string unpackFault(const std::string& out, const std::string& member) {
  for (const std::string& line : text::split(out, "\n")) {
    for (const std::string& n : {member, "./" + member}) {
      const std::string head = "tar: " + n + ": ";
      if (line.starts_with(head)) return std::string(text::trimSpace(line.substr(head.size())));
    }
  }
  return "not unpacked";
}

// The files whose place the service writes as a file: a directory member
// there is refused like any other file-or-directory mismatch.
bool fileOnlyName(const std::string& name) {
  if (name == kBackupNoticePath || name == "etc/kea/kea-dhcp4.conf") return true;
  for (std::string_view n : {"etc/zyt/config.json", "etc/zyt/admin.json", "etc/zyt/interfaces.conf"}) {
    if (name == n) return true;
  }
  for (std::string_view p : systemBackupPaths) {
    if (name == p && (p == "etc/nftables.conf" || p.starts_with("etc/systemd/"))) return true;
  }
  return std::find(std::begin(kServiceFiles), std::end(kServiceFiles), name) != std::end(kServiceFiles);
}

RestoreOutcome planRestore(std::string_view upload, RestorePlan& plan) {
  if (Error e = ScratchDir::create("zyt-restore-", plan.scratch)) {
    return refusal(FailureKind::Internal, "scratch directory: " + e.message());
  }
  if (Error e = plan.inUse.take(plan.scratch.path())) {
    return refusal(FailureKind::Internal, "scratch directory: " + e.message());
  }
  const std::string tarPath = plan.scratch.path() + "/upload.tar";
  std::string err;
  switch (gunzipTo(upload, tarPath, err)) {
    case Unpack::Ok:
      break;
    case Unpack::NotGzip:
      return refusal(FailureKind::Invalid, "not a valid tar.gz");
    case Unpack::TooLarge:
      return refusal(FailureKind::Invalid, "archive unpacks to more than 256 MiB");
    case Unpack::WriteFailed:
      return refusal(FailureKind::Internal, "unpacking the upload: " + err);
  }
  // Names one a line, escapes as "\n"; the long listing in the same order
  // for the member types and sizes.
  const RunResult listing = tools::tar({"--quoting-style=escape", "-tf", tarPath});
  if (listing.error) return refusal(FailureKind::Invalid, "not a valid tar.gz");
  plan.entries = static_cast<int64_t>(std::count(listing.out.begin(), listing.out.end(), '\n'));
  if (plan.entries == 0) return refusal(FailureKind::Invalid, "empty archive");
  if (plan.entries > kRestoreMemberLimit) {
    return refusal(FailureKind::Invalid, fmt::format("archive holds {} members, more than the {} a "
                                                     "backup of this appliance can hold",
                                                     plan.entries, kRestoreMemberLimit));
  }
  const RunResult verbose = tools::tar({"--quoting-style=escape", "--numeric-owner", "-tvf", tarPath});
  if (verbose.error) return refusal(FailureKind::Invalid, "not a valid tar.gz");
  std::vector<std::string> nameLines = text::split(listing.out, "\n");
  std::vector<std::string> typeLines = text::split(verbose.out, "\n");
  nameLines.pop_back();
  if (!typeLines.empty() && typeLines.back().empty()) typeLines.pop_back();
  if (nameLines.size() != typeLines.size()) {
    return refusal(FailureKind::Invalid, "not a valid tar.gz");
  }

  std::vector<Member> members;
  // A sparse member's stream holds only its map: its listed size is what
  // it unpacks to.
  uint64_t unpackedSize = 0;
  for (size_t i = 0; i < nameLines.size(); ++i) {
    const std::string listed = nameLines[i];
    const char type = typeLines[i].empty() ? '?' : typeLines[i][0];
    if (type != '-' && type != 'd') {
      return refusal(FailureKind::Invalid, "archive member " + text::quote(listed) +
                              ": only regular files and directories are restored");
    }
    const std::vector<std::string> cols = text::fields(typeLines[i]);
    uint64_t size = 0;
    if (cols.size() < 3 || text::parseUint(cols[2], 10, 64, size)) {
      return refusal(FailureKind::Invalid, "not a valid tar.gz");
    }
    unpackedSize += size;
    if (unpackedSize > kRestoreUnpackedLimit) {
      return refusal(FailureKind::Invalid, "archive unpacks to more than 256 MiB");
    }
    std::string name = listed;
    if (type == 'd' && name.ends_with("/")) name.pop_back();
    name = withoutDotPrefix(name);
    if (type == 'd' && (name.empty() || aboveBackedUpPath(name))) continue;
    if (!memberNameAllowed(name)) {
      return refusal(FailureKind::Invalid,
                     "archive member " + text::quote(listed) + ": outside the backed-up paths");
    }
    if (!nameFits(name, plan.scratch.path())) {
      return refusal(FailureKind::Invalid, "archive member " + text::quote(listed) +
                                               ": name longer than a file of the appliance can have");
    }
    if (under(name, "etc/zyt") && !zytNameOwned(name, type == 'd') && !(type == 'd' && fileOnlyName(name))) {
      return refusal(FailureKind::Invalid, "archive member " + text::quote(listed) +
                                               ": no file of the appliance has this name");
    }
    if (under(name, kReleaseKeysDir)) continue;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (fileOnlyName(name.substr(0, slash))) {
        return refusal(FailureKind::Invalid, "archive member " + text::quote(name.substr(0, slash)) +
                                                 ": the appliance has a file there");
      }
    }
    members.push_back({name, type == 'd'});
  }

  plan.unpacked = plan.scratch.path() + "/root";
  if (Error e = mkdirAll(plan.unpacked, 0700)) {
    return refusal(FailureKind::Internal, "scratch directory: " + e.message());
  }
  const RunResult x =
      tools::tar({"-xf", tarPath, "-C", plan.unpacked, "--no-same-owner", "--no-overwrite-dir",
                  "--exclude=" + std::string(kReleaseKeysDir), "--exclude=./" + std::string(kReleaseKeysDir)},
                 {.combinedOutput = true});
  if (x.error) {
    // A fault of the archive names its member; one of the machine does not.
    if (const std::string m = faultyMember(x.out, members); !m.empty()) {
      return refusal(FailureKind::Invalid, "archive member " + text::quote(m) + ": " +
                                               unpackFault(x.out, m));
    }
    return refusal(FailureKind::Internal, "unpacking the archive: " + x.error.message(), x.out);
  }
  ::unlink(tarPath.c_str());

  // What the listing promised is what stands there, and nothing else does.
  std::error_code ec;
  const auto irregular = firstIrregularEntry(plan.unpacked, ec);
  if (ec) return refusal(FailureKind::Internal, ec.message());
  if (irregular) {
    return refusal(FailureKind::Invalid,
                   "archive member " +
                       text::quote(std::filesystem::relative(*irregular, plan.unpacked).string()) +
                       ": only regular files and directories are restored");
  }

  const std::string live = sysPath("/");
  const std::string liveBase = live.ends_with("/") ? live : live + "/";
  std::set<std::string> seen;
  for (const Member& m : members) {
    if (!seen.insert(m.name).second) continue;
    struct stat st {};
    if (::lstat((plan.unpacked + "/" + m.name).c_str(), &st) != 0 || S_ISDIR(st.st_mode) != m.dir) {
      return refusal(FailureKind::Invalid,
                     "archive member " + text::quote(m.name) + ": not as listed");
    }
    struct stat target {};
    const bool exists = ::stat((liveBase + m.name).c_str(), &target) == 0;
    // The service writes a file there, whether or not one stands there now.
    const bool liveDir = exists ? S_ISDIR(target.st_mode) : !fileOnlyName(m.name) && m.dir;
    if ((exists || m.dir) && liveDir != m.dir) {
      return refusal(FailureKind::Invalid,
                     "archive member " + text::quote(m.name) + ": the appliance has " +
                         (m.dir ? "a file" : "a directory") + " there");
    }
    if (static_cast<uint64_t>(st.st_size) > kRestoreUnpackedLimit) {
      return refusal(FailureKind::Invalid, "archive unpacks to more than 256 MiB");
    }
    if (under(m.name, "etc/unbound")) plan.resolverTouched = true;
    (m.dir ? plan.dirs : plan.files).push_back(m);
  }

  // The service's own files that the archive lacks where it holds their
  // directory: gone after the restore.
  const auto archiveHas = [&seen](std::string_view n) { return seen.count(std::string(n)) != 0; };
  for (std::string_view f : kServiceFiles) {
    const std::string_view top = f.starts_with("etc/zyt/") ? "etc/zyt" : "etc/unbound";
    if (archiveHas(top) && !archiveHas(f) && fileExists(liveBase + std::string(f))) {
      plan.stale.emplace_back(f);
    }
  }
  return {};
}

// Every file that later reaches nft, a daemon, an argv or a path passes the
// check its own page makes; the resolver's tree is judged whole as the
// restore would leave it.
RestoreOutcome checkRestore(const RestorePlan& plan) {
  for (const Member& m : plan.files) {
    std::string text;
    const std::string from = plan.unpacked + "/" + m.name;
    if (Error e = readFile(from, text)) return refusal(FailureKind::Internal, e.message());
    if (const Refusal r = checkMemberContent(m.name, text, from)) {
      return refusal(FailureKind::Invalid, r.key.empty()
                                               ? m.name + ": " + r.message
                                               : m.name + ": " + r.key + ": " + r.message);
    }
  }
  if (!plan.resolverTouched) return {};
  const std::string live = sysPath("/");
  const std::string liveBase = live.ends_with("/") ? live : live + "/";
  // The live tree, the archive's files over it, the stale files gone.
  const std::string stage = plan.scratch.path() + "/stage";
  std::error_code cec;
  std::filesystem::create_directories(stage + "/etc", cec);
  if (fileExists(liveBase + "etc/unbound")) {
    std::filesystem::copy(liveBase + "etc/unbound", stage + "/etc/unbound",
                          std::filesystem::copy_options::recursive, cec);
  }
  if (!cec) {
    std::filesystem::copy(plan.unpacked + "/etc/unbound", stage + "/etc/unbound",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          cec);
  }
  if (cec) {
    return refusal(FailureKind::Internal, "staging the resolver's configuration: " + cec.message());
  }
  for (const std::string& f : plan.stale) {
    if (f.starts_with("etc/unbound/")) ::unlink((stage + "/" + f).c_str());
  }
  // A live file the archive replaces may be mid-write: its scratch is no
  // file of the resolver's.
  removeStaleSiblings(stage + "/etc/unbound", true);
  if (const Refusal r = checkResolverTree(stage)) {
    return refusal(FailureKind::Invalid, r.key.empty() ? r.message : r.key + ": " + r.message);
  }
  return {};
}

// The archive's files over the live ones as one file set: all of them or,
// when a step fails, none.
RestoreOutcome commitRestore(const RestorePlan& plan) {
  const std::string live = sysPath("/");
  const std::string liveBase = live.ends_with("/") ? live : live + "/";
  const std::string journal = restoreJournalPath();
  if (Error e = mkdirAll(journal.substr(0, journal.rfind('/')), 0755)) {
    return refusal(FailureKind::Internal, e.message());
  }
  FileSet set({.journal = journal});
  for (const Member& d : plan.dirs) set.directory(liveBase + d.name, restoredMode(liveBase, plan.unpacked, d));
  for (const Member& f : plan.files) {
    set.copy(liveBase + f.name, plan.unpacked + "/" + f.name, restoredMode(liveBase, plan.unpacked, f));
  }
  for (const std::string& f : plan.stale) set.remove(liveBase + f);
  // The Kea file and the configuration file have one writer at a time.
  std::scoped_lock lk(keaConfigMutex(), config::writeMutex());
  if (Error e = set.commit()) return refusal(FailureKind::Internal, "restore not committed: " + e.message());
  // The group a writer gives its file, as that writer sets it after writing.
  for (const Member& f : plan.files) {
    WrittenFile w;
    if (findWrittenFile("/" + f.name, w) && !w.group.empty()) {
      (void)tools::chown({"root:" + w.group, liveBase + f.name});
    }
  }
  return {};
}

}  // namespace

std::string restoreJournalPath() { return sysPath("/var/lib/zyt/restore.journal"); }

std::vector<std::string_view> restoreServiceFiles() {
  return std::vector<std::string_view>(std::begin(kServiceFiles), std::end(kServiceFiles));
}

RestoreOutcome restoreBackup(std::string_view upload) {
  static std::mutex one;
  std::lock_guard lk(one);
  removeStaleScratch();
  RestorePlan plan;
  RestoreOutcome o = planRestore(upload, plan);
  if (!o.failure) o = checkRestore(plan);
  if (!o.failure) o = commitRestore(plan);
  if (o.failure) return o;
  o.entries = plan.entries;
  for (const auto& [name, step] : restoreFollowUps()) {
    if (Error e = step()) {
      logf("restore: {}: {}", name, e.message());
      o.warnings.push_back(name + ": " + e.message());
    }
  }
  return o;
}

bool multipartFile(std::string_view body, std::string_view contentType, std::string_view field,
                   bool& found, std::string& filename, std::string& content) {
  found = false;
  const auto parts = parseFormParts(body, contentType);
  if (!parts) return false;
  for (const FormPart& p : *parts) {
    if (p.name != field || !p.hasFilename) continue;
    found = true;
    filename = p.filename;
    content = p.content;
    break;
  }
  return true;
}

}  // namespace zyt::appliance
