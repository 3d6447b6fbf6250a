#include "appliance/status/flows.h"

#include <algorithm>

#include "appliance/status/host.h"
#include "appliance/status/security_counters.h"
#include "platform/tools.h"
#include "platform/guarded.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

bool isToolProto(std::string_view p) {
  return p == "tcp" || p == "udp" || p == "icmp" || p == "icmpv6" || p == "udplite" || p == "sctp";
}

int64_t num(std::string_view v) {
  int64_t n = 0;
  return text::parseInt(v, 10, 64, n) ? 0 : n;
}

bool isStateWord(std::string_view f) {
  if (f.size() <= 3 || f[0] < 'A' || f[0] > 'Z') return false;
  for (char c : f) {
    if (c == '=' || (c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

// Splits at runs of blanks without allocating.
template <class F>
void eachField(std::string_view line, F&& fn) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) fn(line.substr(i, j - i));
    i = j;
  }
}

struct DNSCache {
  std::optional<std::map<std::string, std::string>> names;
  std::chrono::steady_clock::time_point at;
};
Guarded<DNSCache> dnsCache;
constexpr auto dnsCacheTTL = std::chrono::seconds(10);

std::chrono::steady_clock::time_point dnsCacheNow() {
  const Host h = host();
  return h.steadyNow ? h.steadyNow() : std::chrono::steady_clock::now();
}

}  // namespace

std::string appLabel(std::string_view proto, int64_t dport) {
  if (proto == "icmp" || proto == "icmpv6") return "ICMP";
  switch (dport) {
    case 21: return "FTP";
    case 22: return "SSH";
    case 25: case 465: case 587: return "SMTP/Mail";
    case 53: return "DNS";
    case 67: case 68: return "DHCP";
    case 80: case 8080: return "HTTP";
    case 110: case 143: case 993: case 995: return "Mail (IMAP/POP)";
    case 123: return "NTP";
    case 443: case 8443: return "HTTPS/TLS";
    case 1194: return "OpenVPN";
    case 3389: return "RDP";
    case 3478: case 19302: return "STUN/WebRTC";
    case 5353: return "mDNS";
    case 51820: return "WireGuard";
    default: return proto == "udp" ? "UDP/other" : "TCP/other";
  }
}

std::vector<Flow> parseConntrack(std::string_view raw) {
  std::vector<Flow> out;
  std::vector<std::string_view> f;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t nl = raw.find('\n', pos);
    if (nl == std::string_view::npos) nl = raw.size();
    const std::string_view line = raw.substr(pos, nl - pos);
    pos = nl + 1;
    f.clear();
    eachField(line, [&f](std::string_view w) { f.push_back(w); });
    if (f.size() < 4) continue;
    Flow fl;
    if (isToolProto(f[0])) {
      fl.proto = f[0];
    } else if (f.size() >= 5 && (f[2] == "tcp" || f[2] == "udp" || f[2] == "icmp")) {
      fl.proto = f[2];
    } else {
      continue;
    }
    for (std::string_view w : f) {
      if (w[0] != '[' && isStateWord(w)) {
        fl.state = w;
        break;
      }
    }
    int srcs = 0;
    for (std::string_view w : f) {
      const size_t eq = w.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view k = w.substr(0, eq), v = w.substr(eq + 1);
      if (k == "src") ++srcs;
      if (srcs < 2) {
        if (k == "src" && fl.src_ip.empty()) fl.src_ip = v;
        else if (k == "dst" && fl.dst_ip.empty()) fl.dst_ip = v;
        else if (k == "sport" && fl.src_port == 0) fl.src_port = num(v);
        else if (k == "dport" && fl.dst_port == 0) fl.dst_port = num(v);
        else if (k == "bytes") fl.tx_bytes = num(v);
        else if (k == "packets") fl.tx_packets = num(v);
      } else {
        if (k == "bytes") fl.rx_bytes = num(v);
        else if (k == "packets") fl.rx_packets = num(v);
      }
    }
    if (fl.src_ip.empty() || fl.dst_ip.empty()) continue;
    // Counters near the top of 64 bits must not wrap into a negative total.
    fl.bytes = satAdd(fl.tx_bytes, fl.rx_bytes);
    fl.app = appLabel(fl.proto, fl.dst_port);
    out.push_back(std::move(fl));
  }
  return out;
}

Error procConntrack(std::string& out) {
  const RunResult r = tools::run("cat", {sysPath("/proc/net/nf_conntrack")},
                                 {.combinedOutput = true, .timeout = kReaderDeadline});
  out = r.out;
  return r.error;
}

Error readConntrackFlows(std::vector<Flow>& out) {
  const RunResult r = tools::run("conntrack", {"-L"},
                                 {.combinedOutput = true, .timeout = kReaderDeadline});
  if (!r.error) {
    out = parseConntrack(r.out);
    return {};
  }
  std::string raw;
  if (procConntrack(raw)) return r.error;
  out = parseConntrack(raw);
  return {};
}

void resetDNSCacheForTest() {
  dnsCache.with([](DNSCache& c) { c = {}; });
}

void refreshDNSCache() {
  // The resolver on PATH alone: a copy found elsewhere would answer for
  // whatever resolver its default control socket reaches, not this one.
  const RunResult r = tools::run("unbound-control", {"dump_cache"},
                                 {.combinedOutput = true, .timeout = kReaderDeadline});
  const std::string& out = r.out;
  if (r.error || out.empty()) {
    const auto now = dnsCacheNow();
    dnsCache.with([&](DNSCache& c) {
      if (!c.names) c.names.emplace();
      c.at = now;
    });
    return;
  }
  std::map<std::string, std::string> m;
  for (const std::string& line : text::split(out, "\n")) {
    const std::vector<std::string> f = text::fields(line);
    if (f.size() < 5 || f[2] != "IN" || (f[3] != "A" && f[3] != "AAAA")) continue;
    std::string name = f[0];
    if (name.ends_with(".")) name.pop_back();
    if (!name.empty() && !f[4].empty()) m[f[4]] = name;
  }
  const auto now = dnsCacheNow();
  dnsCache.with([&](DNSCache& c) {
    c.names = std::move(m);
    c.at = now;
  });
}

std::string dnsNameForIP(const std::string& ip) {
  const auto now = dnsCacheNow();
  const bool stale =
      dnsCache.with([&](const DNSCache& c) { return !c.names || now - c.at > dnsCacheTTL; });
  if (stale) refreshDNSCache();
  return dnsCache.with([&](const DNSCache& c) -> std::string {
    if (!c.names) return "";
    const auto it = c.names->find(ip);
    return it == c.names->end() ? "" : it->second;
  });
}

namespace {

bool readNdpiState(json::Value& doc) {
  std::string data;
  if (readFile(sysPath("/var/lib/zyt/ndpi-state.json"), data)) return false;
  return !json::parseFirst(data, doc) && doc.is_object();
}

}  // namespace

std::optional<std::map<std::string, std::string>> readNdpiIPMap() {
  json::Value doc;
  if (!readNdpiState(doc)) return std::nullopt;
  const auto it = doc.find("ip_app");
  if (it == doc.end() || it->is_null()) return std::map<std::string, std::string>{};
  if (!it->is_object()) return std::nullopt;
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return std::nullopt;
    m[k] = v.get<std::string>();
  }
  return m;
}

json::Slice<TopEntry> readNdpiTopApps() {
  json::Value doc;
  if (!readNdpiState(doc)) return {};
  const auto it = doc.find("apps");
  if (it == doc.end() || !it->is_array()) return {};
  json::Slice<TopEntry> out;
  for (const json::Value& a : *it) {
    if (!a.is_object()) continue;
    TopEntry e;
    const auto n = a.find("name");
    const auto b = a.find("bytes");
    if (n != a.end() && n->is_string()) e.key = n->get<std::string>();
    if (b != a.end() && b->is_number_integer()) e.bytes = b->get<int64_t>();
    if (e.key.empty() || e.key == "Unknown") continue;
    out.push_back(std::move(e));
    if (out.size() == 12) break;
  }
  return out;
}

void labelFlow(Flow& f, const std::optional<std::map<std::string, std::string>>& ipApp) {
  if (std::string name = dnsNameForIP(f.dst_ip); !name.empty()) {
    f.app = std::move(name);
    return;
  }
  if (ipApp) {
    const auto it = ipApp->find(f.dst_ip);
    if (it != ipApp->end() && !it->second.empty()) f.app = it->second;
  }
}

void agg(std::unordered_map<std::string, TopEntry>& m, const std::string& key, int64_t bytes) {
  auto [it, fresh] = m.try_emplace(key, TopEntry{key, bytes, 1});
  if (!fresh) {
    it->second.bytes = satAdd(it->second.bytes, bytes);
    it->second.flows += 1;
  }
}

std::vector<TopEntry> topN(const std::unordered_map<std::string, TopEntry>& m, size_t n) {
  std::vector<TopEntry> out;
  out.reserve(m.size());
  for (const auto& [k, e] : m) out.push_back(e);
  const size_t keep = std::min(n, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<ptrdiff_t>(keep), out.end(),
                    [](const TopEntry& a, const TopEntry& b) { return a.bytes > b.bytes; });
  out.resize(keep);
  return out;
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::Flow);
ZYT_JSON_INSTANTIATE(zyt::appliance::TopEntry);
