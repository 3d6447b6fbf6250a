#include "objects/url_tables.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "model/config_store.h"
#include "objects/aliases.h"
#include "platform/cidr.h"
#include "platform/download.h"
#include "platform/files.h"
#include "platform/guarded.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/tasks.h"

namespace zyt::objects {

namespace {

Guarded<URLTableFetchSettings>& settings() {
  static auto& s = *new Guarded<URLTableFetchSettings>;
  return s;
}
URLTableFetchSettings currentSettings() { return settings().copy(); }

std::string_view statusExplanation(long status) {
  if (status == 401 || status == 403) {
    return "refused — the list requires credentials, or blocks this appliance";
  }
  if (status == 404) return "not found — the path is wrong, or the list has been moved or retired";
  if (status == 429) return "rate limited — the list is refusing repeat downloads; try again later";
  if (status >= 500) return "the server is failing; this is at their end, try again later";
  return "unexpected status";
}

bool isAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first blank-separated field of a trimmed, non-empty text.
std::string_view firstField(std::string_view s, std::string& scratch) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (isAsciiBlank(s[i])) return s.substr(0, i);
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      // Other Unicode blanks separate fields too.
      scratch = text::fields(s).front();
      return scratch;
    }
  }
  return s;
}

void writeCacheFile(const std::string& aliasName, std::string_view body) {
  const std::string dir = sysPath(kURLCacheDir);
  if (mkdirAll(dir, 0755)) return;
  (void)writeFile(dir + "/" + aliasName + ".txt", body, 0644);
}

}  // namespace

void setURLTableFetchSettingsForTest(URLTableFetchSettings s) {
  settings().with([&](URLTableFetchSettings& held) { held = std::move(s); });
}

bool parseURLTableLine(std::string_view line, std::string& token) {
  line = text::trimSpace(line);
  if (line.empty() || line.front() == '#' || line.front() == ';') return false;
  line = line.substr(0, line.find(';'));
  line = text::trimSpace(line.substr(0, line.find('#')));
  if (line.empty()) return false;
  std::string scratch;
  const std::string_view field = firstField(line, scratch);
  if (!isAddressOrNetwork(field)) return false;
  token.assign(field);
  return true;
}

Error fetchURLTable(const std::string& url, const std::string& aliasName,
                    std::vector<std::string>& tokens) {
  tokens.clear();
  if (!RE2::FullMatch(aliasName, aliasNameRegex())) {
    return errorf("alias name {} cannot name a cache file", text::quote(aliasName));
  }
  const URLTableFetchSettings s = currentSettings();
  DownloadRequest req{.url = url,
                      .maxBytes = kURLTableMaxBytes,
                      .cutAtLimit = true,
                      .deadline = s.deadline,
                      .caFile = s.caFile};
  DownloadResult res;
  if (Error err = download(req, res)) {
    // A body that stalls after the headers is a read failure, told unchanged.
    if (!err.message().starts_with("Get ")) return err;
    return errorf("{} could not be reached: {}", url, err.message());
  }
  if (res.status != 200) {
    return errorf("{} responded HTTP {} ({})", url, res.status, statusExplanation(res.status));
  }
  writeCacheFile(aliasName, res.body);
  std::string_view body(res.body);
  // A cut line may still parse, as a different address: "10.1.2.34" cut to "10.1.2.3".
  if (res.truncated) body = body.substr(0, body.rfind('\n') + 1);
  std::string token;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    if (parseURLTableLine(body.substr(0, nl), token)) tokens.push_back(token);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
  }
  return {};
}

Error populateURLTable(Alias& alias, size_t& count) {
  count = 0;
  if (alias.type != "url_table") return Error("not a url_table alias");
  if (alias.entries.empty()) return Error("url_table has no URL");
  std::vector<std::string> tokens;
  if (Error err = fetchURLTable(alias.entries.front(), alias.name, tokens)) return err;
  count = tokens.size();
  json::Slice<std::string> entries = json::Slice<std::string>::emptyList();
  entries.reserve(tokens.size() + 1);
  entries.push_back(alias.entries.front());
  std::move(tokens.begin(), tokens.end(), std::back_inserter(entries));
  alias.entries = std::move(entries);
  return {};
}

size_t refreshURLTablesOnce(const std::function<void()>& reapply) {
  std::vector<Alias> tables;
  firewall::viewFirewallMembers({"aliases"}, [&](const firewall::FirewallConfigV2& cfg) {
    for (const Alias& a : cfg.aliases) {
      if (a.type == "url_table") tables.push_back(a);
    }
  });
  std::vector<Alias> fetched;
  for (const Alias& stored : tables) {
    Alias a = stored;
    size_t n = 0;
    const size_t kept = stored.entries.empty() ? 0 : stored.entries.size() - 1;
    Error err = populateURLTable(a, n);
    // A list that yields no address at all (a parked HTML page, a binary or
    // an empty body) is no reason to stop blocking what it listed before.
    if (!err && n == 0 && kept > 0) err = Error("the URL returned no valid IPs or CIDRs");
    if (err) {
      logf("url_table {}: refresh failed, keeping {} cached entries: {}", text::quote(stored.name),
           kept, err.message());
      continue;
    }
    logf("url_table {}: fetched {} addresses", text::quote(stored.name), n);
    fetched.push_back(std::move(a));
  }
  if (fetched.empty()) return 0;

  size_t changed = 0;
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& now) {
    changed = 0;
    for (const Alias& f : fetched) {
      const auto it = std::find_if(now.aliases.begin(), now.aliases.end(),
                                   [&](const Alias& a) { return a.id == f.id; });
      // Deleted, retyped or pointed elsewhere while the lists were fetched.
      if (it == now.aliases.end() || it->type != "url_table" || it->entries.empty() ||
          it->entries.front() != f.entries.front()) {
        continue;
      }
      if (static_cast<const std::vector<std::string>&>(it->entries) ==
          static_cast<const std::vector<std::string>&>(f.entries)) {
        continue;
      }
      it->entries = f.entries;
      ++changed;
    }
    return changed > 0 ? config::write() : config::unchanged();
  });
  if (r.error) {
    logf("url_table refresh: write config: {}", r.error.message());
    return 0;
  }
  if (changed == 0) return 0;
  if (reapply) reapply();
  return changed;
}

void startURLTableTicker(std::function<void()> reapply) {
  startTicker("url-table refresh", std::chrono::hours(6),
              [reapply = std::move(reapply)] { refreshURLTablesOnce(reapply); });
}

}  // namespace zyt::objects
