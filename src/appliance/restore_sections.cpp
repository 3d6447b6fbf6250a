#include "appliance/restore_sections.h"

#include <algorithm>

#include <fmt/core.h>

#include "model/interfaces_conf.h"
#include "appliance/interfaces.h"
#include "model/config_store.h"
#include "objects/aliases.h"
#include "objects/gateways.h"
#include "objects/nat_rules.h"
#include "objects/rule_groups.h"
#include "objects/schedules.h"
#include "objects/services.h"
#include "objects/static_routes.h"
#include "objects/zones.h"
#include "firewall/rule_validation.h"
#include "inspection/dos.h"
#include "inspection/file_filter.h"
#include "inspection/ips_signatures.h"
#include "inspection/sni_ja3.h"
#include "inspection/ssl_inspect.h"
#include "inspection/threat_feeds.h"
#include "platform/text.h"
#include "platform/json_tape.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

// The first failure of a list, named by its index and the item's id.
template <class List, class Check>
Error firstFailure(std::string_view what, List& list, Check check) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (Error e = check(list[i])) return errorf("{} {}: {}", what, i, e.message());
  }
  return {};
}

template <class V>
Error checkFirewallSection(const V& v, firewall::FirewallConfigV2& cfg) {
  if (Error e = decodeSectionStrict(v, cfg)) return e;
  for (const auto& [chain, verdict] : cfg.default_policy) {
    if (chain != "input" && chain != "forward" && chain != "output") {
      return Error("invalid default policy chain " + chain);
    }
    if (verdict != "accept" && verdict != "drop") {
      return Error("invalid default policy verdict " + verdict);
    }
  }
  if (Error e =
          firstFailure("alias", cfg.aliases, [](auto& a) { return objects::validateAlias(a); }))
    return e;
  if (Error e = firstFailure("schedule", cfg.schedules,
                             [](auto& s) { return objects::validateSchedule(s); })) {
    return e;
  }
  if (Error e = firstFailure("zone", cfg.zones, [](auto& z) { return objects::validateZone(z); }))
    return e;
  if (Error e = firstFailure("service", cfg.services,
                             [](auto& s) { return objects::validateService(s); })) {
    return e;
  }
  if (Error e = firstFailure("service group", cfg.service_groups, [&cfg](auto& g) {
        return objects::validateServiceGroupMembers(cfg, g);
      })) {
    return e;
  }
  if (Error e = firstFailure("gateway", cfg.gateways,
                             [](auto& g) { return objects::validateGateway(g); })) {
    return e;
  }
  if (Error e = firstFailure("static route", cfg.static_routes,
                             [](auto& r) { return objects::validateStaticRoute(r); })) {
    return e;
  }
  if (Error e =
          firstFailure("nat rule", cfg.nat, [](auto& r) { return objects::validateStoredNATRule(r); })) {
    return e;
  }
  if (Error e = firstFailure("rule group", cfg.rule_groups,
                             [](auto& g) { return objects::validateRuleGroup(g); })) {
    return e;
  }
  const firewall::AliasesByName aliases = firewall::aliasTypes(cfg.aliases);
  firewall::SchedulesById schedules;
  for (const auto& s : cfg.schedules) schedules[s.id] = s;
  const objects::ZoneMap zones = objects::zonesMap(cfg.zones);
  if (Error e = firstFailure("rule", cfg.rules, [&](auto& r) {
        if (Error err = firewall::validateStoredRuleV2(r, aliases, schedules)) return err;
        return objects::validateRuleZones(r, zones);
      })) {
    return e;
  }
  // The layer records, each by the check its own save makes.
  const std::pair<const char*, Error> layers[] = {
      {"sni_ja3", inspection::validateSniJa3(cfg.sni_ja3)},
      {"dos", inspection::validateDos(cfg.dos)},
      {"threat_intel", inspection::validateThreatIntel(cfg.threat_intel)},
      {"ssl_inspect", inspection::validateSSLInspect(cfg.ssl_inspect)},
      {"inspection: file_filter", inspection::validateFileFilter(cfg.inspection.file_filter)},
  };
  for (const auto& [name, e] : layers) {
    if (e) return errorf("{}: {}", name, e.message());
  }
  if (Error e = inspection::validateCustomSignatures(cfg.ips.custom_rules)) {
    return errorf("ips: {}", e.message());
  }
  return {};
}

// As the interface page's save checks each entry.
Error checkInterfacesSection(const json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return Error(std::string("expected an object, got ") + json::detail::jsonKind(v));
  for (const auto& [name, entry] : v.items()) {
    IfaceConfig c;
    if (Error e = decodeSectionStrict(entry, c))
      return errorf("{}: {}", text::quote(name), e.message());
    if (Error e = checkIfaceConfig(name, c)) return e;
  }
  return {};
}

// In the table before anything can restore: whatever links the restore
// links these checks with it.
[[maybe_unused]] const bool registered = [] {
  // Checked where it is decoded, once: the restore's reply reads it.
  registerRestoreSection("firewall", nullptr);
  registerRestoreSection("interfaces", checkInterfacesSection);
  return true;
}();

}  // namespace

Error checkConfigText(std::shared_ptr<RestoredDocument> doc, std::string& key, RestoredConfig& kept);

Error checkRestoredConfig(std::string_view text, std::string& key) {
  key.clear();
  if (Error e = config::sizeRefusal(text.size())) return e;
  RestoredConfig kept;
  return checkConfigText(std::make_shared<RestoredDocument>(std::string(text)), key, kept);
}

namespace {

// The sections of `doc`, an object of `tape` or a Value, each checked as its
// table says; their names and the firewall section as decoded go to `kept`.
template <class V>
Error checkSections(const V& doc, const json::Tape& tape, std::string& key, RestoredConfig& kept) {
  const std::vector<std::string> sections = restoreSectionNames();
  for (size_t i = 0, n = json::detail::sizeOf(doc); i < n; ++i) {
    const std::string name(json::detail::keyAt(doc, i));
    const auto& section = json::detail::memberAt(doc, i);
    const bool again = std::find(kept.sections.begin(), kept.sections.end(), name) != kept.sections.end();
    if (!again) kept.sections.push_back(name);
    RestoreSectionCheck check;
    const bool known = findRestoreSection(name, check);
    key = name;
    // Its reader would take both in turn, each check only one: refused, as a
    // second spelling of it is.
    if (known && again) return Error("repeats the section " + text::quote(name));
    if (!known) {
      // A key no writer owns is kept by start-up and every save, so the
      // restore keeps it too, as it stands; one that a section's reader
      // could take for its own is not such a key.
      for (const std::string& s : sections) {
        if (json::detail::equalFoldKey(s, name)) return Error("differs from the section " + text::quote(s) + " only in case");
      }
      continue;
    }
    if (name == "firewall") {
      auto decoded = std::make_shared<firewall::FirewallConfigV2>();
      if (Error e = checkFirewallSection(section, *decoded)) return e;
      kept.firewall = std::move(decoded);
    } else if (check) {
      Error e;
      if constexpr (std::is_same_v<V, json::Value>) {
        e = check(section);
      } else {
        e = check(tape.build(section));
      }
      if (e) return e;
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<const json::Value> RestoredDocument::built() const {
  std::lock_guard lk(mu_);
  return tree_;
}

std::shared_ptr<const json::Value> RestoredDocument::whole() const {
  // Built once, and not under mu_: a reader of one key meanwhile takes it
  // from the tape.
  std::lock_guard building(building_);
  if (auto tree = built()) return tree;
  auto tree = std::make_shared<const json::Value>(tape_.build(tape_.root()));
  std::lock_guard lk(mu_);
  tree_ = tree;
  return tree;
}

void RestoredDocument::picked(std::span<const json::KeyFilter> levels, json::Value& out) const {
  if (const auto tree = built()) {
    out = json::pickMembers(*tree, levels);
  } else {
    out = tape_.buildPicking(tape_.root(), levels);
  }
}

Error checkConfigText(std::shared_ptr<RestoredDocument> doc, std::string& key, RestoredConfig& kept) {
  const std::string_view text = doc->text_;
  key.clear();
  kept = {};
  if (Error e = config::sizeRefusal(text.size())) return e;
  // Read flat when it can be: the value tree of a large policy costs more
  // than everything else the restore does.
  Error e;
  if (doc->tape_.read(text)) {
    const json::TapeValue top = doc->tape_.root();
    if (json::detail::kindOf(top) != json::detail::Kind::Object) return Error("not a JSON object");
    e = checkSections(top, doc->tape_, key, kept);
  } else {
    auto parsed = std::make_shared<json::Value>();
    if (Error err = json::parseWhole(text, *parsed)) return err;
    if (!parsed->is_object()) return Error("not a JSON object");
    e = checkSections(*parsed, doc->tape_, key, kept);
    doc->tree_ = std::move(parsed);
    doc->text_ = {};
    doc->file_ = {};
    doc->owned_ = {};
  }
  if (e) {
    kept = {};
    return e;
  }
  key.clear();
  kept.checked = true;
  kept.document = std::move(doc);
  return {};
}

Error checkRestoredConfig(MappedFile text, std::string& key, RestoredConfig& kept) {
  return checkConfigText(std::make_shared<RestoredDocument>(std::move(text)), key, kept);
}

}  // namespace zyt::appliance
