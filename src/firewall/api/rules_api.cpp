#include "firewall/api/rules_api.h"

#include <array>
#include <map>

#include <fmt/core.h>

#include "core/api.h"
#include "core/per_version.h"
#include "core/reply.h"
#include "core/sessions.h"
#include "diagnostics/never_match.h"
#include "firewall/compiler/alias_sets.h"
#include "firewall/rule_validation.h"
#include "firewall/ruleset_loader.h"
#include "firewall/value_lists.h"
#include "model/config_store.h"
#include "objects/fqdn_blocks.h"
#include "platform/gzip.h"
#include "platform/guarded.h"
#include "platform/json_value.h"
#include "platform/write_precondition.h"

namespace zyt::firewall {

namespace {

// The members of the section the rule editor reads, as the section writes them.
constexpr std::string_view kEditorMembers[] = {
    "aliases", "default_policy", "gateways", "rules", "schedules", "service_groups",
    "services", "version", "zones"};
// The page's one member that is not read from the file.
constexpr std::string_view kLiveMember = "kernel_applied";

constexpr NeverMatchCheck kNeverMatch{diagnostics::neverMatchInputsChanged,
                                      diagnostics::impossibleRuleReason};

struct SaveRequest {
  json::Slice<FirewallRuleV2> rules;
  json::Map<std::string> default_policy;

  static constexpr std::string_view jsonName = "saveRequest";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("rules", &SaveRequest::rules),
                      json::field("default_policy", &SaveRequest::default_policy)};
  }
};

struct SaveReply {
  std::string note;
  int64_t saved = 0;
  json::Slice<StepFailure> warnings;  // the resolver's blocks, when they failed

  static constexpr std::string_view jsonName = "saveReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("note", &SaveReply::note),
                      json::field("saved", &SaveReply::saved),
                      json::field("warnings", &SaveReply::warnings, json::kOmitEmpty)};
  }
};

// The rules page as one version of the file gives it: the state's tag, and
// the reply's text before and after its one live member, "kernel_applied".
struct RulesPage {
  std::optional<api::Failure> failure;
  std::string tag;
  api::Reply::Part before, after;

  // The whole reply in gzip, for either answer of the kernel: made by the
  // first reader that accepts it.
  api::Reply::Part gzipped(bool applied) const {
    return packed->with([&](std::array<api::Reply::Part, 2>& byAnswer) {
      api::Reply::Part& p = byAnswer[applied];
      if (!p) {
        p = std::make_shared<const std::string>(gzipText(*before + liveText(applied) + *after));
      }
      return p;
    });
  }
  static std::string liveText(bool applied) { return applied ? "true" : "false"; }
  using Packed = Guarded<std::array<api::Reply::Part, 2>>;
  std::shared_ptr<Packed> packed = std::make_shared<Packed>();
};

// As the HTTP library judged it for the replies it compressed itself.
bool acceptsGzip(const api::Request& req) {
  return req.header("Accept-Encoding").find("gzip") != std::string::npos;
}

RulesPage makeRulesPage() {
  RulesPage page;
  // The tag and the page from one read of the file.
  config::SharedRead oneRead;
  std::string state;
  if (!rulesState()(state)) page.tag = stateTag(state);
  // The defaults in place of a section that cannot be decoded would show an
  // empty rule list, and a save from it would replace the stored one.
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(readFirewallConfigForUpdate, cfg)) {
    page.failure = *failure;
    return page;
  }
  cfg.version = 2;
  json::Value section;
  if (Error err = json::parseWhole(json::marshal(cfg), section)) {
    page.failure = api::internal(err.message());
    return page;
  }
  cfg = {};
  // The section's members beside what the editor is offered, keys in byte
  // order: those before "kernel_applied" and those after it.
  std::map<std::string, json::Value> head, tail;
  for (std::string_view key : kEditorMembers) {
    (key < kLiveMember ? head : tail)[std::string(key)] = std::move(section[std::string(key)]);
  }
  section = {};
  tail["valid_actions"] = offered(kOfferedActions);
  tail["valid_directions"] = offered(kOfferedDirections);
  tail["valid_endpoint_kinds"] = offered(kOfferedEndpointKinds);
  tail["valid_ip_versions"] = offered(kOfferedIPVersions);
  tail["valid_protocols"] = offered(kOfferedProtocols);
  std::string text = json::marshal(head);
  text.back() = ',';
  text += fmt::format("\"{}\":", kLiveMember);
  page.before = std::make_shared<const std::string>(std::move(text));
  text = json::marshal(tail);
  text.front() = ',';
  text.push_back('\n');
  page.after = std::make_shared<const std::string>(std::move(text));
  return page;
}

core::PerFileVersion<RulesPage>& rulesPages() {
  static core::PerFileVersion<RulesPage>& pages = *new core::PerFileVersion<RulesPage>;
  return pages;
}

// One page per version of the file, whatever the number of readers: a
// request holds a reference to it and the kernel's answer of the moment.
api::Result listRules(const api::Request& req) {
  const auto page = rulesPages().get(makeRulesPage);
  if (!page) return api::parked();  // answered once the page is made
  if (page->failure) return *page->failure;
  const bool applied = fwUserRulesInKernel();
  api::Reply reply =
      acceptsGzip(req)
          ? api::Reply::parts(200, {page->gzipped(applied)}, "application/json")
                .header("Content-Encoding", "gzip")
          : api::Reply::parts(
                200,
                {page->before, std::make_shared<const std::string>(RulesPage::liveText(applied)),
                 page->after},
                "application/json");
  if (!page->tag.empty()) reply.header("ETag", page->tag);
  return reply;
}

api::Result saveRules(const api::Request& req) {
  auto body = req.decode<SaveRequest>();
  const auto count = static_cast<int64_t>(body.rules.size());

  const FirewallUpdate r = updateFirewallConfig([&](FirewallConfigV2& cfg) -> config::Outcome {
    if (auto refusal = checkRules(body.rules, cfg, kNeverMatch)) return *refusal;
    normalizeRulePositions(body.rules);
    if (auto refusal = checkDefaultPolicy(body.default_policy)) return *refusal;
    cfg.rules = std::move(body.rules);
    cfg.rules.markNonNil();  // an absent list is saved as []
    if (!body.default_policy.empty()) cfg.default_policy = std::move(body.default_policy);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  // Only logs; after the write and outside the configuration lock, because
  // it takes the FQDN cache's lock, which a refresh holds across DNS lookups.
  validateAliasesResolvable(r.written.rules, r.written.aliases);
  const Steps blocks = objects::applyFqdnAliasDnsBlocks(r.written);
  return api::Reply::json(
      200, SaveReply{"Rules saved. Click Apply to push to live nftables.", count, blocks.warnings()});
}

}  // namespace

StoredState rulesState() {
  static const StoredState state = config::membersState("firewall", {"rules", "default_policy"});
  return state;
}

api::Result handleFirewallRulesGET(const api::Request& req) { return listRules(req); }

api::Result handleFirewallRulesPUT(const api::Request& req) { return saveRules(req); }

}  // namespace zyt::firewall
