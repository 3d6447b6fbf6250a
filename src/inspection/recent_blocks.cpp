#include "inspection/recent_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "platform/text.h"
#include "platform/host_tools.h"
#include "platform/root.h"
#include "platform/json_codec.h"

namespace zyt::inspection {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Lines of a text, without their line feeds.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

int64_t lineTime(std::string_view line) { return parseJournalAbsTime(line).value_or(kZeroTime); }

// The first white-space-separated word after the first `marker`; empty when
// the marker is missing or nothing follows it.
std::string wordAfter(std::string_view line, std::string_view marker) {
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return {};
  const auto words = text::fields(line.substr(at + marker.size()));
  return words.empty() ? std::string() : words.front();
}

std::string_view dropTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

StampedBlock entry(int64_t at, std::string source, std::string kind, std::string detail) {
  return {{relativeTime(at), std::move(source), std::move(kind), std::move(detail)}, at};
}

}  // namespace

std::pair<std::string, std::string> extractSrcDst(std::string_view line) {
  std::string src, dst;
  for (const auto& f : text::fields(line)) {
    if (f.starts_with("SRC=")) src = f.substr(4);
    if (f.starts_with("DST=")) dst = f.substr(4);
  }
  return {src, dst};
}

void sortStampedDesc(std::vector<StampedBlock>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StampedBlock& a, const StampedBlock& b) { return a.at > b.at; });
}

void resolverBlocks(std::string_view journal, std::vector<StampedBlock>& out) {
  struct DNSAgg {
    int64_t at = kZeroTime;
    std::string client, qname, qtype, zone;
    int64_t count = 0;
  };
  std::vector<DNSAgg> aggs;  // in order of first sight
  std::map<std::string, size_t> byKey;
  forEachLine(journal, [&](std::string_view line) {
    if (!contains(line, " static ")) return;
    const auto info = line.find("info: ");
    if (info == std::string_view::npos) return;
    const auto f = text::fields(text::trimSpace(line.substr(info + 6)));
    if (f.size() < 6 || f[1] != "static") return;
    const std::string client = f[2].substr(0, f[2].find('@'));
    const std::string qname(dropTrailingDot(f[3]));
    const int64_t at = lineTime(line);
    const std::string key = client + "|" + qname;
    const auto [it, fresh] = byKey.try_emplace(key, aggs.size());
    if (fresh) {
      aggs.push_back({at, client, qname, f[4], std::string(dropTrailingDot(f[0])), 1});
      return;
    }
    DNSAgg& a = aggs[it->second];
    ++a.count;
    a.at = std::max(a.at, at);
  });
  for (const auto& a : aggs) {
    const std::string detail =
        a.count == 1
            ? fmt::format("blocked {} ({}) \xe2\x80\x94 zone {}", a.qname, a.qtype, a.zone)
            : fmt::format("blocked {} ({}) \xc3\x97{} \xe2\x80\x94 zone {}", a.qname, a.qtype,
                          a.count, a.zone);
    out.push_back(entry(a.at, a.client, "dns", detail));
  }
}

void kernelBlocks(std::string_view journal, std::vector<StampedBlock>& out) {
  forEachLine(journal, [&](std::string_view line) {
    if (!contains(line, "zyt-fw") && !contains(line, "zyt-user")) return;
    auto [src, dst] = extractSrcDst(line);
    const char* kind =
        contains(line, "fwd drop") || contains(line, "forward") ? "firewall-forward" : "firewall";
    const char* verb = contains(line, "zyt-user reject:")  ? "rejected"
                       : contains(line, "zyt-user block:") ? "blocked"
                                                           : "dropped";
    out.push_back(
        entry(lineTime(line), std::move(src), kind, std::string(verb) + " \xe2\x86\x92 " + dst));
  });
}

void sshBlocks(std::string_view journal, std::vector<StampedBlock>& out) {
  forEachLine(journal, [&](std::string_view line) {
    if (!contains(line, "Failed password") && !contains(line, "Invalid user") &&
        !contains(line, "authentication failure")) {
      return;
    }
    std::string source = wordAfter(line, "from ");
    if (source.empty()) source = "sshd";
    const std::string user =
        contains(line, "for ") ? wordAfter(line, "for ") : wordAfter(line, "Invalid user ");
    std::string detail = "SSH auth failure";
    if (!user.empty()) detail += " \xe2\x80\x94 user " + user;
    out.push_back(entry(lineTime(line), std::move(source), "auth", std::move(detail)));
  });
}

void banBlocks(std::string_view journal, std::vector<StampedBlock>& out) {
  forEachLine(journal, [&](std::string_view line) {
    const bool ban = contains(line, " Ban ");
    const bool unban = contains(line, " Unban ");
    if (!ban && !unban) return;
    std::string source = wordAfter(line, ban ? " Ban " : " Unban ");
    if (source.empty()) source = "fail2ban";
    out.push_back(entry(lineTime(line), std::move(source), "ban",
                        unban ? "Fail2ban Unban" : "Fail2ban Ban"));
  });
}

void proxyBlocks(const std::string& accessLog, std::vector<StampedBlock>& out) {
  constexpr off_t kTail = 16384;
  constexpr size_t kMaxLine = size_t{1} << 20;
  const int fd = ::open(accessLog.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string tail;
  if (size >= 0) {
    const off_t start = size > kTail ? size - kTail : 0;
    tail.resize(static_cast<size_t>(size - start));
    size_t got = 0;
    while (got < tail.size()) {
      const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got,
                                start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    tail.resize(got);
  }
  ::close(fd);
  bool stop = false;
  forEachLine(tail, [&](std::string_view line) {
    if (stop || line.size() > kMaxLine) {
      stop = true;
      return;
    }
    if (!contains(line, "DENIED")) return;
    const auto f = text::fields(line);
    if (f.size() < 7) return;
    int64_t at = 0;
    if (text::atoi(f[0].substr(0, f[0].find('.')), at)) at = 0;
    out.push_back(entry(at, f[2], "proxy", "denied \xe2\x86\x92 " + f[6]));
  });
}

std::vector<RecentBlock> collectRecentBlocks(const std::string& since, size_t limit) {
  const auto tail = [&since](std::vector<std::string> head, const char* lines) {
    head.insert(head.end(), {"--since", since});
    if (lines != nullptr) head.insert(head.end(), {"-n", lines});
    head.insert(head.end(), {"--no-pager", "-o", "short-iso", "-q"});
    return head;
  };
  std::vector<StampedBlock> all;
  if (auto r = journalctlBounded("journalctl", tail({"-t", "unbound", "-g", " static "}, "5000"));
      !r.error) {
    resolverBlocks(r.out, all);
  }
  if (auto r = journalctlBounded("journalctl", tail({"-k", "-g", "zyt-fw|zyt-user"}, "2000"));
      !r.error) {
    kernelBlocks(r.out, all);
  }
  // What a failed or cut-short query printed still counts for these two.
  sshBlocks(journalctlBounded("journalctl", tail({"-u", "ssh"}, "2000")).out, all);
  banBlocks(journalctlBounded("journalctl", tail({"-u", "fail2ban"}, nullptr)).out, all);
  proxyBlocks(sysPath("/var/log/squid/access.log"), all);
  sortStampedDesc(all);
  if (all.size() > limit) all.resize(limit);
  std::vector<RecentBlock> out;
  out.reserve(all.size());
  for (auto& e : all) out.push_back(std::move(e.block));
  return out;
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::RecentBlock);
