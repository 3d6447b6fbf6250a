#include "appliance/dhcp.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "model/lan_networks.h"
#include "platform/files.h"
#include "platform/outcome.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"
#include "platform/write_precondition.h"

namespace zyt::appliance {

namespace {

// Kea reads it as its own group.
const WrittenFile& kKeaFile = declareWrittenFile(kKeaConfigPath, 0640, {}, "_kea");

bool readKeaConfig(nlohmann::json& out, Error& err) {
  std::string text;
  if ((err = readFile(sysPath(kKeaConfigPath), text))) return false;
  err = parseKeaConfig(text, out);
  return !err;
}

const nlohmann::json* readFirstSubnet(nlohmann::json& cfg) {
  nlohmann::json* s = nullptr;
  if (firstKeaSubnet(cfg, s)) return nullptr;
  return s;
}

std::string textOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t partValue(std::string_view p) {
  int64_t v = 0;
  return text::atoi(p, v) ? 0 : v;
}

// Splits without copying: fills the first N fields and returns how many
// fields the text has, N + 1 standing for any more than N.
template <size_t N>
size_t fieldsOf(std::string_view s, char sep, std::array<std::string_view, N>& f) {
  for (size_t i = 0; i < N; ++i) {
    const size_t at = s.find(sep);
    f[i] = s.substr(0, at);
    if (at == std::string_view::npos) return i + 1;
    s.remove_prefix(at + 1);
  }
  return N + 1;
}

}  // namespace

std::vector<std::string> keaConfigInterfaces() {
  std::vector<std::string> out;
  nlohmann::json cfg;
  Error err;
  if (!readKeaConfig(cfg, err)) return out;
  const nlohmann::json* at = &cfg;
  for (const char* key : {"Dhcp4", "interfaces-config", "interfaces"}) {
    if (!at->is_object()) return out;
    const auto it = at->find(key);
    if (it == at->end()) return out;
    at = &*it;
  }
  if (!at->is_array()) return out;
  for (const auto& n : *at) {
    if (n.is_string()) out.push_back(n.get<std::string>());
  }
  return out;
}

Error parseKeaConfig(std::string_view text, nlohmann::json& out) {
  json::Value v;
  if (Error e = json::parseWhole(text, v)) return e;
  if (!v.is_object()) return Error("kea config is not a JSON object");
  out = json::sortedDocument(v);
  return {};
}

WaitedMutex& keaConfigMutex() {
  static WaitedMutex mu;
  return mu;
}

Error firstKeaSubnet(nlohmann::json& cfg, nlohmann::json*& subnet) {
  const Error none("no subnet in kea config");
  if (!cfg.is_object()) return none;
  auto d = cfg.find("Dhcp4");
  if (d == cfg.end() || !d->is_object()) return none;
  auto s = d->find("subnet4");
  if (s == d->end() || !s->is_array() || s->empty() || !(*s)[0].is_object()) return none;
  subnet = &(*s)[0];
  return {};
}

DHCPSubnet readDHCPSubnet() {
  DHCPSubnet out;
  nlohmann::json cfg;
  Error err;
  if (!readKeaConfig(cfg, err)) return out;
  const nlohmann::json* s = readFirstSubnet(cfg);
  if (s == nullptr) return out;
  out.subnet = textOf(*s, "subnet");
  const auto& d = cfg["Dhcp4"];
  if (auto it = d.find("valid-lifetime"); it != d.end() && it->is_number()) {
    out.lease_ttl = it->get<int64_t>();
  }
  if (auto p = s->find("pools"); p != s->end() && p->is_array() && !p->empty()) {
    const auto bounds = text::split(textOf((*p)[0], "pool"), "-");
    if (bounds.size() == 2) {
      out.pool_from = std::string(text::trimSpace(bounds[0]));
      out.pool_to = std::string(text::trimSpace(bounds[1]));
    }
  }
  if (auto o = s->find("option-data"); o != s->end() && o->is_array()) {
    for (const auto& opt : *o) {
      const std::string name = textOf(opt, "name");
      if (name == "routers") out.gateway = textOf(opt, "data");
      if (name == "domain-name-servers") out.dns = textOf(opt, "data");
    }
  }
  return out;
}

std::vector<DHCPReservation> readDHCPReservations() {
  std::vector<DHCPReservation> out;
  nlohmann::json cfg;
  Error err;
  if (!readKeaConfig(cfg, err)) return out;
  const nlohmann::json* s = readFirstSubnet(cfg);
  if (s == nullptr) return out;
  auto r = s->find("reservations");
  if (r == s->end() || !r->is_array()) return out;
  for (const auto& e : *r) {
    out.push_back({text::toLower(textOf(e, "hw-address")), textOf(e, "ip-address"),
                   textOf(e, "hostname")});
  }
  return out;
}

std::vector<DHCPLease> mergeDHCPLeases(const std::vector<DHCPReservation>& reservations,
                                       std::string_view leaseFile,
                                       const std::vector<std::string>& neighbourListings,
                                       int64_t nowUnix) {
  std::unordered_set<std::string> byMAC;
  for (const auto& r : reservations) byMAC.insert(text::toLower(r.mac));
  // Sorted at the end; a hash map keeps the merge linear.
  std::unordered_map<std::string, DHCPLease> entries;
  entries.reserve(4096);

  std::string ip;
  for (std::string_view rest = leaseFile; !rest.empty();) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty() || line.starts_with("address,")) continue;
    std::array<std::string_view, 10> f;
    if (fieldsOf(line, ',', f) < f.size()) continue;
    const int64_t expiry = partValue(f[4]);
    const int64_t remaining = expiry - nowUnix;
    ip.assign(f[0]);
    // The memfile appends a release or reclaim as a new row of the same
    // address: the last row decides whether the address is leased.
    if (f[9] != "0" || remaining <= 0) {
      entries.erase(ip);
      continue;
    }
    DHCPLease l;
    l.ip = ip;
    l.mac = text::toLower(f[1]);
    l.hostname = std::string(f[8]);
    l.expires = text::formatRFC3339(expiry * 1000000000LL, true);
    l.remaining_s = remaining;
    l.state = "active";
    l.reserved = byMAC.contains(l.mac);
    entries[l.ip] = std::move(l);
  }

  const LanIfacesAndNets lan = lanInterfacesAndNets();
  for (const std::string& listing : neighbourListings) {
    json::Value doc;
    if (json::parseWhole(listing, doc) || !doc.is_array()) continue;
    for (const auto& n : doc) {
      if (!n.is_object()) continue;
      const std::string dst = n.contains("dst") && n["dst"].is_string() ? n["dst"].get<std::string>() : "";
      const std::string ll =
          n.contains("lladdr") && n["lladdr"].is_string() ? n["lladdr"].get<std::string>() : "";
      if (dst.empty() || ll.empty()) continue;
      const auto ip = net::parseIP(dst);
      if (!ip || !ip->is4()) continue;
      if (std::none_of(lan.nets.begin(), lan.nets.end(),
                       [&](const net::IPNet& net) { return net.contains(*ip); })) {
        continue;
      }
      std::vector<std::string> states;
      if (n.contains("state") && n["state"].is_array()) {
        for (const auto& w : n["state"]) {
          if (w.is_string()) states.push_back(w.get<std::string>());
        }
      }
      const std::string arp = text::join(states, ",");
      auto it = entries.find(dst);
      if (it != entries.end()) {
        it->second.arp_status = arp;
        continue;
      }
      DHCPLease l;
      l.ip = dst;
      l.mac = text::toLower(ll);
      l.state = "arp-only";
      l.reserved = byMAC.contains(l.mac);
      l.arp_status = arp;
      entries[dst] = std::move(l);
    }
  }

  std::vector<DHCPLease> out;
  out.reserve(entries.size() + reservations.size());
  for (auto& [ip, l] : entries) out.push_back(std::move(l));
  std::unordered_set<std::string> seenMAC;
  for (const auto& l : out) seenMAC.insert(l.mac);
  for (const auto& r : reservations) {
    const std::string mac = text::toLower(r.mac);
    if (seenMAC.contains(mac)) continue;
    seenMAC.insert(mac);
    DHCPLease l;
    l.ip = r.ip;
    l.mac = mac;
    l.hostname = r.hostname;
    l.state = "reserved";
    l.reserved = true;
    out.push_back(std::move(l));
  }
  // ipLess with each address split once, not at every comparison.
  struct SortKey {
    bool dotted;
    std::array<int64_t, 4> parts;
    size_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(out.size());
  for (size_t n = 0; n < out.size(); ++n) {
    std::array<std::string_view, 4> p;
    SortKey k{fieldsOf(out[n].ip, '.', p) == p.size(), {}, n};
    if (k.dotted) {
      for (size_t i = 0; i < 4; ++i) k.parts[i] = partValue(p[i]);
    }
    keys.push_back(k);
  }
  std::stable_sort(keys.begin(), keys.end(), [&out](const SortKey& a, const SortKey& b) {
    if (a.dotted && b.dotted) return a.parts < b.parts;
    return out[a.index].ip < out[b.index].ip;
  });
  std::vector<DHCPLease> sorted;
  sorted.reserve(out.size());
  for (const SortKey& k : keys) sorted.push_back(std::move(out[k.index]));
  return sorted;
}

std::vector<DHCPLease> readDHCPLeases() {
  const std::vector<DHCPReservation> reservations = readDHCPReservations();
  const int64_t now = text::nowUnixNano() / 1000000000LL;
  std::string leases;
  (void)readFile(sysPath(kKeaLeaseFile), leases);
  std::vector<std::string> listings;
  for (const std::string& iface : lanInterfacesAndNets().ifaces) {
    RunResult r = tools::run("ip", {"-j", "neigh", "show", "dev", iface});
    if (!r.error) listings.push_back(std::move(r.out));
  }
  return mergeDHCPLeases(reservations, leases, listings, now);
}

Error mutateKeaConfig(const std::function<Error(nlohmann::json&)>& editor) {
  std::lock_guard lk(keaConfigMutex());
  nlohmann::json cfg;
  Error err;
  if (!readKeaConfig(cfg, err)) return err;
  if (Error e = editor(cfg)) return e;
  if (!writePreconditionHolds()) return Error(std::string(kStateChanged));
  // Sorted keys, two-space indent. Not installDaemonFile: Kea checks nothing
  // here; the sibling takes Kea's group before it goes live, and a failed
  // step leaves no sibling behind.
  return replaceKeaConfig(json::dumpSorted(cfg, 2) + "\n");
}

Error replaceKeaConfig(std::string_view text) {
  const std::string path = sysPath(kKeaConfigPath);
  const ReplaceOptions opts{.mode = kKeaFile.mode};
  if (Error e = writeSibling(path, text, opts)) return e;
  // Without Kea's group the server cannot read the file it is told to load.
  const std::string owner = "root:" + kKeaFile.group;
  if (const RunResult r = tools::run("chown", {owner, siblingPath(path, opts)}); r.error) {
    (void)removeFile(siblingPath(path, opts));
    return errorf("chown {} {}: {}: {}", owner, path, r.error.message(), runOutput(r));
  }
  return renameSibling(path, opts);
}

StoredState dhcpReservationsState() {
  return [](std::string& state) {
    nlohmann::json cfg;
    Error err;
    if (!readKeaConfig(cfg, err)) return err;
    nlohmann::json* subnet = nullptr;
    nlohmann::json list = nlohmann::json::array();
    if (!firstKeaSubnet(cfg, subnet)) list = subnet->value("reservations", list);
    state = list.dump();
    return Error();
  };
}

bool looksLikeIPv4(std::string_view s) {
  const auto parts = text::split(s, ".");
  if (parts.size() != 4) return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

std::string canonicalIPv4(std::string_view s) {
  std::vector<std::string> parts;
  for (const std::string& p : text::split(s, ".")) parts.push_back(std::to_string(partValue(p)));
  return text::join(parts, ".");
}

Error checkReservationHostname(std::string_view hostname) {
  for (unsigned char c : hostname)
    if (c < 0x20 || c == 0x7f) return Error("invalid hostname: " + text::quote(hostname));
  return {};
}

bool looksLikeMAC(std::string_view s) {
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2) {
      if (s[i] != ':') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool ipLess(std::string_view a, std::string_view b) {
  const auto pa = text::split(a, "."), pb = text::split(b, ".");
  if (pa.size() != 4 || pb.size() != 4) return a < b;
  for (size_t i = 0; i < 4; ++i) {
    const int64_t x = partValue(pa[i]), y = partValue(pb[i]);
    if (x != y) return x < y;
  }
  return false;
}

RunResult runDHCPApply() { return tools::run(kDHCPApplyScript, {}, tools::kCombined); }

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::DHCPSubnet);
ZYT_JSON_INSTANTIATE(zyt::appliance::DHCPReservation);
ZYT_JSON_INSTANTIATE(zyt::appliance::DHCPLease);
