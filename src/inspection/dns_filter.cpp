#include "inspection/dns_filter.h"

#include "platform/write_precondition.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "objects/alias_resolution.h"
#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/json_tape.h"
#include "platform/root.h"
#include "platform/write_precondition.h"
#include "platform/json_codec.h"

namespace zyt::inspection {

namespace {

// The lists and the category choice, as the filter pages write them.
constexpr mode_t kFilterFileMode = 0644;
[[maybe_unused]] const bool kFilterFilesDeclared = [] {
  for (const FilterKind& k : validKinds) declareWrittenFile("/etc/zyt/filter/" + std::string(k.file), kFilterFileMode);
  declareWrittenFile("/etc/zyt/filter/categories.json", kFilterFileMode);
  return true;
}();

// Writes of one file never interleave (rank 2, platform/guarded.h).
std::mutex categoriesMu;
// One per list file, in the order of validKinds.
std::mutex listMu[std::size(validKinds)];

bool allowedItemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == ':' || c == '/';
}

// Lower-cased, then trimmed, appended to `out` (left as it was and false
// when the result is empty or holds a character no list keeps).
bool appendCleaned(std::string_view raw, std::string& out) {
  bool ascii = true;
  for (const char c : raw) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lowered;
  std::string_view t;
  if (ascii) {
    t = text::trimSpace(raw);
  } else {
    lowered = text::toLower(raw);
    t = text::trimSpace(lowered);
  }
  if (t.empty() || t.size() > 253) return false;
  const size_t at = out.size();
  for (char c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!allowedItemChar(c)) {
      out.resize(at);
      return false;
    }
    out.push_back(c);
  }
  return true;
}

// The list as marshalIndent writes it; cleaned items need no escaping, so a
// million of them are written directly.
std::string indentedList(const std::vector<std::string_view>& items) {
  for (const auto& item : items) {
    for (const char c : item) {
      if (!allowedItemChar(c)) {
        return json::marshalIndent(std::vector<std::string>(items.begin(), items.end()));
      }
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
  CategoriesFileFormat f;
  if (json::unmarshal(text, f)) return {};
  return std::vector<std::string>(f.Enabled.begin(), f.Enabled.end());
}

Error writeEnabledCategories(const std::vector<std::string>& ids) {
  CategoriesFileFormat f;
  f.Enabled = json::Slice<std::string>(ids);
  f.Enabled.markNonNil();
  const std::string text = json::marshalIndent(f);
  const std::lock_guard lock(categoriesMu);
  if (!writePreconditionHolds()) return Error(std::string(kStateChanged));
  (void)mkdirAll(sysPath("/etc/zyt/filter"), 0755);
  return replaceFile(categoriesFilePath(), text, {.mode = kFilterFileMode});
}

Error enabledCategoriesState(std::string& state) {
  state = json::marshal(readEnabledCategories());
  return Error();
}

bool decodePlainListSave(std::string_view text, json::Tape& tape, std::string& kind,
                         std::vector<std::string_view>& items) {
  using json::detail::Kind;
  if (!tape.read(text, false)) return false;
  const json::TapeValue top = tape.root();
  if (json::detail::kindOf(top) != Kind::Object) return false;
  bool haveKind = false, haveItems = false;
  std::string outKind;
  std::vector<std::string_view> outItems;
  for (size_t i = 0, n = json::detail::sizeOf(top); i < n; ++i) {
    const std::string_view key = json::detail::keyAt(top, i);
    const json::TapeValue v = json::detail::memberAt(top, i);
    if (key == "kind" && !haveKind && json::detail::kindOf(v) == Kind::String) {
      haveKind = true;
      outKind = json::detail::stringOf(v);
    } else if (key == "items" && !haveItems && json::detail::kindOf(v) == Kind::Array) {
      haveItems = true;
      const size_t count = json::detail::sizeOf(v);
      outItems.reserve(count);
      for (size_t k = 0; k < count; ++k) {
        const json::TapeValue item = json::detail::elementAt(v, k);
        if (json::detail::kindOf(item) != Kind::String) return false;
        outItems.push_back(json::detail::stringOf(item));
      }
    } else {
      return false;
    }
  }
  kind = std::move(outKind);
  items = std::move(outItems);
  return true;
}

std::vector<std::string_view> cleanFilterItems(std::string_view kind,
                                               const std::vector<std::string_view>& items,
                                               std::string& store) {
  const bool hostOnly = kind == "dns" || kind == "sni";
  size_t total = 0;
  for (const auto raw : items) total += raw.size();
  store.clear();
  store.reserve(total);
  // Where each kept item sits in `store`, which may still grow.
  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(items.size());
  const auto view = [&](uint32_t i) {
    return std::string_view(store).substr(spans[i].first, spans[i].second);
  };
  // Open addressing over the kept items' numbers (0: free): no node per item,
  // which a million items would pay for in allocations and cache misses.
  size_t slots = 16;
  while (slots < items.size() * 2) slots <<= 1;
  std::vector<uint32_t> table(slots, 0);
  const size_t mask = slots - 1;
  for (const auto raw : items) {
    const size_t at = store.size();
    if (!appendCleaned(raw, store)) continue;
    const std::string_view item = std::string_view(store).substr(at);
    if (hostOnly && !objects::looksLikeFQDN(item)) {
      store.resize(at);
      continue;
    }
    bool repeat = false;
    size_t h = std::hash<std::string_view>{}(item) & mask;
    for (; table[h] != 0; h = (h + 1) & mask) {
      if (view(table[h] - 1) == item) {
        repeat = true;
        break;
      }
    }
    if (repeat) {
      store.resize(at);
      continue;
    }
    spans.emplace_back(at, item.size());
    table[h] = static_cast<uint32_t>(spans.size());
  }
  std::vector<std::string_view> kept;
  kept.reserve(spans.size());
  for (uint32_t i = 0; i < spans.size(); ++i) kept.push_back(view(i));
  return kept;
}

Error writeFilterList(const FilterKind& k, const std::vector<std::string_view>& items) {
  const std::lock_guard lock(listMu[&k - validKinds]);
  if (!writePreconditionHolds()) return Error(std::string(kStateChanged));
  (void)mkdirAll(sysPath("/etc/zyt/filter"), 0755);
  return replaceFile(filterListPath(k), indentedList(items), {.mode = kFilterFileMode});
}

Error filterListsState(std::string& state) {
  for (const FilterKind& k : validKinds) state += json::marshal(readFilterList(k)) + "\n";
  return Error();
}

std::vector<std::string> readFilterList(const FilterKind& k) {
  std::string text;
  if (readFile(filterListPath(k), text)) return {};
  std::vector<std::string> items;
  if (json::unmarshal(text, items)) return {};
  return items;
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::FilterCategory);
ZYT_JSON_INSTANTIATE(zyt::inspection::CategoriesFileFormat);
