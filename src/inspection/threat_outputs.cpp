#include "inspection/threat_outputs.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "model/config_store.h"
#include "inspection/threat_feeds.h"
#include "platform/daemon_file.h"
#include "platform/files.h"
#include "model/restore_registry.h"
#include "platform/written_files.h"
#include "platform/layer_table.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

const WrittenFile& kThreatDomains = declareWrittenFile(kThreatDomainsFile, 0644);

using Net4 = IPv4Net;

// Decimal text of v < 1000.
char* putDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// The canonical text of a network into `buf`, which holds 19 bytes.
std::string_view net4Text(const Net4& n, char* buf) {
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = putDecimal(p, (n.addr >> shift) & 255);
    *p++ = shift > 0 ? '.' : '/';
  }
  p = putDecimal(p, static_cast<unsigned>(n.prefix));
  return std::string_view(buf, static_cast<size_t>(p - buf));
}

uint32_t net4End(const Net4& n) {
  return n.prefix == 0 ? ~uint32_t{0} : n.addr | ~(~uint32_t{0} << (32 - n.prefix));
}

}  // namespace

bool parseIPv4Net(std::string_view s, uint32_t& addr, int& prefix) {
  uint32_t a = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const size_t first = i;
    unsigned v = 0;
    while (i < s.size() && i - first < 4 && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    }
    const size_t n = i - first;
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[first] == '0')) return false;
    a = (a << 8) | v;
  }
  int p = 32;
  if (i < s.size()) {
    if (s[i] != '/' || i + 1 == s.size()) return false;
    p = 0;
    for (++i; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      p = p * 10 + (s[i] - '0');
      if (p > 32) return false;
    }
  }
  prefix = p;
  addr = p == 0 ? 0 : a & (~uint32_t{0} << (32 - p));
  return true;
}

std::vector<IPv4Net> mergeNets(const StringSet& entries) {
  std::vector<Net4> nets;
  nets.reserve(entries.size());
  preferHugePages(nets.data(), nets.capacity() * sizeof(Net4));
  for (const std::string_view e : entries) {
    Net4 n;
    if (parseIPv4Net(e, n.addr, n.prefix)) nets.push_back(n);
  }
  // Blocks either nest or are disjoint, so in address order (wider first on
  // a shared start) one sweep finds every block inside an earlier one.
  std::sort(nets.begin(), nets.end(), [](const Net4& x, const Net4& y) {
    return x.addr != y.addr ? x.addr < y.addr : x.prefix < y.prefix;
  });
  std::array<std::vector<const Net4*>, 33> byPrefix;
  bool haveEnd = false;
  uint32_t end = 0;
  for (const Net4& n : nets) {
    if (haveEnd && n.addr <= end) continue;
    byPrefix[n.prefix].push_back(&n);
    haveEnd = true;
    end = net4End(n);
  }
  std::vector<Net4> out;
  out.reserve(nets.size());
  for (const auto& bucket : byPrefix) {
    for (const Net4* n : bucket) out.push_back(*n);
  }
  return out;
}

std::vector<std::string> mergeCIDRs(const StringSet& entries) {
  std::vector<std::string> out;
  char buf[20];
  for (const Net4& n : mergeNets(entries)) out.emplace_back(net4Text(n, buf));
  return out;
}

template <class Out>
void unboundThreatText(const StringSet& domains, Out& out) {
  out.append("# Managed by zyt-api threat-intel \xe2\x80\x94 do not edit.\n# Generated: ");
  out.append(text::formatRFC3339(text::nowUnixNano()));
  out.append("\nserver:\n");
  constexpr std::string_view kHead = "    local-zone: \"";
  constexpr std::string_view kTail = "\" always_nxdomain\n";
  // One piece a line: a name is at most 253 bytes.
  char line[kHead.size() + 253 + kTail.size()];
  std::copy(kHead.begin(), kHead.end(), line);
  for (const std::string_view d : domains) {
    // The resolver refuses its whole configuration over one bad name.
    if (!validThreatDomain(d)) continue;
    char* p = std::copy(d.begin(), d.end(), line + kHead.size());
    p = std::copy(kTail.begin(), kTail.end(), p);
    out.append(std::string_view(line, static_cast<size_t>(p - line)));
  }
}
template void unboundThreatText(const StringSet&, std::string&);
template void unboundThreatText(const StringSet&, FileSink&);

namespace {
[[maybe_unused]] const bool kThreatFormRegistered = [] {
  appliance::registerResolverFileForm(kThreatDomainsFile, [] {
    std::string text;
    unboundThreatText(StringSet({"bad.example"}), text);
    return text;
  });
  // A restore brings back the blocks of names the feeds' check takes, under
  // the writer's head with the time it was made; or the image's empty file.
  appliance::registerRestoreOwner(
      {.path = std::string(kThreatDomainsFile).substr(1),
       .owner = "the threat-intelligence domain blocks",
       .take = [](std::string_view text, std::string& rendered) -> appliance::OwnerRefusal {
         if (text.empty()) {
           rendered.clear();
           return {};
         }
         std::vector<std::string> lines = text::split(text, "\n");
         if (lines.size() < 3 || lines[0] != "# Managed by zyt-api threat-intel \xe2\x80\x94 do not edit.") {
           return {1, "not the head the threat-intelligence writer writes"};
         }
         constexpr std::string_view stamp = "# Generated: ";
         if (!lines[1].starts_with(stamp) || !text::parseRFC3339(lines[1].substr(stamp.size()))) {
           return {2, "not the time stamp the threat-intelligence writer writes"};
         }
         rendered = lines[0] + "\n" + lines[1] + "\nserver:\n";
         constexpr std::string_view head = "    local-zone: \"", tail = "\" always_nxdomain";
         for (size_t i = 3; i < lines.size(); ++i) {
           const std::string& l = lines[i];
           if (i + 1 == lines.size() && l.empty()) break;
           const std::string name =
               l.starts_with(head) && l.ends_with(tail) ? l.substr(head.size(), l.size() - head.size() - tail.size())
                                                        : std::string();
           if (!validThreatDomain(name)) return {static_cast<int>(i) + 1, "not a block the threat-intelligence writer writes"};
           rendered += l + "\n";
         }
         return appliance::sameAsRendered(text, rendered, "the threat-intelligence writer");
       },
       .mode = kThreatDomains.mode});
  return true;
}();
}  // namespace

Error writeUnboundThreatFile(const StringSet& domains) {
  DaemonFile f;
  f.path = kThreatDomains.path;
  f.mode = kThreatDomains.mode;
  f.check = DaemonFile::Check::InPlace;
  f.checkArgv = tools::unboundCheckconfArgv();
  f.deadline = std::chrono::seconds(120);
  const DaemonFileResult r =
      installDaemonFile(f, [&](FileSink& out) { unboundThreatText(domains, out); });
  if (!r) return {};
  if (r.failed == DaemonFileStep::Check) {
    return errorf("unbound-checkconf: {}: {}", r.error.message(), r.output);
  }
  return r.error;
}

template <class Out>
void nftThreatText(const std::vector<IPv4Net>& networks, Out& out) {
  out.append(
      "table inet zyt_threat {\n"
      "  set badips_v4 {\n"
      "    type ipv4_addr;\n"
      "    flags interval;\n"
      "    elements = {\n");
  char line[32] = "      ";
  for (size_t i = 0; i < networks.size(); ++i) {
    char* p = line + 6;
    p += net4Text(networks[i], p).size();
    if (i + 1 < networks.size()) *p++ = ',';
    *p++ = '\n';
    out.append(std::string_view(line, static_cast<size_t>(p - line)));
  }
  out.append(
      "    }\n"
      "  }\n"
      "  chain prerouting_threat {\n"
      "    type filter hook prerouting priority -180; policy accept;\n"
      "    ip saddr @badips_v4 counter drop comment \"threat-intel src\"\n"
      "    ip daddr @badips_v4 counter drop comment \"threat-intel dst\"\n"
      "  }\n"
      "}\n");
}
template void nftThreatText(const std::vector<IPv4Net>&, std::string&);
template void nftThreatText(const std::vector<IPv4Net>&, FileSink&);

Error writeNftThreatTable(const StringSet& addresses) {
  constexpr LayerTable table{"inet", "zyt_threat", kThreatNftScratch, "nft load"};
  if (Error err = table.remove()) return err;
  if (addresses.empty()) return {};
  const std::vector<IPv4Net> nets = mergeNets(addresses);
  if (nets.empty()) return {};
  return table.load([&](FileSink& out) { nftThreatText(nets, out); });
}

Error writeURLFile(const StringSet& urls) {
  if (Error err = mkdirAll(sysPath(kThreatDir), 0755)) return err;
  return writeFile(
      sysPath(kThreatURLFile),
      [&](FileSink& out) {
        for (const std::string_view u : urls) {
          if (!validThreatURL(u)) continue;
          out.append(u);
          out.append("\n");
        }
      },
      0644);
}

void writeThreatStats(const ThreatStats& stats) {
  (void)writeFile(sysPath(kThreatStatsFile), json::marshalIndent(stats), 0644);
}

ThreatStats readThreatStats() {
  ThreatStats s;
  std::string text;
  if (readFile(sysPath(kThreatStatsFile), text)) return s;
  json::Value v;
  if (json::parseWhole(text, v) || !v.is_object()) return s;
  auto integer = [&v](const char* key, int64_t& out) {
    const auto it = v.find(key);
    if (it != v.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  integer("total_domains", s.total_domains);
  integer("total_ips", s.total_ips);
  integer("total_urls", s.total_urls);
  integer("blocks_today", s.blocks_today);
  if (const auto it = v.find("last_refresh"); it != v.end() && it->is_string()) {
    int offset = 0;
    if (auto t = text::parseRFC3339(it->get<std::string>(), offset)) {
      s.last_refresh = json::Time{*t, offset};
    }
  }
  if (const auto it = v.find("top_blocked"); it != v.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) s.top_blocked.push_back(e.get<std::string>());
    }
  }
  const RunResult r = tools::run("nft", {"-j", "list", "table", "inet", "zyt_threat"});
  if (r.error) return s;
  json::Value listing;
  if (json::parseWhole(r.out, listing) || !listing.is_object()) return s;
  const auto items = listing.find("nftables");
  if (items == listing.end() || !items->is_array()) return s;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto rule = item.find("rule");
    if (rule == item.end() || !rule->is_object()) continue;
    const auto expr = rule->find("expr");
    if (expr == rule->end() || !expr->is_array()) continue;
    for (const auto& e : *expr) {
      if (!e.is_object()) continue;
      const auto c = e.find("counter");
      if (c == e.end() || !c->is_object()) continue;
      const auto p = c->find("packets");
      if (p != c->end() && p->is_number_integer()) s.blocks_today += p->get<int64_t>();
    }
  }
  return s;
}

namespace {

bool anyFeedDue(const ThreatIntelConfig& ti, int64_t nowNano) {
  for (const ThreatFeed& f : ti.feeds) {
    if (!f.enabled) continue;
    if (!f.last_success.unixNano || f.refresh_mins <= 0) return true;
    const int64_t age = nowNano - *f.last_success.unixNano;
    if (age > f.refresh_mins * int64_t{60} * 1000000000) return true;
  }
  return false;
}

}  // namespace

void startThreatIntelTicker() {
  spawnTask("threat-intel ticker", [] {
    std::this_thread::sleep_for(loopWait("ZYT_TEST_THREAT_INTEL_FIRST_MS", std::chrono::seconds(15)));
    (void)runGuarded("threat-intel refresh", [] { (void)refreshAllThreatFeeds(); });
    for (;;) {
      std::this_thread::sleep_for(loopWait("ZYT_TEST_THREAT_INTEL_PERIOD_MS", std::chrono::minutes(5)));
      (void)runGuarded("threat-intel refresh", [] {
        bool due = false;
        firewall::viewFirewallMembers({"threat_intel"}, [&](const firewall::FirewallConfigV2& cfg) {
          due = cfg.threat_intel.enabled && anyFeedDue(cfg.threat_intel, text::nowUnixNano());
        });
        if (due) (void)refreshAllThreatFeeds();
      });
    }
  });
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::ThreatStats);
