// Conversion of a version-1 firewall section (flat chain rules) into the
// version-2 model, once at start-up, after a backup of the file.
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "model/config_migration.h"
#include "model/config_store.h"
#include "platform/config_file.h"
#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/ifname.h"
#include "platform/log.h"
#include "platform/ports.h"
#include "platform/root.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::firewall {

namespace {

constexpr const char* kBackupPath = "/etc/zyt/config.json.pre-v2-fw.bak";
// Written with the configuration file's own mode.
[[maybe_unused]] const WrittenFile& kBackupDecl = declareWrittenFile(kBackupPath, 0640);

struct FirewallV1 {
  std::map<std::string, std::string> default_policy;
  std::vector<FirewallRule> rules;
  static constexpr std::string_view jsonName = "firewallV1";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("default_policy", &FirewallV1::default_policy),
                      json::field("rules", &FirewallV1::rules)};
  }
};

struct ConfigV1 {
  FirewallV1 firewall;
  static constexpr std::string_view jsonName = "configV1";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("firewall", &ConfigV1::firewall)};
  }
};

void note(const FirewallRule& r, std::string_view what) {
  logf("firewall config migration: rule {}: {}", text::quote(r.id), what);
}

// Which family an endpoint's address belongs to: 4, 6, or 0 for none.
int endpointFamily(const Endpoint& e) {
  if (e.kind == "host") {
    auto ip = net::parseIP(e.value);
    return ip ? (ip->is4() ? 4 : 6) : 0;
  }
  if (e.kind == "network") {
    net::CIDR c;
    if (net::parseCIDR(e.value, c)) return 0;
    return c.net.ip.is4() ? 4 : 6;
  }
  return 0;
}

// A port match nft can load, keeping the ports the version-1 rule meant.
// False when the match covers no valid port at all.
bool fitPortRange(const FirewallRule& r, PortSpec& p, std::string_view side) {
  auto outside = [](int64_t v) { return v < 1 || v > 65535; };
  if (p.kind == "single") {
    if (!outside(p.port)) return true;
    note(r, fmt::format("{} port {} is outside 1-65535 and matches nothing", side, p.port));
    return false;
  }
  if (p.from > p.to) {
    note(r, fmt::format("{} port range {}-{} was reversed; now {}-{}", side, p.from, p.to, p.to,
                        p.from));
    std::swap(p.from, p.to);
  }
  if (p.to < 1 || p.from > 65535) {
    note(r, fmt::format("{} port range {}-{} is outside 1-65535 and matches nothing", side,
                        p.from, p.to));
    return false;
  }
  if (outside(p.from) || outside(p.to)) {
    const int64_t from = std::max<int64_t>(p.from, 1), to = std::min<int64_t>(p.to, 65535);
    note(r, fmt::format("{} port range {}-{} cut to the valid ports {}-{}", side, p.from, p.to,
                        from, to));
    p.from = from;
    p.to = to;
  }
  return true;
}

}  // namespace

Endpoint migrateAddr(const std::string& text) {
  Endpoint e;
  e.kind = "any";
  if (text.empty() || text == "any") return e;
  net::CIDR c;
  if (text.find('/') != std::string::npos && !net::parseCIDR(text, c)) {
    e.kind = "network";
    e.value = text;
  } else if (net::parseIP(text)) {
    e.kind = "host";
    e.value = text;
  }
  return e;
}

std::optional<PortSpec> migratePort(const std::string& text) {
  constexpr auto kAtoi = ports::Syntax::kGoAtoi;
  constexpr int64_t kAny = std::numeric_limits<int64_t>::min();
  constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
  if (text.empty()) return std::nullopt;
  if (const auto dash = text.find('-'); dash != std::string::npos) {
    // Any number is taken here; the range is checked and reported afterwards.
    const auto from = ports::parseNumber(text::trimSpace(text.substr(0, dash)), kAtoi, kAny, kAll);
    const auto to = ports::parseNumber(text::trimSpace(text.substr(dash + 1)), kAtoi, kAny, kAll);
    if (from && to) {
      PortSpec p;
      p.kind = "range";
      p.from = *from;
      p.to = *to;
      return p;
    }
  }
  const auto port = ports::parseNumber(text, kAtoi, kAny, kAll);
  if (!port) return std::nullopt;
  PortSpec p;
  p.kind = "single";
  p.port = *port;
  return p;
}

FirewallRuleV2 migrateOldRule(const FirewallRule& r) {
  FirewallRuleV2 n;
  n.quick = true;
  n.ip_version = "ipv4";
  n.id = r.id;
  n.enabled = r.enabled;
  n.position = r.position;
  n.log = r.log;
  n.description = r.comment;
  n.action = r.action == "drop" ? "block" : r.action == "reject" ? "reject" : "pass";
  n.direction = r.chain == "output" ? "out" : "in";

  // Protocol names were written in any case; only unknown ones widen.
  const std::string proto = text::toLower(r.protocol);
  if (validProtoV2.contains(proto)) {
    n.protocol = proto;
  } else {
    n.protocol = "any";
    if (!r.protocol.empty()) {
      note(r, fmt::format("protocol {} is not known; the rule now matches any protocol",
                          text::quote(r.protocol)));
    }
  }

  if (!r.in_iface.empty()) n.interfaces.push_back(r.in_iface);
  if (!r.out_iface.empty() && r.out_iface != r.in_iface) n.interfaces.push_back(r.out_iface);
  for (const auto& name : n.interfaces) {
    if (!validIfaceName(name)) {
      note(r, fmt::format("interface {} is not a valid interface name; the rule will not load",
                          text::quote(name)));
    }
  }

  n.source = migrateAddr(r.src_addr);
  n.destination = migrateAddr(r.dst_addr);
  for (const auto& [text, ep, side] : {std::tuple{&r.src_addr, &n.source, "source"},
                                       std::tuple{&r.dst_addr, &n.destination, "destination"}}) {
    if (!text->empty() && *text != "any" && ep->kind == "any") {
      note(r, fmt::format("{} address {} is not an address or network; the rule now matches any "
                          "{}",
                          side, text::quote(*text), side));
    }
  }
  const int sf = endpointFamily(n.source), df = endpointFamily(n.destination);
  if (sf == 6 || df == 6) {
    if (sf == 4 || df == 4) {
      note(r, "mixes an IPv4 and an IPv6 address and matches nothing; it is disabled");
      n.enabled = false;
    } else {
      n.ip_version = "ipv6";
    }
  }

  for (const auto& [text, port, side] :
       {std::tuple{&r.src_port, &n.source_port, "source"},
        std::tuple{&r.dst_port, &n.destination_port, "destination"}}) {
    *port = migratePort(*text);
    if (!text->empty() && !*port) {
      note(r, fmt::format("{} port {} is not a port or range; the rule now matches any {} port",
                          side, text::quote(*text), side));
    } else if (*port && !fitPortRange(r, **port, side)) {
      note(r, "it matches no packet and is disabled");
      n.enabled = false;
    }
  }
  return n;
}

Error migrateConfigInPlace() {
  std::lock_guard lk(config::writeMutex());
  const std::string path = sysPath(config::kConfigPath);
  std::string migrated;
  const Error err = config::readDocumentText([&](const std::string& original,
                                                 const Error& parseErr,
                                                 const json::Value& doc) -> Error {
    if (parseErr) return wrapError("read old config", parseErr);
    const json::Value* fw =
        doc.is_object() && doc.contains("firewall") ? &doc["firewall"] : nullptr;
    if (fw && fw->is_object() && fw->contains("version")) {
      const auto& v = (*fw)["version"];
      // Never convert a later section as version 1 because its version is odd.
      if (!v.is_number()) return Error("read old config: firewall version is not a number");
      if (v.get<double>() >= 2) return {};
    }

    ConfigV1 old;
    if (auto err = json::unmarshal(original, old)) return wrapError("read old config", err);

    struct stat st {};
    mode_t mode = 0640;
    if (::stat(path.c_str(), &st) == 0) mode &= st.st_mode & 0777;
    if (auto err = replaceFile(sysPath(kBackupPath), original, ReplaceOptions{.mode = mode})) {
      return wrapError("backup", err);
    }

    std::vector<FirewallRuleV2> rules;
    rules.reserve(old.firewall.rules.size());
    for (const auto& r : old.firewall.rules) rules.push_back(migrateOldRule(r));

    json::Value section = fw && fw->is_object() ? *fw : json::Value::object();
    section["version"] = 2;
    section.erase("rules");
    for (const char* key : {"aliases", "schedules", "gateways"}) {
      if (!section.contains(key)) section[key] = json::Value::array();
    }
    // The section stays generic (keys in byte order) apart from the converted
    // rules, which keep the model's key order.
    const auto writeSection = [&](json::Writer& w) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : section.items()) keys.push_back(k);
      keys.push_back("rules");
      std::sort(keys.begin(), keys.end());
      w.beginObject();
      for (const auto& k : keys) {
        w.key(k);
        if (k == "rules") {
          json::encodeTo(w, rules);
        } else {
          json::Value v = section[k];
          json::numbersToFloat(v);
          json::writeValue(w, v);
        }
      }
      w.endObject();
    };
    migrated = config::encodeDocument(doc, "firewall", writeSection);
    return {};
  });
  if (err || migrated.empty()) return err;
  return config::replaceDocument(migrated);
}

}  // namespace zyt::firewall

ZYT_JSON_INSTANTIATE(zyt::firewall::FirewallRule);
