#include "inspection/ops_dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <unordered_map>

#include "firewall/model/config_store.h"
#include "inspection/dos.h"
#include "inspection/sni_ja3.h"
#include "inspection/suricata_events.h"
#include "inspection/threat_outputs.h"
#include "inspection/url_categories.h"
#include "platform/gotext.h"
#include "platform/host_tools.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/shell.h"

namespace zyt::inspection {

namespace {

constexpr size_t kEveMaxLine = size_t{8} << 20;

std::string sh(const std::string& script) {
  RunOptions o;
  o.argv = {"sh", "-c", script};
  return runProcess(o).out;
}

int64_t grepCount(const std::string& args, const char* log) {
  return parseIntSafe(
      go::trimSpace(sh(fmt::format("grep {} {} 2>/dev/null", args, shellQuote(sysPath(log))))));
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

json::Value memberOrNull(const json::Value& obj, const char* key) {
  const json::Value* v = member(obj, key);
  return v ? *v : json::Value();
}

std::string textOf(const json::Value* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

int64_t parseIntSafe(std::string_view text) {
  int64_t v = 0;
  if (go::atoi(text, v)) return 0;
  return v;
}

std::string intToStr(int64_t v) { return std::to_string(v); }

std::pair<int64_t, int64_t> readSuricataCounters() {
  RunOptions o;
  o.argv = {"suricatasc", "-c", "dump-counters", "/var/run/suricata/suricata-command.socket"};
  const RunResult r = runProcess(o);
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
  const std::string out(
      go::trimSpace(sh(fmt::format("grep -c -E 'VIRUS|infected' {} 2>/dev/null",
                                   shellQuote(sysPath("/var/log/c-icap/server.log"))))));
  json::Value n;
  if (!json::parseWhole(out, n) && n.is_number()) {
    if (const int64_t v = numberOr0(n)) return v;
  }
  return parseIntSafe(out);
}

int64_t countSquidDenies() { return grepCount("-c TCP_DENIED", "/var/log/squid/access.log"); }

std::pair<int64_t, int64_t> countSquidBumpSplice() {
  const int64_t spliced = grepCount("-c TCP_TUNNEL", "/var/log/squid/access.log");
  const int64_t bumped = grepCount("-cE 'TAG_NONE|bumped'", "/var/log/squid/access.log");
  return {bumped, spliced};
}

EveAlertSummary readEveAlerts(size_t recentLimit, size_t topLimit) {
  EveAlertSummary out;
  std::ifstream in(sysPath(kEveJsonLog), std::ios::binary);
  if (!in) return out;
  std::deque<json::Value> recent;
  std::unordered_map<std::string, int64_t> hosts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kEveMaxLine) break;
    // Only alert lines are decoded.
    if (line.find("\"alert\"") == std::string::npos) continue;
    json::Value ev = json::Value::parse(line, nullptr, false);
    if (!ev.is_object() || textOf(member(ev, "event_type")) != "alert") continue;
    const json::Value alert = memberOrNull(ev, "alert");
    const std::string sig = textOf(member(alert, "signature"));
    if (sig.find("SURICATA STREAM") != std::string::npos ||
        sig.find("Applayer") != std::string::npos) {
      continue;
    }
    if (recentLimit > 0) {
      json::Value row = json::Value::object();
      row["timestamp"] = memberOrNull(ev, "timestamp");
      row["action"] = memberOrNull(alert, "action");
      row["signature"] = sig;
      row["sid"] = memberOrNull(alert, "signature_id");
      row["src_ip"] = memberOrNull(ev, "src_ip");
      row["dest_ip"] = memberOrNull(ev, "dest_ip");
      recent.push_back(std::move(row));
      if (recent.size() > 2 * recentLimit) recent.pop_front();
    }
    std::string host = textOf(member(memberOrNull(ev, "http"), "hostname"));
    if (host.empty()) host = textOf(member(ev, "dest_ip"));
    if (!host.empty()) ++hosts[host];
  }
  out.recent = json::Value::array();
  const size_t keep = std::min(recent.size(), recentLimit);
  for (size_t i = 0; i < keep; ++i) out.recent.push_back(std::move(recent[recent.size() - 1 - i]));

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

OpsDashboard buildOpsDashboard() {
  const firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  OpsDashboard d;
  d.generated_at = go::formatRFC3339Nano(go::nowUnixNano());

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

  EveAlertSummary alerts = readEveAlerts(20, 10);
  d.recent_alerts = std::move(alerts.recent);
  d.top_blocked_domains = std::move(alerts.top);
  return d;
}

}  // namespace zyt::inspection
