#include "inspection/dns_filter.h"

#include <unordered_set>

#include "firewall/objects/alias_resolution.h"
#include "platform/file_safe.h"
#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/root.h"

namespace zyt::inspection {

namespace {

std::mutex categoriesMu;
// One per list file, in the order of validKinds.
std::mutex listMu[std::size(validKinds)];

bool allowedItemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == ':' || c == '/';
}

// Lower-cased, then trimmed, reusing the item's own buffer when it is ASCII.
std::string lowerTrimmed(std::string&& s) {
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return std::string(go::trimSpace(go::toLower(s)));
  const std::string_view t = go::trimSpace(s);
  if (t.size() != s.size()) s = std::string(t);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::move(s);
}

// The list as marshalIndent writes it; cleaned items need no escaping, so a
// million of them are written directly.
std::string indentedList(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    for (const char c : item) {
      if (!allowedItemChar(c)) return json::marshalIndent(items);
    }
  }
  if (items.empty()) return "[]";
  size_t size = 2;
  for (const auto& item : items) size += item.size() + 6;
  std::string out;
  out.reserve(size);
  out += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n  \"" : ",\n  \"";
    out += items[i];
    out += '"';
  }
  out += "\n]";
  return out;
}

}  // namespace

const FilterKind* findKind(std::string_view kind) {
  for (const auto& k : validKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

std::string filterListPath(const FilterKind& k) {
  return sysPath("/etc/zyt/filter/" + std::string(k.file));
}

const std::vector<FilterCategory>& availableCategories() {
  static const std::vector<FilterCategory> rows = {
      {"ads_oisd", "Ads & Trackers (OISD Big)",
       "Curated general blocklist for ads + trackers + malware"},
      {"ads_tarnwell", "Ads & Malware (Tarnwell)", "Unified hosts list, ads + malware"},
      {"malware_brellix", "Malware (Brellix Pro)", "Aggressive malware + phishing list"},
      {"gambling", "Gambling", "Gambling and betting sites"},
      {"social", "Social Media (sample)",
       "Social media domains — sample list, customize for production"},
      {"adult", "Adult / NSFW", "Adult content domains"},
      {"tracking", "Tracking & Telemetry", "App telemetry and tracking endpoints"},
  };
  return rows;
}

bool isAvailableCategory(std::string_view id) {
  for (const auto& c : availableCategories()) {
    if (c.id == id) return true;
  }
  return false;
}

std::string categoriesFilePath() { return sysPath("/etc/zyt/filter/categories.json"); }

std::vector<std::string> readEnabledCategories() {
  std::string text;
  if (readFile(categoriesFilePath(), text)) return {};
  categoriesFileFormat f;
  if (json::unmarshal(text, f)) return {};
  return std::vector<std::string>(f.Enabled.begin(), f.Enabled.end());
}

Error writeEnabledCategories(const std::vector<std::string>& ids) {
  categoriesFileFormat f;
  f.Enabled = json::Slice<std::string>(ids);
  f.Enabled.markNonNil();
  const std::string text = json::marshalIndent(f);
  const std::lock_guard lock(categoriesMu);
  (void)mkdirAll(sysPath("/etc/zyt/filter"), 0755);
  return writeFileSafe(categoriesFilePath(), text, 0644);
}

std::vector<std::string> cleanFilterItems(std::string_view kind, std::vector<std::string> items) {
  const bool hostOnly = kind == "dns" || kind == "sni";
  std::vector<std::string> kept;
  kept.reserve(items.size());  // never reallocates: `seen` points into it
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (auto& raw : items) {
    std::string item = lowerTrimmed(std::move(raw));
    if (item.empty() || item.size() > 253) continue;
    bool ok = true;
    for (const char c : item) ok = ok && allowedItemChar(c);
    if (!ok) continue;
    if (hostOnly && !objects::looksLikeFQDN(item)) continue;
    kept.push_back(std::move(item));
    if (!seen.insert(kept.back()).second) kept.pop_back();
  }
  return kept;
}

Error writeFilterList(const FilterKind& k, const std::vector<std::string>& items) {
  const std::lock_guard lock(listMu[&k - validKinds]);
  (void)mkdirAll(sysPath("/etc/zyt/filter"), 0755);
  return writeFileSafe(filterListPath(k), indentedList(items), 0644);
}

std::vector<std::string> readFilterList(const FilterKind& k) {
  std::string text;
  if (readFile(filterListPath(k), text)) return {};
  std::vector<std::string> items;
  if (json::unmarshal(text, items)) return {};
  return items;
}

}  // namespace zyt::inspection
