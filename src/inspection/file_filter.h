#pragma once
// The download file-type filter: the "file_filter" settings rendered into two
// list files and one Squid include, checked by Squid and applied by a reload.
// The inspection-settings save embeds applyFileFilter's result in its reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/firewall_v2.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/outcome.h"

namespace zyt::inspection {

inline constexpr std::string_view kFileFilterExtsPath = "/etc/zyt/filter/squid-blocked-exts.txt";
inline constexpr std::string_view kFileFilterMimesPath = "/etc/zyt/filter/squid-blocked-mimes.txt";
inline constexpr std::string_view kFileFilterAclPath = "/etc/squid/conf.d/zyt-file-filter.conf";
// The appliance's own local host name, which serves the block page.
inline constexpr std::string_view kBlockPageHost = "zyt-firewall.lan";
inline constexpr std::string_view kCleartextScope =
    "plain HTTP only (enable SSL inspection to cover HTTPS downloads)";

// Trimmed, lower-cased, one leading "*" then one leading "." dropped, and
// every backslash, double quote, blank and tab removed: "*.EXE" gives "exe".
std::string normaliseExt(std::string_view ext);

// The list lines for one configured value, or nullopt when it cannot be
// written safely (Squid reads both as regular expressions).
std::optional<std::string> extensionPattern(std::string_view ext);
std::optional<std::string> mediaTypePattern(std::string_view mime);
// The save's refusals (400 texts): a value that cannot be written safely.
// Blank values are no refusal: the lists skip them.
Error validateFileFilter(const FileFilter& cfg);

struct FileFilterCounts {
  int64_t extensions = 0;
  int64_t mediaTypes = 0;
};
// Writes the two lists and the include; skipped values are logged.
Error writeFileFilterLists(const firewall::FirewallConfigV2& cfg, FileFilterCounts& counts);

// The result object of an apply: "enabled" always, the rest as far as the
// apply got.
struct FileFilterResult {
  bool enabled = false;
  std::optional<std::string> error;
  std::optional<int64_t> blocked_extensions;
  std::optional<int64_t> blocked_mime_types;
  std::optional<std::string> note;
  std::optional<bool> applied;
  std::optional<std::string> scope;
  json::Slice<StepFailure> warnings;

  static constexpr std::string_view jsonName = "FileFilterResult";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    using R = FileFilterResult;
    return json::Fields{field("enabled", &R::enabled),
                      field("error", &R::error, kOmitEmpty),
                      field("blocked_extensions", &R::blocked_extensions, kOmitEmpty),
                      field("blocked_mime_types", &R::blocked_mime_types, kOmitEmpty),
                      field("note", &R::note, kOmitEmpty),
                      field("applied", &R::applied, kOmitEmpty),
                      field("scope", &R::scope, kOmitEmpty),
                      field("warnings", &R::warnings, kOmitEmpty)};
  }
};

// Renders, checks with "squid -k parse" (reverting the include on refusal)
// and reloads Squid. Applies run one at a time.
FileFilterResult applyFileFilter(const firewall::FirewallConfigV2& cfg);

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::FileFilterResult);
