#pragma once
// The DNS content filter's own files under /etc/zyt/filter: three block lists
// and the category selection, which the URL categories and the setup also
// write. The image's scripts turn them into live configuration.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt::inspection {

struct FilterKind {
  std::string_view kind;
  std::string_view file;  // under /etc/zyt/filter
};
inline constexpr FilterKind validKinds[] = {
    {"dns", "dns_blocklist.json"},
    {"sni", "sni_blocklist.json"},
    {"http", "http_blocklist.json"},
};
const FilterKind* findKind(std::string_view kind);
std::string filterListPath(const FilterKind& k);

struct FilterCategory {
  std::string id, label, description;

  static constexpr std::string_view jsonName = "FilterCategory";
  static constexpr auto jsonFields() {
    using json::field;
    using R = FilterCategory;
    return json::Fields{field("id", &R::id), field("label", &R::label),
                      field("description", &R::description)};
  }
};
const std::vector<FilterCategory>& availableCategories();
bool isAvailableCategory(std::string_view id);

// /etc/zyt/filter/categories.json: {"enabled": [...]}, nothing else.
struct CategoriesFileFormat {
  json::Slice<std::string> Enabled;

  static constexpr std::string_view jsonName = "categoriesFileFormat";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("enabled", &CategoriesFileFormat::Enabled)};
  }
};
std::string categoriesFilePath();
// The stored ids as they are; empty for a missing, unreadable or odd file.
std::vector<std::string> readEnabledCategories();
// Every writer of the selection file goes through here: one lock, and a
// rename so a reader never sees half a file.
Error writeEnabledCategories(const std::vector<std::string>& ids);
// The stored selection, for the tag of the category lists.
Error enabledCategoriesState(std::string& state);

// A list save body {"kind": "...", "items": ["...", ...]} read flat into
// `tape`, the items views into it, when it has the form clients send: those
// two keys once each, spelt so, a string and a list of strings. False for
// anything else, which the generic decoder then reads under all its rules.
bool decodePlainListSave(std::string_view text, json::Tape& tape, std::string& kind,
                         std::vector<std::string_view>& items);

// The items a list keeps: lower-cased, trimmed, of the allowed characters,
// host names only for "dns" and "sni", each once, in the order given. The
// kept items are views into `store`, which the call fills.
std::vector<std::string_view> cleanFilterItems(std::string_view kind,
                                               const std::vector<std::string_view>& items,
                                               std::string& store);
// The kept items as stored (two-blank indent, no final newline), by rename
// under the list's own lock.
Error writeFilterList(const FilterKind& k, const std::vector<std::string_view>& items);
// The stored items; empty when the file is missing or not a list of strings.
std::vector<std::string> readFilterList(const FilterKind& k);
// Every kind's stored items, for the tag of the lists' page.
Error filterListsState(std::string& state);

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::FilterCategory);
ZYT_JSON_EXTERN(zyt::inspection::CategoriesFileFormat);
