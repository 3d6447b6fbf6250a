#include "firewall/objects/alias_resolution.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "firewall/model/config_store.h"
#include "firewall/objects/dns_stub.h"
#include "firewall/objects/geoip.h"
#include "platform/gotext.h"
#include "platform/log.h"

namespace zyt::objects {

FqdnCache fqdnCache;
std::mutex fqdnCacheMu;
std::function<void()> fqdnRecoveryReapply;

namespace {

constexpr auto kLookupLimit = std::chrono::seconds(2);
constexpr auto kRefreshPeriod = std::chrono::seconds(60);

struct res {
  std::vector<std::string> ips;
};

void resolveInto(const std::string& aliasName, const std::string& host, res& slot) {
  const auto deadline = StubResolver::Clock::now() + kLookupLimit;
  std::vector<std::string> ips;
  if (Error err = bypassResolver().lookupIP(host, deadline, ips)) {
    logf("fqdn alias {}: could not resolve {}: {}", go::quote(aliasName), go::quote(host),
         err.message());
    return;
  }
  slot.ips = std::move(ips);
}

}  // namespace

std::vector<std::string> resolveOneFQDNSkip(const Alias& alias) {
  std::vector<res> slots(alias.entries.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < alias.entries.size(); ++i) {
    const std::string host(go::trimSpace(alias.entries[i]));
    if (host.empty()) continue;
    try {
      tasks.emplace_back(resolveInto, std::cref(alias.name), host, std::ref(slots[i]));
    } catch (const std::system_error&) {
      // No thread to be had: resolve this name here.
      resolveInto(alias.name, host, slots[i]);
    }
  }
  for (auto& t : tasks) t.join();
  std::vector<std::string> out;
  for (auto& s : slots) out.insert(out.end(), s.ips.begin(), s.ips.end());
  return out;
}

int64_t refreshFQDNs() {
  const firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  int64_t total = 0;
  std::lock_guard lk(fqdnCacheMu);
  for (const auto& alias : cfg.aliases) {
    if (alias.type != "fqdn") continue;
    auto ips = resolveOneFQDNSkip(alias);
    total += static_cast<int64_t>(ips.size());
    fqdnCache.resolved[alias.name] = std::move(ips);
  }
  return total;
}

int64_t refreshFQDN(const std::string& name) {
  const firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  for (const auto& alias : cfg.aliases) {
    if (alias.type != "fqdn" || alias.name != name) continue;
    auto ips = resolveOneFQDNSkip(alias);
    const auto count = static_cast<int64_t>(ips.size());
    std::lock_guard lk(fqdnCacheMu);
    fqdnCache.resolved[alias.name] = std::move(ips);
    return count;
  }
  return 0;
}

std::set<std::string> nonEmptyFQDNAliases() {
  std::set<std::string> out;
  std::lock_guard lk(fqdnCacheMu);
  for (const auto& [name, ips] : fqdnCache.resolved) {
    if (!ips.empty()) out.insert(name);
  }
  return out;
}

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
      go::join(fresh, ", "));
  if (fqdnRecoveryReapply) fqdnRecoveryReapply();
  return fresh;
}

int64_t refreshFQDNsAndRecover() {
  const auto before = nonEmptyFQDNAliases();
  const int64_t total = refreshFQDNs();
  recoverFQDNRefusals(before);
  return total;
}

void runTicker(std::chrono::steady_clock::duration period, const std::function<void()>& step,
               const std::function<bool()>& stop, const TickerClock& clock) {
  using Time = TickerClock::Time;
  const auto now = [&] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
  const auto sleepUntil = [&](Time t) {
    if (clock.sleepUntil) {
      clock.sleepUntil(t);
    } else {
      std::this_thread::sleep_until(t);
    }
  };
  const Time start = now();
  Time received = start;
  step();
  while (!stop()) {
    // The one tick held for us: the first that fell due after the last one
    // was taken; those due while it waited were dropped.
    const auto k = (received - start) / period + 1;
    const Time due = start + k * period;
    if (now() < due) sleepUntil(due);
    if (stop()) return;
    received = now();
    step();
  }
}

void startFQDNTicker() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      runTicker(
          kRefreshPeriod, [] { refreshFQDNsAndRecover(); }, [] { return false; });
    }).detach();
  });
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
    if (!failures.empty()) return Error(go::join(failures, "; "));
    return Error();
  }
  if (alias.type == "fqdn") {
    std::lock_guard lk(fqdnCacheMu);
    const auto it = fqdnCache.resolved.find(alias.name);
    if (it == fqdnCache.resolved.end()) {
      return errorf("fqdn alias {} has not resolved yet", go::quote(alias.name));
    }
    out = it->second;
    return Error();
  }
  out.assign(alias.entries.begin(), alias.entries.end());
  return Error();
}

std::vector<std::string> resolvedAliasEntries(const Alias& alias) {
  std::vector<std::string> out;
  resolvedAliasEntriesErr(alias, out);
  return out;
}

bool looksLikeFQDN(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (text.front() == '.' || text.back() == '.') return false;
  bool dot = false;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') dot = true;
    if (!alnum && c != '.' && c != '-') return false;
  }
  if (!dot) return false;
  // A hyphen at the edge of a label makes no host name, and one at the front
  // of the name would reach unbound-control as an option.
  for (const auto& label : go::split(text, ".")) {
    if (!label.empty() && (label.front() == '-' || label.back() == '-')) return false;
  }
  return true;
}

bool looksLikeCountryCode(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.size() != 2 || !letter(text[0]) || !letter(text[1])) return false;
  const auto codes = geoCountriesAvailable();
  if (codes.empty()) return true;
  const std::string upper = go::toUpper(text);
  return std::find(codes.begin(), codes.end(), upper) != codes.end();
}

}  // namespace zyt::objects
