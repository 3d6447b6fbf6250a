#include "objects/alias_resolution.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "model/config_store.h"
#include "objects/geoip.h"
#include "platform/dns.h"
#include "platform/text.h"
#include "platform/guarded.h"
#include "platform/log.h"
#include "platform/tasks.h"

namespace zyt::objects {

namespace {

FqdnRecovery& recovery() {
  static auto& r = *new FqdnRecovery;
  return r;
}

// Upstream resolvers of FQDN aliases, tried in this order. The appliance's own
// resolver is bypassed so that names it blocks still resolve here.
const std::vector<std::string> fqdnUpstreamDNS = {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"};

const StubResolver& bypassResolver() {
  static const StubResolver resolver(fqdnUpstreamDNS);
  return resolver;
}

// A full refresh holds the lock through its lookups: readers then wait for
// its answers rather than render with the old ones.
Guarded<FqdnCacheMembers>& fqdnCache() {
  static auto& cache = *new Guarded<FqdnCacheMembers>;
  return cache;
}

constexpr auto kLookupLimit = std::chrono::seconds(2);
constexpr auto kRefreshPeriod = std::chrono::seconds(60);

struct Resolved {
  std::vector<std::string> ips;
};

void resolveInto(const std::string& aliasName, const std::string& host, Resolved& slot) {
  const auto deadline = StubResolver::Clock::now() + kLookupLimit;
  std::vector<std::string> ips;
  if (Error err = bypassResolver().lookupIP(host, deadline, ips)) {
    logf("fqdn alias {}: could not resolve {}: {}", text::quote(aliasName), text::quote(host),
         err.message());
    return;
  }
  slot.ips = std::move(ips);
}

}  // namespace

std::vector<std::string> resolveOneFQDNSkip(const Alias& alias) {
  std::vector<Resolved> slots(alias.entries.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < alias.entries.size(); ++i) {
    const std::string host(text::trimSpace(alias.entries[i]));
    if (host.empty()) continue;
    // A lookup that throws loses its own name only, as a failed one does.
    auto lookup = [&alias, host, &slot = slots[i]] {
      runGuarded("fqdn lookup " + host, [&] { resolveInto(alias.name, host, slot); });
    };
    try {
      tasks.emplace_back(lookup);
    } catch (const std::system_error&) {
      lookup();  // no thread to be had: resolve this name here
    }
  }
  for (auto& t : tasks) t.join();
  std::vector<std::string> out;
  for (auto& s : slots) out.insert(out.end(), s.ips.begin(), s.ips.end());
  return out;
}

namespace {

// The FQDN aliases of the configuration. The refresh runs every minute: the
// file is decoded again only when it moved, not for every tick.
std::vector<Alias> fqdnAliases() {
  struct Kept {
    std::optional<config::FileStamp> stamp;
    std::vector<Alias> aliases;
  };
  static auto& kept = *new Guarded<Kept>;
  // Taken before the read: a change while it runs is read at the next tick.
  const auto stamp = config::fileStamp();
  if (stamp) {
    auto hit = kept.with([&](const Kept& k) -> std::optional<std::vector<Alias>> {
      if (k.stamp == stamp) return k.aliases;
      return std::nullopt;
    });
    if (hit) return std::move(*hit);
  }
  std::vector<Alias> out;
  firewall::viewFirewallMembers({"aliases"}, [&](const firewall::FirewallConfigV2& cfg) {
    for (const auto& alias : cfg.aliases) {
      if (alias.type == "fqdn") out.push_back(alias);
    }
  });
  kept.with([&](Kept& k) {
    k.stamp = stamp;
    k.aliases = out;
  });
  return out;
}

}  // namespace

int64_t refreshFQDNs() { return refreshFQDNs(fqdnAliases()); }

int64_t refreshFQDNs(const std::vector<Alias>& aliases) {
  int64_t total = 0;
  auto cache = fqdnCache().lock();
  for (const auto& alias : aliases) {
    if (alias.type != "fqdn") continue;
    auto ips = resolveOneFQDNSkip(alias);
    total += static_cast<int64_t>(ips.size());
    (*cache)[alias.name] = std::move(ips);
  }
  return total;
}

int64_t refreshFQDN(const std::string& name) {
  const firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  for (const auto& alias : cfg.aliases) {
    if (alias.type != "fqdn" || alias.name != name) continue;
    auto ips = resolveOneFQDNSkip(alias);
    const auto count = static_cast<int64_t>(ips.size());
    storeFqdnCacheMember(alias.name, std::move(ips));
    return count;
  }
  return 0;
}

std::set<std::string> nonEmptyFQDNAliases() {
  return fqdnCache().with([](const FqdnCacheMembers& members) {
    std::set<std::string> out;
    for (const auto& [name, ips] : members) {
      if (!ips.empty()) out.insert(name);
    }
    return out;
  });
}

FqdnCacheMembers fqdnCacheSnapshot() { return fqdnCache().copy(); }

Guarded<FqdnCacheMembers>::Locked holdFqdnCacheForTest() { return fqdnCache().lock(); }

void storeFqdnCacheMember(const std::string& alias, std::vector<std::string> ips) {
  fqdnCache().with([&](FqdnCacheMembers& m) { m[alias] = std::move(ips); });
}

void eraseFqdnCacheMember(const std::string& alias) {
  fqdnCache().with([&](FqdnCacheMembers& m) { m.erase(alias); });
}

void clearFqdnCache() {
  fqdnCache().with([](FqdnCacheMembers& m) { m.clear(); });
}

void setFqdnRecovery(FqdnRecovery r) { recovery() = std::move(r); }

std::vector<std::string> recoverFQDNRefusals(const std::set<std::string>& before) {
  std::vector<std::string> fresh;
  for (const auto& name : nonEmptyFQDNAliases()) {  // a set: already in byte order
    if (!before.count(name)) fresh.push_back(name);
  }
  if (fresh.empty()) return fresh;
  logf(
      "fqdn alias(es) {} resolved for the first time \xe2\x80\x94 re-applying "
      "the ruleset so "
      "any rule refused over them is loaded again",
      text::join(fresh, ", "));
  if (const auto& reapply = recovery().reapply) reapply();
  return fresh;
}

int64_t refreshFQDNsAndRecover() {
  const auto before = nonEmptyFQDNAliases();
  const int64_t total = refreshFQDNs();
  recoverFQDNRefusals(before);
  return total;
}

void startFQDNTicker() {
  startTicker("fqdn refresh", kRefreshPeriod, [] { refreshFQDNsAndRecover(); });
}

Error resolvedAliasEntriesErr(const Alias& alias, std::vector<std::string>& out) {
  out.clear();
  if (alias.type == "geo") {
    std::vector<std::string> failures;
    for (const auto& code : alias.entries) {
      std::vector<std::string> entries;
      if (Error err = geoEntriesErr(code, entries)) {
        failures.push_back(err.message());
        continue;
      }
      out.insert(out.end(), entries.begin(), entries.end());
    }
    if (!failures.empty()) return Error(text::join(failures, "; "));
    return Error();
  }
  if (alias.type == "fqdn") {
    const bool found = fqdnCache().with([&](const FqdnCacheMembers& m) {
      const auto it = m.find(alias.name);
      if (it == m.end()) return false;
      out = it->second;
      return true;
    });
    if (!found) return errorf("fqdn alias {} has not resolved yet", text::quote(alias.name));
    return Error();
  }
  out.assign(alias.entries.begin(), alias.entries.end());
  return Error();
}

std::vector<std::string> resolvedAliasEntries(const Alias& alias) {
  std::vector<std::string> out;
  (void)resolvedAliasEntriesErr(alias, out);  // the entries found still count
  return out;
}

std::vector<std::string> takeResolvedAliasEntries(Alias& alias) {
  if (alias.type == "geo" || alias.type == "fqdn") return resolvedAliasEntries(alias);
  std::vector<std::string> out = std::move(static_cast<std::vector<std::string>&>(alias.entries));
  alias.entries.clear();
  return out;
}

bool looksLikeFQDN(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (text.front() == '.' || text.back() == '.') return false;
  bool dot = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (c == '.') {
      dot = true;
      continue;
    }
    if (c != '-') return false;
    // A hyphen at the edge of a label makes no host name, and one at the
    // front of the name would reach unbound-control as an option.
    if (i == 0 || i + 1 == n || text[i - 1] == '.' || text[i + 1] == '.') return false;
  }
  return dot;
}

bool looksLikeCountryCode(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.size() != 2 || !letter(text[0]) || !letter(text[1])) return false;
  const auto codes = geoCountriesAvailable();
  if (codes.empty()) return true;
  const std::string upper = text::toUpper(text);
  return std::find(codes.begin(), codes.end(), upper) != codes.end();
}

}  // namespace zyt::objects
