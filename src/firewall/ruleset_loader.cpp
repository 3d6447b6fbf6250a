#include "firewall/ruleset_loader.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "firewall/compiler/iface_resolver.h"
#include "model/applied_policy.h"
#include "model/config_store.h"
#include "firewall/compiler/render_ruleset.h"
#include "platform/files.h"
#include "platform/guarded.h"
#include "platform/netlink.h"
#include "platform/root.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::firewall {

namespace {

// The last full listing saved to a file, as the ruleset of one generation
// showed it: the texts are in the file, here only their lengths and a
// digest of the whole, so that a file changed since is never taken for it.
// With the kernel's digest of the tables then, which tells a later commit
// of another table, or of some sets' elements only, from one of the rest.
struct KeptListing {
  std::string path;
  RulesetGeneration generation;
  std::vector<TableListing> tables;  // texts left empty
  std::vector<size_t> lengths;
  size_t digest = 0;
  TablesDigest tablesDigest;
};

std::vector<std::string> loadedTableNames() {
  return {kLoadedTables.begin(), kLoadedTables.end()};
}

using SetName = std::pair<std::string, std::string>;  // table, set

// The sets whose elements alone changed from `then` to `now`; nothing when
// anything else did.
std::optional<std::vector<SetName>> setsChangedAlone(const TablesDigest& then, const TablesDigest& now) {
  // The sets themselves are in the structure: both hold the same ones.
  if (then.structure != now.structure || then.elements.size() != now.elements.size()) return std::nullopt;
  std::vector<SetName> changed;
  for (const auto& [set, digest] : now.elements) {
    const auto it = then.elements.find(set);
    if (it == then.elements.end()) return std::nullopt;
    if (it->second != digest) changed.push_back(set);
  }
  return changed;
}

// A set name nft prints and reads as it stands, and never an option; an
// anonymous set ("__set0") belongs to its rule and never changes alone.
bool spliceableName(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

// The block of set `set` in a table's listing replaced by nft's listing of
// that set now: the same printer, in the same place. False when the block
// or the listing is not as expected.
bool spliceSet(std::vector<TableListing>& tables, const SetName& set) {
  const std::string& table = set.first;
  const std::string& name = set.second;
  if (!spliceableName(name)) return false;
  const auto listing = std::find_if(tables.begin(), tables.end(),
                                    [&](const TableListing& t) { return t.table == table; });
  if (listing == tables.end() || listing->error) return false;
  std::string& text = listing->text;
  const std::string head = "\tset " + name + " {\n";
  const size_t at = text.find("\n" + head);
  if (at == std::string::npos) return false;
  const size_t end = text.find("\n\t}\n", at + 1);
  if (end == std::string::npos) return false;
  RunResult r = tools::run("nft", {"list", "set", "inet", table, name}, {.outputToFile = true});
  const std::string open = "table inet " + table + " {\n";
  if (r.error || !r.out.starts_with(open + head) || !r.out.ends_with("\n\t}\n}\n")) return false;
  const std::string_view block = std::string_view(r.out).substr(open.size(), r.out.size() - open.size() - 2);
  text.replace(at + 1, end + 4 - (at + 1), block);
  return true;
}

// A holder of rank 4 (guarded.h): nft and the file are never used under it.
Guarded<std::optional<KeptListing>>& keptListing() {
  static auto& kept = *new Guarded<std::optional<KeptListing>>;
  return kept;
}

// The kept listing while the loaded tables are still those it shows: nothing
// was committed since, or only to other tables; or only some sets' elements
// changed, which nft then lists alone. The sets whose elements change with
// no commit are always listed again.
std::optional<std::vector<TableListing>> keptFullListing() {
  std::optional<KeptListing> kept = keptListing().copy();
  if (!kept) return std::nullopt;
  const auto now = nftRulesetGeneration();
  if (!now) return std::nullopt;
  const bool moved = *now != kept->generation;
  std::vector<SetName> changedSets;
  if (moved) {
    const auto digest = nftTablesDigest(loadedTableNames());
    if (!digest) return std::nullopt;
    auto changed = setsChangedAlone(kept->tablesDigest, *digest);
    if (!changed) return std::nullopt;
    changedSets = std::move(*changed);
  }
  // Equal structures: the live sets are those of the kept digest.
  const std::set<SetName>& live = kept->tablesDigest.live;
  const bool elementsCommitted =
      std::any_of(changedSets.begin(), changedSets.end(), [&](const SetName& set) { return !live.contains(set); });
  for (const SetName& set : live) {
    if (std::find(changedSets.begin(), changedSets.end(), set) == changedSets.end()) changedSets.push_back(set);
  }
  if (changedSets.size() > kSplicedSetsLimit) return std::nullopt;
  std::string text;
  if (readFile(kept->path, text) || std::hash<std::string_view>{}(text) != kept->digest) {
    return std::nullopt;
  }
  std::vector<TableListing> out = kept->tables;
  size_t at = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (at + kept->lengths[i] > text.size()) return std::nullopt;
    out[i].text = text.substr(at, kept->lengths[i]);
    at += kept->lengths[i];
  }
  if (at != text.size()) return std::nullopt;
  for (const SetName& set : changedSets) {
    if (!spliceSet(out, set)) return std::nullopt;
  }
  // Read within one generation: a commit while the tables were read could
  // have mixed two states.
  if ((moved || !changedSets.empty()) && nftRulesetGeneration() != now) return std::nullopt;
  // The file stands for the tables of this generation too.
  if (moved && !elementsCommitted) {
    keptListing().with([&](std::optional<KeptListing>& k) {
      if (k && k->path == kept->path && k->digest == kept->digest) k->generation = *now;
    });
  }
  return out;
}

std::vector<TableListing> listWithNft(ListingForm form) {
  std::vector<TableListing> out;
  for (const std::string_view table : kLoadedTables) {
    std::vector<std::string> args;
    if (form == ListingForm::Comparable) args = {"-s", "-t"};
    args.insert(args.end(), {"list", "table", "inet", std::string(table)});
    // nft prints a listing a line or less per write.
    RunResult r = tools::run("nft", std::move(args), {.outputToFile = true});
    out.push_back({table, r.error, std::move(r.out)});
  }
  return out;
}

// The network namespace's cookie and the generation count start again at
// every boot: the boot's id keeps a generation of one boot from standing for
// the same count after the next.
const std::string& bootId() {
  static const std::string id = [] {
    std::string text;
    (void)readFile(sysPath("/proc/sys/kernel/random/boot_id"), text);
    return std::string(text::trimSpace(text));
  }();
  return id;
}

std::string generationText(const RulesetGeneration& g) {
  return fmt::format("{}:{}:{}", bootId(), g.netns, g.id);
}

// The tables `script` loads, as `nft -s -t` lists them after loading it
// alone into an empty network namespace: the same printer over the same
// rules as the live tables right after that load.
Error listScriptAlone(std::string_view script, std::string& listing) {
  RulesetFile file;
  Error err = RulesetFile::createTemp("", "zyt-listing-*.nft", file);
  if (!err) err = file.write(script);
  if (err) return err;
  // A table the script does not hold is left out, as listLoadedTables does.
  static constexpr const char* kListAlone =
      "nft -f \"$1\" || exit\n"
      "nft -s -t list table inet zyt_user 2>/dev/null\n"
      "nft -s -t list table inet zyt_nat 2>/dev/null\n"
      "exit 0\n";
  RunResult r = tools::run("unshare", {"--net", "--", "bash", "-c", kListAlone, "bash", file.path()},
                           {.outputToFile = true});
  if (r.error) return errorf("{}: {}", r.error.message(), text::trimSpace(r.err));
  listing = std::move(r.out);
  return {};
}

// The last listing made alone, by the record's generation and script: the
// diff asks again and again while nothing moves. Rank 4 (guarded.h).
Guarded<std::optional<std::pair<std::string, std::string>>>& listedAlone() {
  static auto& kept = *new Guarded<std::optional<std::pair<std::string, std::string>>>;
  return kept;
}

}  // namespace

Error readFirewallConfigForLoad(FirewallConfigV2& cfg) {
  return readFirewallConfigForUpdate(cfg);
}

Error renderSavedRuleset(const FirewallConfigV2& cfg, std::string& script, RefusalRecords* report) {
  config::StrictReads reads;
  script = renderFirewallNftV2(LiveIfaceResolver{}, cfg, report);
  if (reads.error()) script.clear();
  return reads.error();
}

std::string atomicLoadText(std::string_view script) {
  std::string text =
      "add table inet zyt_user\n"
      "delete table inet zyt_user\n"
      "add table inet zyt_nat\n"
      "delete table inet zyt_nat\n";
  text.append(script);
  return text;
}

std::vector<TableListing> listLoadedTables(ListingForm form) {
  if (form == ListingForm::Full) {
    if (auto kept = keptFullListing()) return std::move(*kept);
  }
  return listWithNft(form);
}

Error saveLoadedTables(const std::string& path) {
  // Listed by nft: what is saved for boot is never an earlier saving.
  const auto before = nftRulesetGeneration();
  std::vector<TableListing> tables = listWithNft(ListingForm::Full);
  std::optional<TablesDigest> tablesDigest = nftTablesDigest(loadedTableNames());
  const auto after = nftRulesetGeneration();
  keptListing().with([](std::optional<KeptListing>& k) { k.reset(); });
  if (tables.front().error) return errorf("nft list table: {}", tables.front().error.message());
  const std::string text = joinListings(tables);
  if (Error err = writeFile(path, text, 0644)) return err;
  // A commit while nft listed could be half in the listing; without the
  // digest, nothing tells which sets to list again.
  if (!before || before != after || !tablesDigest) return {};
  KeptListing kept{path, *before, {}, {}, std::hash<std::string_view>{}(text),
                   std::move(*tablesDigest)};
  for (TableListing& t : tables) {
    kept.lengths.push_back(t.error ? 0 : t.text.size());
    t.text.clear();
  }
  kept.tables = std::move(tables);
  keptListing().with([&](std::optional<KeptListing>& k) { k = std::move(kept); });
  return {};
}

std::string joinListings(const std::vector<TableListing>& listings) {
  std::string text;
  for (const TableListing& l : listings) {
    if (!l.error) text += l.text;
  }
  return text;
}

Error recordLoad(const FirewallConfigV2& cfg, std::string script) {
  AppliedPolicy rec;
  takePolicyOf(cfg, rec);
  rec.script = std::move(script);
  if (const auto now = nftRulesetGeneration()) {
    rec.loaded_generation = generationText(*now);
  } else {
    rec.listing = joinListings(listLoadedTables(ListingForm::Comparable));
  }
  return writeAppliedPolicy(rec);
}

Error listingAfterLoad(const AppliedPolicy& rec, std::string_view live,
                       const std::optional<RulesetGeneration>& liveGeneration, std::string& out) {
  if (!rec.listing.empty() || rec.loaded_generation.empty()) {
    out = rec.listing;
    return {};
  }
  if (liveGeneration && generationText(*liveGeneration) == rec.loaded_generation) {
    out = std::string(live);
    return {};
  }
  const std::string key = rec.loaded_generation + '\n' + sha256sum(rec.script);
  if (auto hit = listedAlone().copy(); hit && hit->first == key) {
    out = std::move(hit->second);
    return {};
  }
  if (Error err = listScriptAlone(rec.script, out)) {
    return errorf("the tables as loaded could not be listed: {}", err.message());
  }
  listedAlone().with([&](auto& kept) { kept = std::make_pair(key, out); });
  return {};
}

Error RulesetFile::createTemp(const std::string& dir, std::string_view pattern,
                              RulesetFile& out) {
  return TempFile::create(dir, pattern, out.file_);
}

Error RulesetFile::createAt(const std::string& path, RulesetFile& out) {
  return TempFile::createAt(path, 0644, out.file_);
}

Error RulesetFile::write(std::string_view script) {
  Error err = file_.write(atomicLoadText(script));
  Error closed = file_.close();
  return err ? err : closed;
}

RunResult RulesetFile::check() const {
  return tools::run("nft", {"-c", "-f", path()}, {.combinedOutput = true});
}

RunResult RulesetFile::load() const {
  return tools::run("nft", {"-f", path()}, {.combinedOutput = true});
}

LoadOutcome checkAndLoad(RulesetFile& file, std::string_view script, LoadMode mode) {
  LoadOutcome out;
  if (Error err = file.write(script)) {
    out.failed = LoadOutcome::Stage::Write;
    out.error = err;
    return out;
  }
  RunResult r = file.check();
  if (r.error) {
    out.failed = LoadOutcome::Stage::Check;
    out.error = r.error;
    out.output = std::move(r.out);
    return out;
  }
  if (mode == LoadMode::CheckThenLoad) {
    r = file.load();
    if (r.error) {
      out.failed = LoadOutcome::Stage::Load;
      out.error = r.error;
      out.output = std::move(r.out);
      return out;
    }
  }
  out.ok = true;
  return out;
}

bool nftInetTableListed(std::string_view output, std::string_view name) {
  for (const std::string& line : text::split(output, "\n")) {
    const auto f = text::fields(line);
    if (f.size() == 3 && f[0] == "table" && f[1] == "inet" && f[2] == name) return true;
  }
  return false;
}

bool fwUserRulesInKernel() {
  const RunResult r = tools::run("nft", {"list", "tables", "inet"});
  if (r.error) return false;
  return nftInetTableListed(r.out, "zyt_user");
}

}  // namespace zyt::firewall
