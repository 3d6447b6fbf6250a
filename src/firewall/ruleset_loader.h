#pragma once
// The one way a rendered ruleset reaches nft, for the confirmed apply, the
// quiet re-apply and the preview alike: the saved section read strictly, the
// script written in its load form (both tables replaced in one batch) to a
// file made new for it, and nft checking and loading that very text. Checking
// the text that is loaded means nft judges a replacement of the live tables,
// never a merge into them, so a live element that overlaps a new one cannot
// fail a check that the load would pass.
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/compiler/render_report.h"
#include "model/applied_policy.h"
#include "model/firewall_v2.h"
#include "platform/error.h"
#include "platform/netlink.h"
#include "platform/process.h"
#include "platform/temp_file.h"

namespace zyt::firewall {

// The saved section for a road that loads or judges it: an error when the
// file cannot be read or a stored value cannot be decoded. The defaults that
// readFirewallConfigV2 falls back to are an allow-all policy; loading them in
// place of the live one would open the firewall.
Error readFirewallConfigForLoad(FirewallConfigV2& cfg);

// The saved configuration compiled against the host's live interfaces into
// `script`, the render's refusals copied to `report` when given. An error when
// a section the compiler reads beside it (the VPN's, the interface roles) is
// stored but cannot be read: its defaults would drop what it adds to the policy.
Error renderSavedRuleset(const FirewallConfigV2& cfg, std::string& script,
                         RefusalRecords* report = nullptr);

// The load form of a script: the user and NAT tables added and deleted in
// front of it, so that one nft run replaces both whole or changes nothing.
std::string atomicLoadText(std::string_view script);

// One ruleset in its load form, in a file of its own.
class RulesetFile {
 public:
  // A new file of a unique name in `dir` ("" is the system's temporary
  // directory) after `pattern` ("zyt-preview-*.nft"), removed at the end.
  static Error createTemp(const std::string& dir, std::string_view pattern, RulesetFile& out);
  // A file of a fixed name, created anew with mode 0644 and kept.
  static Error createAt(const std::string& path, RulesetFile& out);

  // Writes the load form of `script` and closes the file.
  Error write(std::string_view script);
  // nft -c -f: nothing is loaded. Combined output.
  RunResult check() const;
  // nft -f. Combined output.
  RunResult load() const;

  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
};

// The tables every load replaces whole, in the order they are listed.
inline constexpr std::array<std::string_view, 2> kLoadedTables = {"zyt_user", "zyt_nat"};

struct TableListing {
  std::string_view table;
  Error error;       // nft could not list it (as a rule: it is not loaded)
  std::string text;  // nft's standard output
};
enum class ListingForm {
  // Counters and set elements included: loads back as it was, the counters
  // of a kept listing (below) those of when it was saved.
  Full,
  Comparable,  // "-s -t": without counters and set elements, which change by themselves
};
// The full form is read back from the file saveLoadedTables last wrote, and
// the tables' digest it took then, when the kernel has committed nothing
// since nft listed it, or nothing to these
// tables (their running state aside), and the file still holds it: nft
// takes seconds to list a large table. When only the elements of a few named
// sets changed, nft lists those sets alone and their blocks replace the
// file's; so are the sets whose elements time out or that packets fill,
// every time. More sets than kSplicedSetsLimit, and nft lists the tables.
inline constexpr size_t kSplicedSetsLimit = 8;
std::vector<TableListing> listLoadedTables(ListingForm form);
// Writes the full listing of the tables (joinListings) to `path`, mode 0644,
// and keeps it for listLoadedTables. Nothing is written without a user table:
// the error says why.
Error saveLoadedTables(const std::string& path);
// The texts of the tables that were listed, in order.
std::string joinListings(const std::vector<TableListing>& listings);

// After a successful load: records the policy that `cfg` holds, the script
// loaded and the ruleset generation now, for the next quiet re-apply and the
// diff. The comparable listing of the tables waits until the diff asks (nft
// takes seconds to list a large policy); only where the generation cannot
// be read is it taken now.
Error recordLoad(const FirewallConfigV2& cfg, std::string script);

// The comparable listing of the tables right after the load `rec` records.
// `live` is their comparable listing now and `liveGeneration` the ruleset
// generation it was listed in, if one held throughout. A record's own
// listing comes first; while the generation is the load's, the live tables
// are the loaded ones; after any commit since (which may have changed them),
// the tables the record's script loads, listed by nft in a network
// namespace of its own. An error when that cannot be done.
Error listingAfterLoad(const AppliedPolicy& rec, std::string_view live,
                       const std::optional<RulesetGeneration>& liveGeneration, std::string& out);

enum class LoadMode { CheckOnly, CheckThenLoad };

struct LoadOutcome {
  enum class Stage { Write, Check, Load };
  bool ok = false;
  Stage failed = Stage::Write;  // the step that failed, when not ok
  Error error;                  // its error
  std::string output;           // nft's output of that step
};

// Writes `script` to `file`, checks it and, in CheckThenLoad, loads the same
// file; stops at the first failure.
LoadOutcome checkAndLoad(RulesetFile& file, std::string_view script, LoadMode mode);

// Whether nft lists a table "inet zyt_user" (loaded at all, not necessarily
// matching the saved rules); false when nft is missing or fails.
bool fwUserRulesInKernel();

// Some line of the output, split at runs of white space, is exactly the
// three fields "table", "inet" and the name.
bool nftInetTableListed(std::string_view output, std::string_view name);

}  // namespace zyt::firewall
