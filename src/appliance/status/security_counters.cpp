#include "appliance/status/security_counters.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <set>

#include "model/lan_networks.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/host_tools.h"
#include "platform/root.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

// The appliance's own addresses, so that its traffic is not a client.
std::vector<std::string> ownAddresses() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    const int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t len = fam == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    if (getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string h = host;
      if (const size_t pct = h.find('%'); pct != std::string::npos) h.resize(pct);
      out.push_back(std::move(h));
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> lines(std::string_view text) { return text::split(text, "\n"); }

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// The first blank-separated word after the first `marker`; "" when none.
std::string wordAfter(std::string_view line, std::string_view marker) {
  const size_t at = line.find(marker);
  if (at == std::string_view::npos) return "";
  const std::vector<std::string> f = text::fields(line.substr(at + marker.size()));
  return f.empty() ? "" : f[0];
}

// fail2ban-client draws its status as a tree ("|- ", "`- " before each item):
// the item's text without the drawing.
std::string_view treeItem(std::string_view line) { return text::trimLeft(text::trimSpace(line), "|`- \t"); }

}  // namespace

int64_t countConntrackSources(std::string_view out, const std::vector<std::string>& nets,
                              const std::vector<std::string>& ownAddrs) {
  std::vector<net::IPNet> parsed;
  for (const std::string& n : nets) {
    net::CIDR c;
    if (!net::parseCIDR(n, c)) parsed.push_back(c.net);
  }
  const std::set<std::string> own(ownAddrs.begin(), ownAddrs.end());
  std::set<std::string> seen;
  for (const std::string& line : lines(out)) {
    const size_t at = line.find(" src=");
    if (at == std::string::npos) continue;
    const size_t start = at + 5;
    const size_t end = line.find(' ', start);
    if (end == std::string::npos) continue;
    const std::string addr = line.substr(start, end - start);
    const auto ip = net::parseIP(addr);
    if (!ip || own.contains(ip->str())) continue;
    for (const net::IPNet& n : parsed) {
      if (n.contains(*ip)) {
        seen.insert(ip->str());
        break;
      }
    }
  }
  return static_cast<int64_t>(seen.size());
}

int64_t countConntrack() {
  const RunResult r = tools::run("conntrack", {"-L", "-o", "extended"},
                                 {.timeout = kReaderDeadline});
  if (r.error) {
    std::string data;
    if (readFile(sysPath("/proc/sys/net/netfilter/nf_conntrack_count"), data)) return 0;
    int64_t n = 0;
    return text::atoi(text::trimSpace(data), n) ? 0 : n;
  }
  std::vector<std::string> nets;
  for (const net::IPNet& n : lanInterfacesAndNets().nets) nets.push_back(n.str());
  return countConntrackSources(r.out, nets, ownAddresses());
}

int64_t sumNftCounters(std::string_view nftJson) {
  json::Value doc;
  if (json::parseFirst(nftJson, doc) || !doc.is_object()) return 0;
  const auto it = doc.find("nftables");
  if (it == doc.end() || !it->is_array()) return 0;
  int64_t sum = 0;
  for (const json::Value& item : *it) {
    if (!item.is_object()) continue;
    const auto rule = item.find("rule");
    if (rule == item.end() || !rule->is_object()) continue;
    const auto expr = rule->find("expr");
    if (expr == rule->end() || !expr->is_array()) continue;
    for (const json::Value& e : *expr) {
      if (!e.is_object()) continue;
      const auto c = e.find("counter");
      if (c == e.end() || !c->is_object()) continue;
      const auto p = c->find("packets");
      if (p == c->end() || !p->is_number()) continue;
      if (p->is_number_unsigned()) {
        sum += static_cast<int64_t>(p->get<uint64_t>());
      } else if (p->is_number_integer()) {
        sum += p->get<int64_t>();
      } else {
        sum += static_cast<int64_t>(p->get<double>());
      }
    }
  }
  return sum;
}

int64_t countNftDrops() {
  const RunResult r = tools::run("nft", {"-j", "list", "table", "inet", "zyt"},
                                 {.timeout = kReaderDeadline});
  return r.error ? 0 : sumNftCounters(r.out);
}

int64_t countSshFailureLines(std::string_view out) {
  constexpr size_t kMaxLine = size_t{1} << 20;
  int64_t n = 0;
  for (const std::string& line : lines(out)) {
    if (line.size() > kMaxLine) break;
    if (contains(line, "Failed password") || contains(line, "Invalid user") ||
        contains(line, "authentication failure")) {
      ++n;
    }
  }
  return n;
}

int64_t countSshAuthFailures() {
  const RunResult r =
      tools::run("journalctl", {"-u", "ssh", "--since", "24 hours ago", "--no-pager", "-q"},
                 {.timeout = kReaderDeadline});
  return r.error ? 0 : countSshFailureLines(r.out);
}

std::vector<std::string> fail2banJails(std::string_view status) {
  std::vector<std::string> out;
  for (const std::string& line : lines(status)) {
    const std::string_view t = treeItem(line);
    if (!t.starts_with("Jail list:")) continue;
    for (const std::string& part : text::split(t.substr(10), ",")) {
      const std::string_view j = text::trimSpace(part);
      if (!j.empty()) out.emplace_back(j);
    }
  }
  return out;
}

int64_t fail2banBanned(std::string_view jailStatus) {
  int64_t sum = 0;
  for (const std::string& line : lines(jailStatus)) {
    const std::string_view t = treeItem(line);
    if (!t.starts_with("Currently banned:")) continue;
    const std::vector<std::string> f = text::fields(t);
    int64_t n = 0;
    if (!f.empty() && !text::atoi(f.back(), n)) sum += n;
  }
  return sum;
}

int64_t countFail2banBans() {
  const RunResult r = tools::run("fail2ban-client", {"status"}, {.timeout = kReaderDeadline});
  if (r.error) return 0;
  int64_t sum = 0;
  for (const std::string& jail : fail2banJails(r.out)) {
    const RunResult j = tools::run("fail2ban-client", {"status", jail},
                                   {.timeout = kReaderDeadline});
    if (!j.error) sum += fail2banBanned(j.out);
  }
  return sum;
}

std::string parseJournalTime(std::string_view line) {
  const auto t = parseJournalAbsTime(line);
  return t ? relativeTime(*t) : "";
}

std::vector<AlertRow> realAlerts() {
  constexpr size_t kMax = 4;
  std::vector<AlertRow> rows;
  auto add = [&rows](const char* prefix, const char* kind, std::string title, std::string source,
                     const std::string& line, const char* severity) {
    rows.push_back({fmt::format("{}-{}", prefix, rows.size() + 1), kind, std::move(title),
                    std::move(source), parseJournalTime(line), severity});
  };
  if (RunResult r = tools::run("journalctl", {"-u", "ssh", "-n", "20", "--no-pager", "-o",
                               "short-iso", "-q"}, {.timeout = kReaderDeadline});
      !r.error) {
    for (const std::string& line : lines(r.out)) {
      if (rows.size() >= kMax) break;
      if (!contains(line, "Failed password") && !contains(line, "Invalid user")) continue;
      const std::string from = wordAfter(line, "from ");
      add("ssh", "login", "SSH: Login Failure", from.empty() ? "sshd" : "Source: " + from, line,
          "medium");
    }
  }
  if (rows.size() < kMax) {
    if (RunResult r = tools::run("journalctl", {"-k", "-n", "50", "--no-pager", "-o", "short-iso",
                                 "-q"}, {.timeout = kReaderDeadline});
        !r.error) {
      for (const std::string& line : lines(r.out)) {
        if (rows.size() >= kMax) break;
        if (!contains(line, "zyt-fw input drop")) continue;
        const std::string src = wordAfter(line, "SRC=");
        add("nft", "firewall", "Firewall: Packet Dropped", src.empty() ? "kernel" : "Source: " + src,
            line, "medium");
      }
    }
  }
  if (rows.size() < kMax) {
    if (RunResult r = tools::run("journalctl", {"-u", "fail2ban", "-n", "20", "--no-pager", "-o",
                                 "short-iso", "-q"}, {.timeout = kReaderDeadline});
        !r.error) {
      for (const std::string& line : lines(r.out)) {
        if (rows.size() >= kMax) break;
        const bool unban = contains(line, "Unban ");
        if (!unban && !contains(line, "Ban ")) continue;
        const std::string who =
            contains(line, "Ban ") ? wordAfter(line, "Ban ") : wordAfter(line, "Unban ");
        add("f2b", "firewall", unban ? "Fail2ban: Unbanned" : "Fail2ban: Banned",
            who.empty() ? "" : "Source: " + who, line, "high");
      }
    }
  }
  if (rows.empty()) {
    rows.push_back({"no-alerts", "vpn", "No recent security events", "System has been quiet", "now",
                    "low"});
  }
  return rows;
}

Security buildSecurity(int64_t drops, int64_t sshFailures, int64_t bans) {
  Security s;
  s.categories = {{"Firewall Drops", 0, drops},
                  {"SSH Auth Failures", 0, sshFailures},
                  {"Fail2ban Bans", 0, bans},
                  {"IPS Alerts (n/a)", 0, 0}};
  for (const SecurityCategory& c : s.categories) s.total += c.hits;
  if (s.total > 0) {
    for (SecurityCategory& c : s.categories) {
      c.pct = static_cast<double>(c.hits) / static_cast<double>(s.total) * 100;
    }
  }
  return s;
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::AlertRow);
ZYT_JSON_INSTANTIATE(zyt::appliance::SecurityCategory);
ZYT_JSON_INSTANTIATE(zyt::appliance::Security);
