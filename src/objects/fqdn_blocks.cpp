#include "objects/fqdn_blocks.h"

#include <set>

#include <map>
#include <mutex>

#include "objects/alias_resolution.h"
#include "platform/daemon_file.h"
#include "platform/files.h"
#include "model/restore_registry.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"

namespace zyt::objects {

namespace {

const WrittenFile& kBlockFile = declareWrittenFile(std::string(fqdnAliasDnsBlockFile), 0644);

constexpr std::string_view kEmptyForm = "server:\n";

// Every call writes the same temporary sibling and reads back the last file,
// so applies run one at a time. A feature lock: rank 2 in guarded.h.
std::mutex applyMu;

bool exemptFromBlocking(std::string_view name) {
  if (name == updateServiceDomain) return true;
  return name.size() > updateServiceDomain.size() && name.ends_with(updateServiceDomain) &&
         name[name.size() - updateServiceDomain.size() - 1] == '.';
}

void countEndpoint(const firewall::Endpoint& ep, const AliasMap& aliases,
                   std::set<std::string>& out) {
  if (ep.kind != "alias" || ep.name.empty()) return;
  const auto it = aliases.find(ep.name);
  if (it == aliases.end() || it->second.type != "fqdn") return;
  for (const auto& entry : it->second.entries) {
    std::string name(text::trimSpace(text::toLower(entry)));
    if (name.empty() || exemptFromBlocking(name)) continue;
    out.insert(std::move(name));
  }
}

// A resolver that does not answer must not hold up a rules save.
constexpr std::chrono::seconds kResolverDeadline{30};

// The resolver keeps its old answers when this fails: said in the log and
// in `steps`, which the caller's reply lists.
void unboundControl(std::vector<std::string> args, Steps& steps) {
  const std::string what = "unbound-control " + text::join(args, " ");
  const RunResult r = tools::run("unbound-control", std::move(args),
                                 {.combinedOutput = true, .timeout = kResolverDeadline});
  if (!steps.check(what, r)) {
    logf("fqdn-alias dns block: {}: {}: {}", what, r.error.message(), text::trimSpace(r.out));
  }
}

DaemonFile blockFile(bool checked) {
  DaemonFile f;
  f.path = kBlockFile.path;
  f.mode = kBlockFile.mode;
  f.check = DaemonFile::Check::InPlace;
  if (checked) f.checkArgv = tools::unboundCheckconfArgv();
  f.reloadArgv = tools::unboundControlArgv({"reload"});
  f.deadline = kResolverDeadline;
  return f;
}

std::string blockFileText(const std::set<std::string>& names) {
  std::string text =
      "# Managed by zyt-api \xe2\x80\x94 FQDN-alias BLOCK rules -> domain blocks.\n"
      "# Do not edit by hand; regenerated on every firewall apply.\n"
      "server:\n";
  for (const auto& name : names) {
    text += "    local-zone: " + text::quote(name) + " always_nxdomain\n";
  }
  return text;
}

// A name the resolver takes in a local-zone line, made of the characters
// an FQDN alias entry is made of.
bool blockableName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') || ++label > 63) return false;
  }
  return true;
}

[[maybe_unused]] const bool kBlockFormRegistered = [] {
  appliance::registerResolverFileForm(std::string(fqdnAliasDnsBlockFile),
                                      [] { return blockFileText({"blocked.example"}); });
  // A restore brings back the blocks of names, in either of the writer's
  // forms.
  appliance::registerRestoreOwner(
      {.path = std::string(fqdnAliasDnsBlockFile).substr(1),
       .owner = "the FQDN-alias blocks",
       .take = [](std::string_view text, std::string& rendered) -> appliance::OwnerRefusal {
         if (text == kEmptyForm) {
           rendered = std::string(kEmptyForm);
           return {};
         }
         constexpr std::string_view head = "    local-zone: \"", tail = "\" always_nxdomain";
         std::set<std::string> names;
         const std::vector<std::string> lines = text::split(text, "\n");
         for (size_t i = 0; i < lines.size(); ++i) {
           const std::string& l = lines[i];
           if (!l.starts_with(head) || !l.ends_with(tail)) continue;
           const std::string name = l.substr(head.size(), l.size() - head.size() - tail.size());
           if (!blockableName(name)) return {static_cast<int>(i) + 1, "not a name an FQDN alias blocks"};
           names.insert(name);
         }
         rendered = blockFileText(names);
         return appliance::sameAsRendered(text, rendered, "the FQDN-alias blocks");
       },
       .mode = kBlockFile.mode});
  return true;
}();

}  // namespace

std::set<std::string> collectFqdnBlockDomainsForTest(const firewall::FirewallConfigV2& cfg) {
  const AliasMap aliases = aliasesMap(cfg.aliases);
  std::set<std::string> out;
  for (const auto& rule : cfg.rules) {
    if (!rule.enabled || (rule.action != "block" && rule.action != "reject")) continue;
    countEndpoint(rule.source, aliases, out);
    countEndpoint(rule.destination, aliases, out);
  }
  return out;
}

std::vector<std::string> readFqdnBlockedDomains() {
  std::vector<std::string> out;
  std::string text;
  if (readFile(sysPath(fqdnAliasDnsBlockFile), text)) return out;
  for (const auto& raw : text::split(text, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (!line.starts_with("local-zone:")) continue;
    const size_t open = line.find('"');
    if (open == std::string_view::npos) continue;
    const size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    out.emplace_back(line.substr(open + 1, close - open - 1));
  }
  return out;
}

void flushUnboundZones(const std::vector<std::string>& names, Steps& steps) {
  for (const auto& name : names) {
    if (name.empty()) continue;
    // The file may have been edited by hand: only a host name becomes an
    // argument.
    if (!looksLikeFQDN(name)) {
      logf("fqdn-alias dns block: not flushing {}: not a valid domain name", text::quote(name));
      continue;
    }
    unboundControl({"flush_zone", name}, steps);
  }
}

Steps applyFqdnAliasDnsBlocks(const firewall::FirewallConfigV2& cfg) {
  std::lock_guard lk(applyMu);
  Steps steps;
  std::set<std::string> names;
  for (const auto& name : collectFqdnBlockDomainsForTest(cfg)) {
    // The resolver reads no escapes inside quotes: only plain host names go in.
    if (!looksLikeFQDN(name)) {
      logf("fqdn-alias dns block: skipping {}: not a valid domain name", text::quote(name));
      continue;
    }
    names.insert(name);
  }
  const std::vector<std::string> previous = readFqdnBlockedDomains();

  if (names.empty()) {
    // The empty form is a fixed text that names nothing: no check needed.
    const DaemonFileResult r = installDaemonFile(blockFile(false), kEmptyForm);
    // The reload also drops the resolver's cache: it runs even when the
    // file could not be written.
    if (r.failed == DaemonFileStep::Write || r.failed == DaemonFileStep::Rename) {
      (void)steps.check("fqdn-alias dns block file", r.error);
      unboundControl({"reload"}, steps);
    } else if (r) {
      (void)steps.check("fqdn-alias dns block file", r.error, r.output);
    }
    flushUnboundZones(previous, steps);
    return steps;
  }

  // The main configuration includes the file: it is judged where it lives.
  const DaemonFileResult r = installDaemonFile(blockFile(true), blockFileText(names));
  switch (r.failed) {
    case DaemonFileStep::Write:
      logf("fqdn-alias dns block: write: {}", r.error.message());
      (void)steps.check("fqdn-alias dns block file", r.error);
      return steps;
    case DaemonFileStep::Rename:
      logf("fqdn-alias dns block: rename: {}", r.error.message());
      (void)steps.check("fqdn-alias dns block file", r.error);
      return steps;
    case DaemonFileStep::Check:
      // The previous file is back already. After a refusal nothing stays
      // blocked: the empty form follows, checked like any other, and when
      // even that is refused the previous file stays and nothing reloads.
      logf("fqdn-alias dns block: invalid unbound config, reverting: {}: {}", r.error.message(),
           r.output);
      if (r.restoreError) {
        logf("fqdn-alias dns block: put back previous file: {}", r.restoreError.message());
      }
      (void)steps.check("fqdn-alias dns block check", r.error, r.output);
      if (const DaemonFileResult empty = installDaemonFile(blockFile(true), kEmptyForm)) {
        (void)steps.check("fqdn-alias dns block empty form", empty.error, empty.output);
      }
      return steps;
    case DaemonFileStep::Reload:
      logf("fqdn-alias dns block: unbound reload: {}: {}", r.error.message(), r.output);
      (void)steps.check("unbound-control reload", r.error, r.output);
      break;
    case DaemonFileStep::Done:
      logf("fqdn-alias dns block: blocked {} domain(s) by name from FQDN aliases", names.size());
      break;
  }
  std::vector<std::string> gone;
  for (const auto& name : previous) {
    if (!names.count(name)) gone.push_back(name);
  }
  flushUnboundZones(gone, steps);
  return steps;
}

}  // namespace zyt::objects
