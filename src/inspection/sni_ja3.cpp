#include "inspection/sni_ja3.h"

#include <fmt/core.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <unordered_set>

#include "model/config_store.h"
#include "inspection/ascii_text.h"
#include "inspection/engine_locks.h"
#include "inspection/threat_feeds.h"
#include "inspection/threat_outputs.h"
#include "platform/daemon_file.h"
#include "platform/written_files.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

[[maybe_unused]] const WrittenFile& kSniRulesDecl = declareWrittenFile(std::string(kSniRulesFile), 0644);

}  // namespace

std::mutex sniLock;

namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validHash(std::string_view h) {
  if (h.size() != 32) return false;
  for (char c : h) {
    if (!isHex(c)) return false;
  }
  return true;
}

JA3Entry ja3(std::string hash, std::string family, std::string description, bool enabled) {
  return JA3Entry{std::move(hash), std::move(family), std::move(description), enabled};
}

template <class Fn>
void eachLineOf(const std::string& text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    fn(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
  }
}

json::Time now() { return json::Time{text::nowUnixNano(), std::nullopt}; }

}  // namespace

std::vector<JA3Entry> defaultJA3List() {
  return {
      ja3("a0e9f5d64349fb13191bc781f81f42e1", "Cobalt Strike", "Common Cobalt Strike profile", true),
      ja3("72a589da586844d7f0818ce684948eea", "Cobalt Strike (default)", "Default Cobalt Strike Java",
          true),
      ja3("37f463bf4616ecd445d4a1937da06e19", "Trickbot", "Trickbot SSL client", true),
      ja3("0d8fff5e35cda5b07c4ce64786cdbf04", "Sliver C2", "Sliver framework default", true),
      ja3("e7d705a3286e19ea42f587b344ee6865", "Empire", "Empire C2 framework", true),
      ja3("b32309a26951912be7dba376398abc3b", "Metasploit", "Metasploit meterpreter SSL", true),
      ja3("51c64c77e60f3980eea90869b68c58a8", "Tor", "Tor browser client fingerprint", false),
  };
}

Error seedDefaultSniJa3() {
  const auto r = firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
    SniJa3Config& s = cfg.sni_ja3;
    // Only a record never configured: an emptied list is stored [].
    if (!s.ja3.isNil() || s.enabled) return config::unchanged();
    s.enabled = true;
    s.sni_override_allow = json::Slice<std::string>::emptyList();
    s.sni_override_block = json::Slice<std::string>::emptyList();
    s.ja3 = json::Slice<JA3Entry>(defaultJA3List());
    return config::write();
  });
  return r.error;
}

Error validateSniJa3(const SniJa3Config& cfg) {
  for (const auto& e : cfg.ja3) {
    if (e.hash.size() != 32) return errorf("JA3 hash must be 32 hex chars: {}", e.hash);
    for (char c : e.hash) {
      if (!isHex(c)) return errorf("JA3 hash has non-hex char: {}", e.hash);
    }
    if (hasControl(e.family)) return errorf("JA3 family must be one line: {}", e.family);
  }
  for (const auto* list : {&cfg.sni_override_allow, &cfg.sni_override_block}) {
    for (const auto& name : *list) {
      const std::string_view n = trimBlank(name);
      if (!n.empty() && !validThreatDomain(n)) return errorf("invalid SNI name: {}", name);
    }
  }
  return {};
}

std::string suricataEscapeContent(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '"' || c == ';') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

SniRules buildSniRules(const SniJa3Config& cfg, const std::vector<std::string>& threatAllowlist) {
  NameSet allowed;
  const std::vector<std::string>* lists[] = {&cfg.sni_override_allow, &threatAllowlist};
  for (const auto* list : lists) {
    for (const auto& e : *list) allowed.insert(lowerASCII(trimBlank(e)));
  }
  auto isAllowed = [&allowed](const std::string& name) {
    return allowed.find(name) != allowed.end() || isAllowedSubdomain(name, allowed);
  };

  // Forced names head the list; a forced name is no longer a threat name.
  std::vector<std::string> names;
  std::unordered_set<std::string> forced;
  for (const auto& raw : cfg.sni_override_block) {
    std::string name = lowerASCII(trimBlank(raw));
    if (name.empty() || allowed.count(name) != 0 || !validThreatDomain(name)) continue;
    forced.insert(name);
    names.push_back(std::move(name));
  }
  // Any distinct threat names may fill the rest, so reading stops adding
  // once the list is full.
  std::unordered_set<std::string> threat;
  threat.reserve(kMaxSniRules);
  size_t invalid = 0;
  auto full = [&] { return names.size() + threat.size() >= kMaxSniRules; };
  auto consider = [&](std::string name) {
    if (name.empty() || isAllowed(name) || forced.count(name) != 0) return;
    // Only a plain name may reach a rule's content.
    if (!validThreatDomain(name)) {
      ++invalid;
      return;
    }
    threat.insert(std::move(name));
  };
  std::string text;
  if (!readFile(sysPath(kThreatDomainsFile), text)) {
    eachLineOf(text, [&](std::string_view line) {
      if (full()) return;
      const size_t a = line.find('"');
      if (a == std::string_view::npos) return;
      const size_t b = line.find('"', a + 1);
      if (b == std::string_view::npos) return;
      consider(lowerASCII(line.substr(a + 1, b - a - 1)));
    });
  }
  if (!readFile(sysPath(kThreatURLFile), text)) {
    eachLineOf(text, [&](std::string_view line) {
      if (full() || trimBlank(line).empty()) return;
      consider(domainFromURL(line));
    });
  }
  if (invalid > 0) logRaw(fmt::format("[sni-ja3] skipped {} invalid names\n", invalid));

  for (const auto& n : threat) {
    if (names.size() >= kMaxSniRules) break;
    names.push_back(n);
  }
  if (names.size() > kMaxSniRules) names.resize(kMaxSniRules);

  std::vector<const JA3Entry*> ja3s;
  for (const auto& e : cfg.ja3) {
    if (e.enabled && validHash(e.hash) && !hasControl(e.family)) ja3s.push_back(&e);
  }

  SniRules out;
  out.sni = static_cast<int64_t>(names.size());
  out.ja3 = static_cast<int64_t>(ja3s.size());
  std::string& s = out.text;
  s.reserve(names.size() * 160 + 512);
  s += "# ZYT SNI/JA3 blocking rules \xe2\x80\x94 auto-generated, do not edit\n# Generated: ";
  s += text::formatRFC3339(text::nowUnixNano());
  s += fmt::format("\n# SNI count: {}, JA3 count: {}\n\n", out.sni, out.ja3);
  int sid = 9100001;
  for (const auto& n : names) {
    const std::string e = suricataEscapeContent(n);
    // The dot keeps notevil.com apart from evil.com; dotprefix lets the
    // name itself match too.
    s += fmt::format(
        "drop tls any any -> any any (msg:\"ZYT SNI BLOCK {}\"; tls.sni; dotprefix; "
        "content:\".{}\"; endswith; nocase; sid:{}; rev:1;)\n",
        e, e, sid++);
  }
  sid = 9200001;
  for (const JA3Entry* e : ja3s) {
    s += fmt::format(
        "drop tls any any -> any any (msg:\"ZYT JA3 BLOCK {}\"; ja3.hash; "
        "content:\"{}\"; sid:{}; rev:1;)\n",
        suricataEscapeContent(e->family), lowerASCII(e->hash), sid++);
  }
  return out;
}

Error regenerateSniRules() {
  std::lock_guard<std::mutex> lock(sniLock);
  SniJa3Config sni;
  json::Slice<std::string> allowlist;
  firewall::viewFirewallMembers({"sni_ja3", "threat_intel"},
                                [&](const firewall::FirewallConfigV2& cfg) {
                                  sni = cfg.sni_ja3;
                                  allowlist = cfg.threat_intel.allowlist;
                                });
  if (!sni.enabled) {
    (void)installDaemonFile({.path = std::string(kSniRulesFile)}, "# SNI/JA3 blocking disabled\n");
    return reloadSuricataRulesOnSocket();
  }
  const SniRules rules = buildSniRules(sni, allowlist);
  if (const DaemonFileResult r = installDaemonFile({.path = std::string(kSniRulesFile)}, rules.text)) {
    return wrapError("write rules", r.error);
  }
  if (Error err = ensureSuricataIncludesSNIRules()) {
    logRaw("[sni-ja3] include warn: " + err.message() + "\n");
  }
  writeSniJa3Stats(rules.sni, rules.ja3, now(), 0);
  return reloadSuricataRulesOnSocket();
}

Error ensureSuricataIncludesSNIRules() {
  std::lock_guard<std::mutex> lock(ipsEngineMu);
  const std::string path = sysPath(kSuricataConfig);
  std::string text;
  if (Error err = readFile(path, text)) return err;
  if (text.find("zyt-sni.rules") != std::string::npos) return {};
  std::vector<std::string> lines = text::split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!text::trimSpace(lines[i]).starts_with("rule-files:")) continue;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, "  - zyt-sni.rules");
    return installDaemonFile({.path = std::string(kSuricataConfig)}, text::join(lines, "\n")).error;
  }
  return Error("rule-files: not found in suricata.yaml");
}

Error reloadSuricataRulesOnSocket() {
  RunOptions o;
  o.argv = tools::suricataReloadRulesArgv(sysPath(kSuricataCommandSocket));
  o.combinedOutput = true;
  const RunResult r = runProcess(o);
  if (r.error) return errorf("suricatasc reload: {}: {}", r.error.message(), r.out);
  return {};
}

void writeSniJa3Stats(int64_t sni, int64_t ja3, json::Time when, int64_t blocks) {
  SniJa3Stats s;
  s.sni_rules_active = sni;
  s.ja3_rules_active = ja3;
  s.last_generated = when;
  s.blocks_today = blocks;
  (void)mkdirAll(sysPath(kThreatDir), 0755);
  (void)writeFile(sysPath(kSniJa3StatsFile), json::marshalIndent(s), 0644);
}

SniJa3Stats readSniJa3Stats() {
  SniJa3Stats s;
  std::string text;
  if (readFile(sysPath(kSniJa3StatsFile), text)) return s;
  json::Value v;
  if (!json::parseWhole(text, v) && v.is_object()) {
    auto integer = [&v](const char* key, int64_t& out) {
      const auto it = v.find(key);
      if (it != v.end() && it->is_number_integer()) out = it->get<int64_t>();
    };
    integer("sni_rules_active", s.sni_rules_active);
    integer("ja3_rules_active", s.ja3_rules_active);
    if (const auto it = v.find("last_generated"); it != v.end() && it->is_string()) {
      int offset = 0;
      if (auto t = text::parseRFC3339(it->get<std::string>(), offset)) {
        s.last_generated = json::Time{*t, offset};
      }
    }
  }
  s.blocks_today = 0;
  std::ifstream eve(sysPath(kEveLog));
  std::string line;
  while (std::getline(eve, line)) {
    if (line.find("ZYT SNI BLOCK") != std::string::npos ||
        line.find("ZYT JA3 BLOCK") != std::string::npos) {
      ++s.blocks_today;
    }
  }
  return s;
}

void startSniJa3Ticker() {
  spawnTask("sni-ja3 ticker", [] {
    std::this_thread::sleep_for(loopWait("ZYT_TEST_SNI_JA3_FIRST_MS", std::chrono::seconds(90)));
    (void)runGuarded("sni-ja3 regenerate", [] { (void)regenerateSniRules(); });
    for (;;) {
      std::this_thread::sleep_for(loopWait("ZYT_TEST_SNI_JA3_PERIOD_MS", std::chrono::minutes(15)));
      (void)runGuarded("sni-ja3 regenerate", [] {
        bool enabled = false;
        firewall::viewFirewallMembers(
            {"sni_ja3"}, [&](const firewall::FirewallConfigV2& cfg) { enabled = cfg.sni_ja3.enabled; });
        if (enabled) (void)regenerateSniRules();
      });
    }
  });
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::SniJa3Stats);
