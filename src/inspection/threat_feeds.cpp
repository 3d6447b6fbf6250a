#include "inspection/threat_feeds.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "model/config_store.h"
#include "inspection/ascii_text.h"
#include "inspection/threat_outputs.h"
#include "platform/download.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/mapped_file.h"
#include "platform/root.h"
#include "platform/temp_file.h"
#include "platform/written_files.h"
#include "platform/tools.h"

namespace zyt::inspection {

std::mutex threatLock;

namespace {

constexpr size_t kFeedBodyLimit = 52428800;
constexpr size_t kLongLine = 8 << 20;
constexpr size_t kShortLine = 64 << 10;

ThreatFeed builtinFeed(std::string id, std::string name, std::string url, std::string format,
                       std::string type, int64_t refreshMins) {
  ThreatFeed f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.url = std::move(url);
  f.format = std::move(format);
  f.type = std::move(type);
  f.refresh_mins = refreshMins;
  f.enabled = true;
  f.builtin = true;
  return f;
}

std::string_view withoutFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string lowerNoDot(std::string_view s) { return lowerASCII(withoutFinalDot(s)); }

// Hands names on lower-cased, through one buffer for the whole body; a name
// without capitals goes on as it stands.
class NameOut {
 public:
  explicit NameOut(FeedEntries& out) : out_(out) {}
  void operator()(std::string_view name) {
    const auto capital = std::find_if(name.begin(), name.end(),
                                      [](char c) { return c >= 'A' && c <= 'Z'; });
    if (capital == name.end()) {
      out_.domain(name);
      return;
    }
    lower_.assign(name);
    for (char& c : lower_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out_.domain(lower_);
  }
  // Without its final dot, unless nothing remains.
  void trimmed(std::string_view name) {
    name = withoutFinalDot(name);
    if (!name.empty()) (*this)(name);
  }

 private:
  FeedEntries& out_;
  std::string lower_;
};

bool isLocalhost(std::string_view name) {
  constexpr std::string_view kLocal = "localhost";
  if (name.size() != kLocal.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocal[i]) return false;
  }
  return true;
}

std::string_view hostOfURL(std::string_view url) {
  if (const size_t p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (const size_t p = url.find('/'); p != std::string_view::npos) url = url.substr(0, p);
  if (const size_t p = url.find(':'); p != std::string_view::npos) url = url.substr(0, p);
  return url;
}

// The lines and bytes of a body bound its entries, so the receiver can make
// room for them up front.
void expectFrom(FeedEntries& out, unsigned kinds, std::string_view body) {
  out.expect(kinds, static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1,
             body.size());
}

// Calls fn for each line until a line longer than `maxLine` ends the walk.
template <class Fn>
void eachLine(std::string_view body, size_t maxLine, Fn fn) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (line.size() > maxLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    pos = end + 1;
  }
}

// Blank-separated fields, at most three looked at.
size_t splitFields(std::string_view s, std::string_view out[3]) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && !isBlank(static_cast<unsigned char>(s[j]))) ++j;
    if (n < 3) out[n] = s.substr(i, j - i);
    ++n;
    i = j;
  }
  return n;
}

void parseHostfile(std::string_view body, FeedEntries& out) {
  NameOut names(out);
  eachLine(body, kLongLine, [&](std::string_view raw) {
    const std::string_view line = trimBlank(raw);
    if (line.empty() || line.front() == '#') return;
    std::string_view f[3];
    const size_t n = splitFields(line, f);
    std::string_view name;
    if (n == 1) {
      name = f[0];
    } else if (n == 2) {
      name = f[1];
    } else {
      return;
    }
    name = withoutFinalDot(name);
    if (name.empty() || isLocalhost(name)) return;
    names(name);
  });
}

void parseUnboundDirect(std::string_view body, FeedEntries& out) {
  NameOut names(out);
  eachLine(body, kLongLine, [&](std::string_view raw) {
    const std::string_view line = trimBlank(raw);
    if (!line.starts_with("local-zone:")) return;
    const size_t a = line.find('"');
    if (a == std::string_view::npos) return;
    const size_t b = line.find('"', a + 1);
    if (b == std::string_view::npos) return;
    names.trimmed(line.substr(a + 1, b - a - 1));
  });
}

void parseSpamhausDrop(std::string_view body, FeedEntries& out) {
  eachLine(body, kShortLine, [&](std::string_view raw) {
    const std::string_view line = trimBlank(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    std::string_view f[3];
    if (splitFields(line, f) == 0) return;
    if (f[0].find('/') != std::string_view::npos) out.address(f[0]);
  });
}

void parsePlainURLs(std::string_view body, FeedEntries& out) {
  NameOut names(out);
  eachLine(body, kLongLine, [&](std::string_view raw) {
    const std::string_view line = trimBlank(raw);
    if (line.empty() || line.front() == '#') return;
    if (!line.starts_with("http://") && !line.starts_with("https://")) return;
    out.url(line);
    names.trimmed(hostOfURL(line));
  });
}

void parsePlainLines(std::string_view body, FeedEntries& out) {
  NameOut names(out);
  eachLine(body, kShortLine, [&](std::string_view raw) {
    const std::string_view line = trimBlank(raw);
    if (line.empty() || line.front() == '#') return;
    names.trimmed(line);
  });
}

bool validIPv4Text(std::string_view text) {
  uint32_t addr = 0;
  int prefix = 0;
  return parseIPv4Net(text, addr, prefix);
}

struct FeedStatus {
  json::Time fetched;
  int64_t bytes = 0;
  std::string error;
  bool ok = false;
  json::Time success;
  int64_t entries = 0;
};

json::Time now() { return json::Time{text::nowUnixNano(), std::nullopt}; }

void logThreat(const std::string& text) { logRaw("[threat-intel] " + text + "\n"); }

}  // namespace

std::vector<ThreatFeed> defaultThreatFeeds() {
  return {
      builtinFeed("urlhaus_domains", "URLhaus malware domains (abuse.ch)",
                  "https://urlhaus.abuse.ch/downloads/hostfile/", "hostfile", "domain", 60),
      builtinFeed("threatfox_iocs", "ThreatFox IOCs (abuse.ch)",
                  "https://threatfox.abuse.ch/downloads/hostfile/", "hostfile", "domain", 60),
      builtinFeed("oisd_big", "OISD Big (phishing + malware + ads)", "https://big.oisd.nl/unbound",
                  "unbound-direct", "domain", 360),
      builtinFeed("spamhaus_drop", "Spamhaus DROP (known-bad IP ranges)",
                  "https://www.spamhaus.org/drop/drop.txt", "spamhaus-drop", "ip", 720),
      builtinFeed("spamhaus_edrop", "Spamhaus EDROP (extended DROP)",
                  "https://www.spamhaus.org/drop/edrop.txt", "spamhaus-drop", "ip", 720),
      builtinFeed("urlhaus_urls", "URLhaus URLs (for Suricata SNI rules)",
                  "https://urlhaus.abuse.ch/downloads/text/", "plain-urls", "url", 30),
  };
}

std::vector<std::string> defaultThreatAllowlist() {
  return {
      "192.168.0.0/24", "192.168.1.0/24",
      // software vendors, cloud, content delivery, code hosting
      "microsoft.com", "windowsupdate.com", "apple.com", "google.com", "googleapis.com",
      "gstatic.com", "amazon.com", "amazonaws.com", "azure.com", "cloudflare.com", "akamai.net",
      "akamaiedge.net", "fastly.net", "github.com", "githubusercontent.com", "gitlab.com",
      "debian.org", "ubuntu.com",
      // national banks
      "federalreserve.gov", "ecb.europa.eu", "bankofengland.co.uk", "bundesbank.de",
      "banque-france.fr", "bancaditalia.it", "bde.es", "bankofcanada.ca", "rba.gov.au", "boj.or.jp",
      // government portals
      "usa.gov", "gov.uk", "europa.eu", "canada.ca",
      // payment services
      "paypal.com", "stripe.com", "visa.com", "mastercard.com", "americanexpress.com", "adyen.com",
  };
}

bool looksLikeIPorCIDR(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return true;
  size_t dots = 0;
  for (char c : text) dots += c == '.';
  return dots == 3;
}

std::string domainFromURL(std::string_view url) { return lowerNoDot(hostOfURL(url)); }

bool validThreatDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t labels = 0;
  size_t len = 0;
  for (char c : name) {
    if (c == '.') {
      if (len == 0) return false;
      ++labels;
      len = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++len > 63) return false;
  }
  if (len == 0) return false;
  return labels + 1 >= 2;
}

bool validThreatURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !url.empty();
}

bool validThreatListEntry(std::string_view entry) {
  const std::string_view e = trimBlank(entry);
  if (e.empty()) return true;  // skipped where the list is used
  if (validThreatDomain(e)) return true;
  for (char c : e) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

Error validateThreatIntel(const ThreatIntelConfig& cfg) {
  for (const auto& e : cfg.blocklist) {
    if (!validThreatListEntry(e)) return Error("invalid blocklist entry: " + e);
  }
  for (const auto& e : cfg.allowlist) {
    if (!validThreatListEntry(e)) return Error("invalid allowlist entry: " + e);
  }
  return {};
}

ThreatAllowlist splitAllowlist(const std::vector<std::string>& list) {
  ThreatAllowlist a;
  for (const auto& raw : list) {
    const std::string e = lowerASCII(trimBlank(raw));
    if (e.empty()) continue;
    if (looksLikeIPorCIDR(e)) {
      a.addresses.insert(e);
    } else {
      a.domains.insert(e);
    }
  }
  return a;
}

FeedFilter::FeedFilter(const ThreatAllowlist& allowed, ThreatSets& sets)
    : allowed_(allowed),
      sets_(sets),
      domains_(sets.domains),
      addresses_(sets.addresses),
      urls_(sets.urls) {}

void FeedFilter::expect(unsigned kinds, size_t lines, size_t bytes) {
  if (kinds & kDomains) sets_.domains.reserveMore(lines, bytes);
  if (kinds & kAddresses) sets_.addresses.reserveMore(lines, bytes);
  if (kinds & kURLs) sets_.urls.reserveMore(lines, bytes);
}

void FeedFilter::domain(std::string_view d) {
  ++entries_;
  if (!validThreatDomain(d)) {
    ++invalid_;
    return;
  }
  if (allowed_.domains.contains(d) || isAllowedSubdomain(d, allowed_.domains)) return;
  domains_.addCopy(d);
}

void FeedFilter::address(std::string_view a) {
  ++entries_;
  // IPv6 networks are not loaded, but are no fault of the feed.
  if (a.find(':') == std::string_view::npos && !validIPv4Text(a)) {
    ++invalid_;
    return;
  }
  if (allowed_.addresses.contains(a)) return;
  addresses_.add(a);
}

void FeedFilter::url(std::string_view u) {
  ++entries_;
  if (!validThreatURL(u)) {
    ++invalid_;
    return;
  }
  urls_.add(u);
}

void FeedFilter::finish() {
  domains_.flush();
  addresses_.flush();
  urls_.flush();
}

Error parseFeedBody(std::string_view format, std::string_view body, FeedEntries& out) {
  using K = FeedEntries::Kind;
  if (format == "hostfile") {
    expectFrom(out, K::kDomains, body);
    parseHostfile(body, out);
  } else if (format == "unbound-direct") {
    expectFrom(out, K::kDomains, body);
    parseUnboundDirect(body, out);
  } else if (format == "spamhaus-drop") {
    expectFrom(out, K::kAddresses, body);
    parseSpamhausDrop(body, out);
  } else if (format == "plain-urls") {
    expectFrom(out, K::kURLs | K::kDomains, body);
    parsePlainURLs(body, out);
  } else if (format == "plain-domains") {
    expectFrom(out, K::kDomains, body);
    parsePlainLines(body, out);
  } else {
    return Error(fmt::format("unsupported format {}", format));
  }
  out.finish();
  return {};
}

FetchedFeed fetchAndParseFeed(const ThreatFeed& feed, FeedEntries& out) {
  FetchedFeed f;
  TempFile scratch;
  // In the service's own scratch, which start-up empties: a refresh cut by
  // a stop leaves nothing for good.
  const std::string dir = serviceScratchDir();
  Error err = mkdirAll(dir, 0700);
  if (!err) err = TempFile::create(dir, "zyt-feed-*", scratch);
  if (err) {
    f.error = err;
    return f;
  }
  DownloadRequest req;
  req.bodyFd = scratch.fd();
  req.url = feed.url;
  req.maxBytes = kFeedBodyLimit;
  req.cutAtLimit = true;
  req.deadline = std::chrono::seconds(60);
  DownloadResult res;
  if (Error err = download(req, res)) {
    f.error = err;
    return f;
  }
  if (res.status != 200) {
    f.error = Error(fmt::format("http {}", res.status));
    return f;
  }
  MappedFile body;
  if (Error err = MappedFile::map(scratch.fd(), scratch.path(), body)) {
    f.error = err;
    return f;
  }
  f.bytes = static_cast<int64_t>(res.bodyBytes);
  f.error = parseFeedBody(feed.format, body.view(), out);
  return f;
}

Error refreshAllThreatFeeds() {
  std::lock_guard<std::mutex> lock(threatLock);
  ThreatIntelConfig ti;
  firewall::viewFirewallMembers({"threat_intel"},
                                [&](const firewall::FirewallConfigV2& cfg) { ti = cfg.threat_intel; });
  if (!ti.enabled) return {};
  (void)mkdirAll(sysPath(kThreatDir), 0755);

  const ThreatAllowlist allowed = splitAllowlist(ti.allowlist);
  ThreatSets sets;
  StringSet& domains = sets.domains;
  StringSet& addresses = sets.addresses;
  StringSet& urls = sets.urls;
  std::map<std::string, FeedStatus> status;  // by feed id

  for (const ThreatFeed& feed : ti.feeds) {
    if (!feed.enabled) continue;
    FeedFilter filter(allowed, sets);
    const FetchedFeed got = fetchAndParseFeed(feed, filter);
    FeedStatus st;
    st.fetched = now();
    st.bytes = got.bytes;
    if (got.error) {
      st.error = got.error.message();
      status[feed.id] = st;
      continue;
    }
    st.ok = true;
    st.success = now();
    st.entries = static_cast<int64_t>(filter.entries());
    status[feed.id] = st;
    if (const size_t invalid = filter.invalid(); invalid > 0) logThreat(fmt::format("{}: skipped {} invalid entries", feed.id, invalid));
  }

  size_t invalid = 0;
  for (const auto& raw : ti.blocklist) {
    const std::string_view e = trimBlank(raw);
    if (e.empty()) continue;
    if (looksLikeIPorCIDR(e)) {
      if (e.find(':') == std::string_view::npos && !validIPv4Text(e)) {
        ++invalid;
        continue;
      }
      addresses.insert(e);
    } else if (validThreatDomain(e)) {
      domains.insert(lowerASCII(e));
    } else {
      ++invalid;
    }
  }
  if (invalid > 0) logThreat(fmt::format("blocklist: skipped {} invalid entries", invalid));

  // Only the status fields are patched, by id, so settings saved while the
  // feeds downloaded survive.
  (void)firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& stored) {
    for (ThreatFeed& f : stored.threat_intel.feeds) {
      const auto it = status.find(f.id);
      if (it == status.end()) continue;
      const FeedStatus& st = it->second;
      f.last_fetched = st.fetched;
      f.bytes_fetched = st.bytes;
      f.last_error = st.error;
      if (st.ok) {
        f.last_success = st.success;
        f.entry_count = st.entries;
      }
    }
    return config::write();
  });

  Error result;
  bool unboundWritten = true;
  if (Error err = writeUnboundThreatFile(domains)) {
    logThreat("unbound write: " + err.message());
    result = err;
    unboundWritten = false;
  }
  if (Error err = writeNftThreatTable(addresses)) {
    logThreat("nft load: " + err.message());
    if (!result) result = err;
  }
  if (Error err = writeURLFile(urls)) logThreat("url write: " + err.message());
  // A refused include is not live, so there is nothing to reload.
  if (unboundWritten) {
    const RunResult r = tools::unboundControl({"reload"});
    if (r.error) logThreat("unbound reload failed: " + r.error.message());
  }
  ThreatStats stats;
  stats.total_domains = static_cast<int64_t>(domains.size());
  stats.total_ips = static_cast<int64_t>(addresses.size());
  stats.total_urls = static_cast<int64_t>(urls.size());
  stats.last_refresh = now();
  writeThreatStats(stats);
  return result;
}

Error seedDefaultThreatIntel() {
  const auto r = firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
    ThreatIntelConfig& ti = cfg.threat_intel;
    // Only a record never configured: an emptied list is stored [].
    if (!ti.feeds.isNil() || ti.enabled) return config::unchanged();
    ti.enabled = true;
    ti.feeds = json::Slice<ThreatFeed>(defaultThreatFeeds());
    ti.allowlist = json::Slice<std::string>(defaultThreatAllowlist());
    ti.blocklist = json::Slice<std::string>::emptyList();
    return config::write();
  });
  return r.error;
}

}  // namespace zyt::inspection
