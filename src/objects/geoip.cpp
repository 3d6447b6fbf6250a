#include "objects/geoip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "platform/cidr.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/guarded.h"
#include "platform/process.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/tools.h"

namespace zyt::objects {

namespace {

struct GeoFileParsed {
  int64_t modTimeNs = 0;
  int64_t size = 0;
  std::vector<std::string> entries;
  std::vector<std::string> bad;
};

// Path -> the file as last parsed. Held only for the map operations, never
// while a file is read.
Guarded<std::map<std::string, GeoFileParsed>>& geoFileCache() {
  static auto& cache = *new Guarded<std::map<std::string, GeoFileParsed>>;
  return cache;
}

void parseGeo(std::string_view text, GeoFileParsed& rec) {
  for (const auto& raw : text::split(text, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    (isAddressOrNetwork(line) ? rec.entries : rec.bad).emplace_back(line);
  }
}

}  // namespace

Error readGeoFile(const std::string& path, std::vector<std::string>& entries,
                  std::vector<std::string>& bad) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const int64_t size = st.st_size;
  const bool cached = geoFileCache().with([&](const auto& cache) {
    const auto it = cache.find(path);
    if (it == cache.end() || it->second.size != size || it->second.modTimeNs != mtime) return false;
    entries = it->second.entries;
    bad = it->second.bad;
    return true;
  });
  if (cached) return Error();
  std::string text;
  if (Error err = readFile(path, text)) return err;
  GeoFileParsed rec;
  rec.modTimeNs = mtime;
  rec.size = size;
  parseGeo(text, rec);
  entries = rec.entries;
  bad = rec.bad;
  geoFileCache().with([&](auto& cache) { cache[path] = std::move(rec); });
  return Error();
}

Error geoEntriesErr(std::string_view rawCode, std::vector<std::string>& out) {
  out.clear();
  const std::string code = text::toUpper(text::trimSpace(rawCode));
  if (code.size() != 2) return errorf("invalid country code {}", text::quote(rawCode));
  const std::string v4Name = code + ".txt";
  const std::string v6Name = code + ".v6.txt";
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  std::vector<std::string> bad;
  bool found = false;
  for (const auto* name : {&v4Name, &v6Name}) {
    auto& dest = name == &v4Name ? v4 : v6;
    for (const auto& dir : geoDirs) {
      std::vector<std::string> entries;
      std::vector<std::string> malformed;
      if (readGeoFile(sysPath(dir) + "/" + *name, entries, malformed)) continue;
      found = true;
      dest = std::move(entries);
      bad.insert(bad.end(), malformed.begin(), malformed.end());
      break;
    }
  }
  if (!found) {
    return errorf("no geo data for country {} (expected {} or {} in {})", text::quote(code), v4Name,
                  v6Name, geoDirs.front());
  }
  if (v4.empty() && v6.empty()) {
    return errorf("geo data for country {} contains no usable IP ranges", text::quote(code));
  }
  if (!bad.empty()) {
    logf("geo {}: skipped {} malformed line(s), first: {}", code, bad.size(),
         text::quote(bad.front()));
  }
  out = std::move(v4);
  out.insert(out.end(), v6.begin(), v6.end());
  return Error();
}

std::vector<std::string> geoCountriesAvailable() {
  std::set<std::string> codes;
  for (const auto& dir : geoDirs) {
    std::vector<std::string> names;
    if (readDir(sysPath(dir), names)) continue;
    for (const auto& name : names) {
      std::string_view base = name;
      constexpr std::string_view v6 = ".v6.txt";
      constexpr std::string_view v4 = ".txt";
      if (!base.ends_with(v4)) continue;
      base.remove_suffix(base.ends_with(v6) ? v6.size() : v4.size());
      if (base.size() == 2) codes.insert(text::toUpper(base));
    }
  }
  return {codes.begin(), codes.end()};
}

RunResult refreshGeoData() {
  return tools::run("/opt/zyt-os/scripts/zyt-geoip-update.sh", {}, {.combinedOutput = true});
}

}  // namespace zyt::objects
