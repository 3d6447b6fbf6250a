#include "inspection/api/recent_blocks_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "inspection/recent_blocks.h"
#include "platform/download.h"
#include "platform/written_files.h"
#include "platform/files.h"
#include "platform/guarded.h"
#include "platform/text.h"
#include "platform/root.h"

namespace zyt::inspection {

namespace {

// Fetched icons, the service's alone.
[[maybe_unused]] const bool kIconTree = (declareWrittenTree("/var/cache/zyt"), true);

}  // namespace

namespace {

constexpr int64_t kIconMaxAge = int64_t{14} * 24 * 3600;
constexpr size_t kIconMaxBytes = size_t{1} << 20;

struct BlocksReply {
  std::vector<RecentBlock> blocks;
  std::string hint;

  static constexpr std::string_view jsonName = "blocksReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("blocks", &BlocksReply::blocks),
                      json::field("hint", &BlocksReply::hint)};
  }
};

std::optional<time_t> parseHttpDate(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

struct RangeAsk {
  enum Kind { Whole, One, Unsatisfiable } kind = Whole;
  size_t first = 0, last = 0;
};

// One "bytes=" range; anything else (none, several, unreadable) is the whole
// file.
RangeAsk byteRange(const std::string& header, size_t size) {
  std::string_view h = header;
  if (!h.starts_with("bytes=")) return {};
  h.remove_prefix(6);
  const auto dash = h.find('-');
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return {};
  int64_t a = -1, b = -1;
  const std::string_view from = text::trimSpace(h.substr(0, dash));
  const std::string_view to = text::trimSpace(h.substr(dash + 1));
  if (!from.empty() && (text::atoi(from, a) || a < 0)) return {};
  if (!to.empty() && (text::atoi(to, b) || b < 0)) return {};
  const auto n = static_cast<int64_t>(size);
  if (from.empty()) {  // the last b bytes
    if (to.empty() || b == 0) return {RangeAsk::Unsatisfiable};
    return {RangeAsk::One, static_cast<size_t>(std::max<int64_t>(0, n - b)), size - 1};
  }
  if (a >= n) return {RangeAsk::Unsatisfiable};
  if (!to.empty() && b < a) return {};
  const int64_t last = to.empty() || b >= n ? n - 1 : b;
  return {RangeAsk::One, static_cast<size_t>(a), static_cast<size_t>(last)};
}

// A static-file reply: its modification time as Last-Modified, 304 for a
// copy the client already holds, and one byte range.
api::Result serveIcon(const api::Request& req, const std::string& path, bool fresh) {
  std::string data;
  struct stat st {};
  if (auto err = readFile(path, data); err || ::stat(path.c_str(), &st) != 0) {
    return api::internal(err ? err.message() : errnoText(errno));
  }
  const bool read = req.method() == "GET" || req.method() == "HEAD";
  const auto since = parseHttpDate(req.header("If-Modified-Since"));
  const auto range = read ? byteRange(req.header("Range"), data.size()) : RangeAsk{};
  api::Reply reply = api::Reply::empty(304);
  if (read && since && st.st_mtim.tv_sec <= *since) {
  } else if (range.kind == RangeAsk::Unsatisfiable) {
    reply = api::Reply::bytes(416, "", "text/plain; charset=utf-8");
    reply.header("Content-Range", "bytes */" + std::to_string(data.size()));
  } else if (range.kind == RangeAsk::One) {
    const std::string whole = std::to_string(data.size());
    reply = api::Reply::bytes(206, data.substr(range.first, range.last - range.first + 1), "image/x-icon");
    reply.header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                      std::to_string(range.last) + "/" + whole);
  } else {
    reply = api::Reply::bytes(200, std::move(data), "image/x-icon");
  }
  reply.header("Accept-Ranges", "bytes");
  reply.header("Last-Modified", text::httpDate(st.st_mtim.tv_sec));
  if (fresh) reply.header("Cache-Control", "public, max-age=86400");
  return reply;
}

// Downloads of one icon never interleave their writes of the same file.
std::shared_ptr<std::mutex> domainLock(const std::string& domain) {
  static Guarded<std::map<std::string, std::weak_ptr<std::mutex>>> locks;
  return locks.with([&](auto& byDomain) {
    auto& slot = byDomain[domain];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  });
}

}  // namespace

FaviconSource& faviconSource() {
  static FaviconSource source;
  return source;
}

api::Result handleRecentBlocks(const api::Request& req) {
  const std::string range = req.query("range");
  const std::string since = range == "7d"    ? "7 days ago"
                            : range == "24h" ? "24 hours ago"
                                             : "1 hour ago";
  int64_t limit = 0;
  if (text::atoi(req.query("limit"), limit) || limit < 1 || limit > 5000) limit = 100;
  BlocksReply reply{collectRecentBlocks(since, static_cast<size_t>(limit)),
                    "All three layers logged: DNS NXDOMAIN (Unbound), packet drop (nftables), "
                    "HTTP deny (Squid). Shows last hour, up to 100 events."};
  return api::Reply::json(200, reply);
}

api::Result handleFavicon(const api::Request& req) {
  std::string domain = text::toLower(text::trimSpace(req.query("domain")));
  if (domain.empty()) return api::invalid("missing domain");
  for (const char c : domain) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return api::invalid("bad domain chars");
    }
  }
  if (domain.size() >= 254) return api::invalid("domain too long");
  const auto labels = text::split(domain, ".");
  if (labels.size() > 2) domain = labels[labels.size() - 2] + "." + labels.back();

  const std::string dir = sysPath("/var/cache/zyt/favicons");
  (void)mkdirAll(dir, 0755);
  const std::string file = dir + "/" + domain + ".ico";
  const auto lock = domainLock(domain);
  const std::lock_guard guard(*lock);
  struct stat st {};
  const bool cached = ::stat(file.c_str(), &st) == 0;
  if (cached && text::nowUnixNano() / 1000000000 - st.st_mtim.tv_sec < kIconMaxAge) {
    return serveIcon(req, file, false);
  }

  DownloadRequest dl;
  dl.url = faviconSource().url + "?domain=" + domain + "&sz=32";
  dl.caFile = faviconSource().caFile;
  dl.deadline = std::chrono::seconds(6);
  dl.maxBytes = kIconMaxBytes;  // a larger body is a failed fetch
  DownloadResult got;
  if (!download(dl, got) && got.status == 200) {
    // A failed step, the rename too, leaves no sibling behind.
    if (auto err = replaceFile(file, got.body, {.mode = 0644})) return api::internal(err.message());
    return serveIcon(req, file, true);
  }
  if (cached) return serveIcon(req, file, false);
  return api::Reply::empty(404);
}

}  // namespace zyt::inspection
