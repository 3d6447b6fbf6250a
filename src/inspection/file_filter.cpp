#include "inspection/file_filter.h"

#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "inspection/ssl_inspect.h"
#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/host_tools.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tools.h"
#include "platform/json_codec.h"

namespace zyt::inspection {

namespace {

const WrittenFile& kExtsFile = declareWrittenFile(std::string(kFileFilterExtsPath), 0644);
const WrittenFile& kMimesFile = declareWrittenFile(std::string(kFileFilterMimesPath), 0644);
const WrittenFile& kAclFile = declareWrittenFile(std::string(kFileFilterAclPath), 0644);


constexpr size_t kMaxExtLength = 32;

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and ".+-_": the characters of a media type's two halves.
bool isMediaToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isAsciiAlnum(c) && c != '.' && c != '+' && c != '-' && c != '_') return false;
  }
  return true;
}

std::string escapeDotsAndPlus(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '.' || c == '+') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string normaliseExt(std::string_view ext) {
  std::string s = text::toLower(text::trimSpace(ext));
  if (s.starts_with("*")) s.erase(0, 1);
  if (s.starts_with(".")) s.erase(0, 1);
  std::string out;
  for (const char c : s) {
    if (c != '\\' && c != '"' && c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

std::optional<std::string> extensionPattern(std::string_view ext) {
  const std::string e = normaliseExt(ext);
  if (e.empty() || e.size() > kMaxExtLength || e.front() == '.' || e.back() == '.' ||
      e.find("..") != std::string::npos) {
    return std::nullopt;
  }
  for (const char c : e) {
    if (!isAsciiAlnum(c) && c != '_' && c != '-' && c != '.') return std::nullopt;
  }
  return fmt::format("\\.{}(\\?.*)?$", escapeDotsAndPlus(e));
}

std::optional<std::string> mediaTypePattern(std::string_view mime) {
  const std::string m = text::toLower(text::trimSpace(mime));
  const size_t slash = m.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string_view type = std::string_view(m).substr(0, slash);
  const std::string_view subtype = std::string_view(m).substr(slash + 1);
  if (!isMediaToken(type)) return std::nullopt;
  if (subtype == "*") return escapeDotsAndPlus(type) + "/";
  if (!isMediaToken(subtype)) return std::nullopt;
  return escapeDotsAndPlus(type) + "/" + escapeDotsAndPlus(subtype);
}

Error validateFileFilter(const FileFilter& cfg) {
  for (const auto& ext : cfg.blocked_extensions) {
    if (!normaliseExt(ext).empty() && !extensionPattern(ext)) {
      return Error("invalid blocked extension: " + ext);
    }
  }
  for (const auto& mime : cfg.blocked_mimes) {
    if (!text::trimSpace(mime).empty() && !mediaTypePattern(mime)) {
      return Error("invalid blocked media type: " + mime);
    }
  }
  return {};
}

Error writeFileFilterLists(const firewall::FirewallConfigV2& cfg, FileFilterCounts& counts) {
  counts = {};
  const FileFilter& ff = cfg.inspection.file_filter;
  if (Error err = mkdirAll(sysPath("/etc/zyt/filter"), 0755)) return err;

  std::string exts = "# Managed by zyt-api — blocked download extensions.\n";
  std::string mimes = "# Managed by zyt-api — blocked response Content-Types.\n";
  if (ff.enabled) {
    for (const std::string& e : ff.blocked_extensions) {
      if (normaliseExt(e).empty()) continue;
      const auto line = extensionPattern(e);
      if (!line) {
        logf("file filter: extension {} skipped: not a plain file extension", text::quote(e));
        continue;
      }
      exts += *line + "\n";
      ++counts.extensions;
    }
    for (const std::string& m : ff.blocked_mimes) {
      if (text::trimSpace(m).empty()) continue;
      const auto line = mediaTypePattern(m);
      if (!line) {
        logf("file filter: media type {} skipped: not a type/subtype", text::quote(m));
        continue;
      }
      mimes += *line + "\n";
      ++counts.mediaTypes;
    }
  }
  const std::string extsPath = sysPath(kFileFilterExtsPath);
  const std::string mimesPath = sysPath(kFileFilterMimesPath);
  if (Error err = writeFile(extsPath, exts, kExtsFile.mode)) return err;
  if (Error err = writeFile(mimesPath, mimes, kMimesFile.mode)) return err;

  std::string acl =
      "# Managed by zyt-api — file download filter. Do not edit by hand.\n"
      "# Cleartext HTTP only: on a bumped/undecrypted HTTPS flow Squid sees\n"
      "# neither the URL path nor the response Content-Type.\n";
  if (counts.extensions > 0) {
    acl += fmt::format("acl zyt_blocked_exts url_regex -i \"{}\"\n", extsPath);
    acl += "http_access deny zyt_blocked_exts\n";
    acl += fmt::format("deny_info http://{}/blocked.html zyt_blocked_exts\n", kBlockPageHost);
  }
  if (counts.mediaTypes > 0) {
    acl += fmt::format("acl zyt_blocked_mimes rep_mime_type -i \"{}\"\n", mimesPath);
    acl += "http_reply_access deny zyt_blocked_mimes\n";
  }
  return writeFile(sysPath(kFileFilterAclPath), acl, kAclFile.mode);
}

FileFilterResult applyFileFilter(const firewall::FirewallConfigV2& cfg) {
  static std::mutex mu;  // the three files and Squid's check are shared (rank 2)
  std::lock_guard lk(mu);
  FileFilterResult res;
  res.enabled = cfg.inspection.file_filter.enabled;
  FileFilterCounts counts;
  if (Error err = writeFileFilterLists(cfg, counts)) {
    res.error = err.message();
    return res;
  }
  res.blocked_extensions = counts.extensions;
  res.blocked_mime_types = counts.mediaTypes;
  if (!commandExists("squid")) {
    res.note = "squid is not installed; file filtering is inactive";
    return res;
  }
  // Not installDaemonFile: a refused include is replaced by a stub, not by
  // the previous one, and the two lists stay as written.
  RunOptions parse;
  parse.argv = tools::squidParseArgv();
  parse.combinedOutput = true;
  parse.timeout = kSquidParseDeadline;
  const RunResult parsed = runProcess(parse);
  if (parsed.error) {
    (void)writeFile(sysPath(kFileFilterAclPath), "# reverted: config test failed\n", kAclFile.mode);
    res.error = fmt::format("squid rejected the file-filter config, reverted: {}: {}",
                            parsed.error.message(), text::trimSpace(parsed.out));
    return res;
  }
  if (tools::systemctl({"reload", "squid"}).error) (void)tools::systemctl({"restart", "squid"});
  res.applied = true;
  res.scope = std::string(kCleartextScope);
  return res;
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::FileFilterResult);
