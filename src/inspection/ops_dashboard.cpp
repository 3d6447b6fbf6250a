#include "inspection/ops_dashboard.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <unordered_map>

#include "model/config_store.h"
#include "inspection/dos.h"
#include "inspection/ops_dashboard_eve.h"
#include "inspection/sni_ja3.h"
#include "inspection/suricata_events.h"
#include "inspection/threat_outputs.h"
#include "inspection/url_categories.h"
#include "platform/text.h"
#include "platform/host_tools.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

constexpr size_t kEveMaxLine = size_t{8} << 20;

// grep's count of the lines of `log` that match the extended expression.
std::string grepCountText(const char* expression, const char* log) {
  return std::string(text::trimSpace(tools::run("grep", {"-c", "-E", expression, sysPath(log)}).out));
}

int64_t grepCount(const char* expression, const char* log) {
  return parseIntSafe(grepCountText(expression, log));
}

int64_t numberOr0(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

const json::Value* member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A value the scanner has checked, as JSON text; null when absent.
json::Value valueOf(const std::string& text) {
  json::Value v;
  if (text.empty() || json::parseWhole(text, v)) return nullptr;
  return v;
}

// Calls `each` with every line of the file at `path` (the last one may lack
// its newline) and stops at a line longer than `maxLine`, holding at most
// one such line in memory. False when the file cannot be opened.
template <class F>
bool forEachLine(const std::string& path, size_t maxLine, F&& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(size_t{1} << 20);
  std::string carry;
  bool stop = false;
  while (!stop) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const char* p = buf.data();
    const char* end = p + got;
    while (p < end) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
      const size_t len = (nl ? nl : end) - p;
      if (carry.size() + len > maxLine) {
        stop = true;
        break;
      }
      if (!nl) {
        carry.append(p, len);
        break;
      }
      if (carry.empty()) {
        each(std::string_view(p, len));
      } else {
        carry.append(p, len);
        each(std::string_view(carry));
        carry.clear();
      }
      p = nl + 1;
    }
  }
  ::close(fd);
  if (!stop && !carry.empty()) each(std::string_view(carry));
  return true;
}

}  // namespace

int64_t parseIntSafe(std::string_view text) {
  int64_t v = 0;
  if (text::atoi(text, v)) return 0;
  return v;
}

std::string intToStr(int64_t v) { return std::to_string(v); }

std::pair<int64_t, int64_t> readSuricataCounters() {
  const RunResult r = tools::run("suricatasc", {"-c", "dump-counters", "/var/run/suricata/suricata-command.socket"});
  if (r.error) return {0, 0};
  json::Value doc;
  if (json::parseWhole(r.out, doc)) return {0, 0};
  const json::Value* msg = member(doc, "message");
  if (!msg || !msg->is_object()) return {0, 0};
  const json::Value* ips = member(*msg, "ips");
  if (!ips) return {0, 0};
  const json::Value* acc = member(*ips, "accepted");
  const json::Value* blk = member(*ips, "blocked");
  return {acc ? numberOr0(*acc) : 0, blk ? numberOr0(*blk) : 0};
}

int64_t countCIcapVirusEvents() {
  const std::string out = grepCountText("VIRUS|infected", "/var/log/c-icap/server.log");
  json::Value n;
  if (!json::parseWhole(out, n) && n.is_number()) {
    if (const int64_t v = numberOr0(n)) return v;
  }
  return parseIntSafe(out);
}

int64_t countSquidDenies() { return grepCount("TCP_DENIED", "/var/log/squid/access.log"); }

std::pair<int64_t, int64_t> countSquidBumpSplice() {
  const int64_t spliced = grepCount("TCP_TUNNEL", "/var/log/squid/access.log");
  const int64_t bumped = grepCount("TAG_NONE|bumped", "/var/log/squid/access.log");
  return {bumped, spliced};
}

EveAlertSummary readEveAlerts(size_t recentLimit, size_t topLimit) {
  EveAlertSummary out;
  // Only the last `recentLimit` are kept, in a ring of reused buffers.
  struct Row {
    std::string timestamp, action, signature, sid, srcIp, destIp;
  };
  std::vector<Row> ring(recentLimit);
  size_t matched = 0;
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> hosts;
  EveAlertScanner ev;
  const bool opened = forEachLine(sysPath(kEveJsonLog), kEveMaxLine, [&](std::string_view line) {
    if (!mayBeEveAlert(line) || !ev.scan(line)) return;
    if (ev.signature.find("SURICATA STREAM") != std::string_view::npos ||
        ev.signature.find("Applayer") != std::string_view::npos) {
      return;
    }
    if (recentLimit > 0) {
      Row& r = ring[matched % recentLimit];
      r.timestamp.assign(ev.timestamp);
      r.action.assign(ev.action);
      r.signature.assign(ev.signature);
      r.sid.assign(ev.signatureId);
      r.srcIp.assign(ev.srcIp);
      r.destIp.assign(ev.destIp);
    }
    ++matched;
    if (ev.host.empty()) return;
    if (const auto it = hosts.find(ev.host); it != hosts.end()) {
      ++it->second;
    } else {
      hosts.emplace(std::string(ev.host), 1);
    }
  });
  if (!opened) return out;

  out.recent = json::Value::array();
  const size_t keep = std::min(matched, recentLimit);
  for (size_t i = 0; i < keep; ++i) {
    const Row& r = ring[(matched - 1 - i) % recentLimit];
    json::Value row = json::Value::object();
    row["timestamp"] = valueOf(r.timestamp);
    row["action"] = valueOf(r.action);
    row["signature"] = r.signature;
    row["sid"] = valueOf(r.sid);
    row["src_ip"] = valueOf(r.srcIp);
    row["dest_ip"] = valueOf(r.destIp);
    out.recent.push_back(std::move(row));
  }

  std::vector<std::pair<std::string, int64_t>> ranked(hosts.begin(), hosts.end());
  const size_t n = std::min(ranked.size(), topLimit);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second; });
  out.top = json::Value::array();
  for (size_t i = 0; i < n; ++i) {
    json::Value row = json::Value::object();
    row["host"] = ranked[i].first;
    row["count"] = ranked[i].second;
    out.top.push_back(std::move(row));
  }
  return out;
}

json::Value readRecentAlerts(size_t limit) { return readEveAlerts(limit, 0).recent; }
json::Value readTopBlockedDomains(size_t limit) { return readEveAlerts(0, limit).top; }

OpsDashboard buildOpsDashboard(const firewall::FirewallConfigV2& cfg) {
  // The event log pass is the one long computation here; the other rows
  // mostly wait on programs, so it runs beside them.
  std::future<EveAlertSummary> alerts =
      std::async(std::launch::async, [] { return readEveAlerts(20, 10); });
  OpsDashboard d;
  d.generated_at = text::formatRFC3339Nano(text::nowUnixNano());

  LayerStat ips{.name = "IPS (Suricata + ET Open)", .enabled = cfg.ips.enabled};
  std::tie(ips.total, ips.blocked_today) = readSuricataCounters();
  const RestartInfo restarts = suricataRestartInfo();
  const std::string suricata = systemdActive("suricata");
  if (ipsCrashLooping(restarts.restarts, restarts.uptimeSeconds)) {
    ips.status = "crash-looping";
  } else if (cfg.ips.enabled && suricata == "active" && cfg.ips.mode != "ips") {
    ips.status = "active (IDS — alert only, not blocking)";
  } else {
    ips.status = suricata;
  }
  d.layers.push_back(std::move(ips));

  const int64_t viruses = countCIcapVirusEvents();
  d.layers.push_back({.name = "Antivirus (ClamAV via ICAP)",
                      .enabled = cfg.ssl_inspect.enabled,
                      .total = viruses,
                      .blocked_today = viruses,
                      .status = systemdActive("clamav-daemon")});

  const ThreatStats threat = readThreatStats();
  d.layers.push_back({.name = "Threat Intel (URLhaus + ThreatFox + OISD + Spamhaus)",
                      .enabled = cfg.threat_intel.enabled,
                      .total = threat.total_domains + threat.total_ips,
                      .blocked_today = threat.blocks_today,
                      .status = "active",
                      .note = "Blocking pre-resolution (DNS NXDOMAIN + nft drop)"});

  const SniJa3Stats sni = readSniJa3Stats();
  d.layers.push_back({.name = "SNI / JA3 blocking",
                      .enabled = cfg.sni_ja3.enabled,
                      .total = sni.sni_rules_active + sni.ja3_rules_active,
                      .blocked_today = sni.blocks_today,
                      .status = "active"});

  int64_t floods = 0;
  for (const auto& [name, count] : readDosCounters()) floods += count;
  d.layers.push_back({.name = "DoS / Flood protection",
                      .enabled = cfg.dos.enabled,
                      .total = static_cast<int64_t>(cfg.dos.attacks.size()),
                      .blocked_today = floods,
                      .status = "active"});

  int64_t enabledCats = 0, catDomains = 0;
  for (const URLCategory& c : loadCategoriesWithCounts()) {
    if (!c.enabled) continue;
    ++enabledCats;
    catDomains += c.domain_count;
  }
  d.layers.push_back({.name = "URL Categories",
                      .enabled = enabledCats > 0,
                      .total = catDomains,
                      .blocked_today = countSquidDenies(),
                      .status = "active",
                      .note = "DNS NXDOMAIN + Squid dstdomain ACL"});

  const auto [bumped, spliced] = countSquidBumpSplice();
  d.layers.push_back({.name = "SSL/TLS Inspection",
                      .enabled = cfg.ssl_inspect.enabled,
                      .total = bumped + spliced,
                      .blocked_today = 0,
                      .status = systemdActive("squid"),
                      .note = "bumped: " + intToStr(bumped) + " | spliced: " + intToStr(spliced)});

  EveAlertSummary eve = alerts.get();
  d.recent_alerts = std::move(eve.recent);
  d.top_blocked_domains = std::move(eve.top);
  return d;
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::LayerStat);
ZYT_JSON_INSTANTIATE(zyt::inspection::OpsDashboard);
