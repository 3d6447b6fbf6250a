#pragma once
// Country address files: "XX.txt" (IPv4) and "XX.v6.txt" (IPv6), one address
// or CIDR block per line, looked up in the refreshed copies first and then in
// the image's copies.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace zyt::objects {

// Lookup order of the country file directories (system paths).
inline const std::vector<std::string> geoDirs = {"/var/lib/zyt/geoip", "/usr/share/zyt/geoip"};

// The IPv4 entries of a country followed by its IPv6 entries. The code is
// trimmed and upper-cased first.
Error geoEntriesErr(std::string_view code, std::vector<std::string>& out);

// The valid entries and the malformed lines of one file, both trimmed and in
// file order. Parsed files are kept while their size and modification time
// stay the same. `path` is used as given.
Error readGeoFile(const std::string& path, std::vector<std::string>& entries,
                  std::vector<std::string>& bad);

// Upper-case codes that have a file in some geo directory, sorted.
std::vector<std::string> geoCountriesAvailable();

// Runs the image's country-data update script, its output combined.
RunResult refreshGeoData();

}  // namespace zyt::objects
