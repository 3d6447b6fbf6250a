#include "model/config_store.h"

#include "platform/config_file.h"
#include "platform/files.h"
#include "platform/root.h"

namespace zyt::firewall {

namespace {

// The file as the reader sees it: only the section is modelled.
struct ConfigFileView {
  FirewallConfigV2 firewall;
  static constexpr std::string_view jsonName = "configFile";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("firewall", &ConfigFileView::firewall)};
  }
};

template <class L>
void makeEmptyList(L& list) {
  list.clear();
  if constexpr (requires { list.markNonNil(); }) list.markNonNil();
}

// The section's value of `key` as the decoder matches keys (exactly, else
// case-insensitively; the last such key wins), or nullptr.
const json::Value* sectionKey(const json::Value& section, std::string_view key) {
  const json::Value* found = nullptr;
  const json::Value* exact = nullptr;
  for (const auto& [k, v] : section.items()) {
    if (k == key) exact = &v;
    if (json::detail::equalFoldKey(k, key)) found = &v;
  }
  return exact ? exact : found;
}

// The switches stay as stored: an antispoof-only setting has no attacks, and
// reading it as off would store it off at the next save of anything.
void fillDefaultDosAttacks(inspection::DosConfig& dos) {
  dos.attacks.clear();
  for (const auto& [name, rate] : inspection::dosDefaultRates()) {
    inspection::DosAttackConfig a;
    a.type = name;
    a.packet_rate = rate.packet_rate;
    a.burst = rate.burst;
    dos.attacks.push_back(a);
  }
}

// Reads the file; `decodeErr` is set when the stored section could not be
// decoded (the result then holds the defaults).
Error readSection(FirewallConfigV2& out, Error& decodeErr) {
  out = defaultFirewallConfig();
  json::Value doc;
  if (auto err = config::readDocument(doc)) return err;
  ConfigFileView view;
  if (auto err = json::decodeValue(doc, view)) {
    decodeErr = err;
    return {};
  }
  FirewallConfigV2& got = view.firewall;
  const json::Value* section = doc.is_object() ? sectionKey(doc, "firewall") : nullptr;
  const json::Value* policy =
      section && section->is_object() ? sectionKey(*section, "default_policy") : nullptr;
  if (policy && !policy->is_null()) out.default_policy = got.default_policy;
  // The always-written lists read as empty when missing or null.
  auto take = [](auto& dst, auto& src) {
    if (!src.empty()) dst = std::move(src);
  };
  take(out.rules, got.rules);
  take(out.aliases, got.aliases);
  take(out.schedules, got.schedules);
  take(out.gateways, got.gateways);
  take(out.zones, got.zones);
  take(out.services, got.services);
  take(out.service_groups, got.service_groups);
  take(out.nat, got.nat);
  take(out.gateway_groups, got.gateway_groups);
  out.static_routes = std::move(got.static_routes);
  out.rule_groups = std::move(got.rule_groups);
  out.inspection = std::move(got.inspection);
  out.dos = std::move(got.dos);
  out.ips = std::move(got.ips);
  out.threat_intel = std::move(got.threat_intel);
  out.sni_ja3 = std::move(got.sni_ja3);
  out.ssl_inspect = std::move(got.ssl_inspect);
  out.dns_security = std::move(got.dns_security);
  if (out.dos.attacks.empty()) fillDefaultDosAttacks(out.dos);
  out.version = 2;
  return {};
}

}  // namespace

FirewallConfigV2 defaultFirewallConfig() {
  FirewallConfigV2 c;
  c.version = 2;
  c.default_policy = {{"input", "accept"}, {"forward", "accept"}, {"output", "accept"}};
  makeEmptyList(c.rules);
  makeEmptyList(c.aliases);
  makeEmptyList(c.schedules);
  makeEmptyList(c.gateways);
  makeEmptyList(c.zones);
  makeEmptyList(c.services);
  makeEmptyList(c.service_groups);
  makeEmptyList(c.nat);
  makeEmptyList(c.gateway_groups);
  return c;
}

FirewallConfigV2 readFirewallConfigV2() {
  FirewallConfigV2 cfg;
  Error decodeErr;
  if (readSection(cfg, decodeErr) || decodeErr) return defaultFirewallConfig();
  return cfg;
}

Error readFirewallConfigForUpdate(FirewallConfigV2& out) {
  Error decodeErr;
  if (auto err = readSection(out, decodeErr)) return err;
  if (decodeErr) {
    return Error("the stored firewall section could not be read (" + decodeErr.message() +
                 "); nothing was changed");
  }
  return {};
}

Error writeFirewallConfigV2(FirewallConfigV2 cfg) {
  cfg.version = 2;
  return config::writeSection("firewall", [&](json::Writer& w) { json::encodeTo(w, cfg); });
}

FirewallUpdate updateFirewallConfig(
    const std::function<config::Outcome(FirewallConfigV2&)>& change) {
  return config::update<FirewallConfigV2>(
      readFirewallConfigForUpdate,
      [](const FirewallConfigV2& cfg) { return writeFirewallConfigV2(cfg); }, change);
}

}  // namespace zyt::firewall
