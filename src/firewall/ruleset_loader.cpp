#include "firewall/ruleset_loader.h"

#include <functional>
#include <optional>

#include "firewall/compiler/iface_resolver.h"
#include "model/applied_policy.h"
#include "model/config_store.h"
#include "firewall/compiler/render_ruleset.h"
#include "platform/files.h"
#include "platform/guarded.h"
#include "platform/netlink.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::firewall {

namespace {

// The last full listing saved to a file, as the ruleset of one generation
// showed it: the texts are in the file, here only their lengths and a
// digest of the whole, so that a file changed since is never taken for it.
// With the kernel's digest of the tables then, which tells a later commit
// of another table from one of these.
struct KeptListing {
  std::string path;
  RulesetGeneration generation;
  std::vector<TableListing> tables;  // texts left empty
  std::vector<size_t> lengths;
  size_t digest = 0;
  std::optional<std::string> tablesDigest;
};

std::vector<std::string> loadedTableNames() {
  return {kLoadedTables.begin(), kLoadedTables.end()};
}

// Whether the loaded tables are still those of the kept listing: nothing
// was committed since, or only to other tables.
bool stillKept(KeptListing& kept) {
  const auto now = nftRulesetGeneration();
  if (!now) return false;
  if (*now == kept.generation) return true;
  if (!kept.tablesDigest || nftTablesDigest(loadedTableNames()) != kept.tablesDigest) return false;
  // Read within one generation: a commit while the tables were read could
  // have mixed two states.
  if (nftRulesetGeneration() != now) return false;
  kept.generation = *now;
  return true;
}

// A holder of rank 4 (guarded.h): nft and the file are never used under it.
Guarded<std::optional<KeptListing>>& keptListing() {
  static auto& kept = *new Guarded<std::optional<KeptListing>>;
  return kept;
}

std::optional<std::vector<TableListing>> keptFullListing() {
  std::optional<KeptListing> kept = keptListing().copy();
  if (!kept || !stillKept(*kept)) return std::nullopt;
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
  keptListing().with([&](std::optional<KeptListing>& k) {
    if (k && k->path == kept->path && k->digest == kept->digest) k->generation = kept->generation;
  });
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
  std::optional<std::string> tablesDigest = nftTablesDigest(loadedTableNames());
  const auto after = nftRulesetGeneration();
  keptListing().with([](std::optional<KeptListing>& k) { k.reset(); });
  if (tables.front().error) return errorf("nft list table: {}", tables.front().error.message());
  const std::string text = joinListings(tables);
  if (Error err = writeFile(path, text, 0644)) return err;
  // A commit while nft listed could be half in the listing.
  if (!before || before != after) return {};
  KeptListing kept{path, *before, {}, {}, std::hash<std::string_view>{}(text),
                   std::move(tablesDigest)};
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
  rec.listing = joinListings(listLoadedTables(ListingForm::Comparable));
  return writeAppliedPolicy(rec);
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
