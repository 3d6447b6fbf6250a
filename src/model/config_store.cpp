#include "model/config_store.h"

#include "platform/config_file.h"
#include "platform/json_value.h"

namespace zyt::firewall {

namespace {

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

// The stored section over the defaults in `out`; the decoding error leaves
// `out` as it is.
Error decodeSection(const json::Value& doc, FirewallConfigV2& out) {
  FirewallConfigV2 got;
  if (auto err = json::decodeField(doc, "configFile", "firewall", got)) return err;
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
  // The switches stay as stored: an antispoof-only setting has no attacks,
  // and reading it as off would store it off at the next save of anything.
  if (out.dos.attacks.empty()) out.dos.attacks = inspection::defaultDosAttacks();
  inspection::fillDosRates(out.dos);
  out.version = 2;
  return {};
}

const config::Section<FirewallConfigV2>& section() {
  static const config::Section<FirewallConfigV2> s({
      .key = "firewall",
      .defaults = defaultFirewallConfig,
      .decode = decodeSection,
      .encode =
          [](json::Writer& w, const FirewallConfigV2& cfg) {
            FirewallConfigV2 v2 = cfg;
            v2.version = 2;
            json::encodeTo(w, v2);
          },
      .undecodable =
          [](const Error& err) {
            return Error("the stored firewall section could not be read (" + err.message() +
                         "); nothing was changed");
          },
  });
  return s;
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

FirewallConfigV2 readFirewallConfigV2() { return section().read(); }

void viewFirewallConfig(const std::function<void(const FirewallConfigV2&)>& use) {
  section().view(use);
}

void viewFirewallMembers(const std::vector<std::string_view>& members,
                         const std::function<void(const FirewallConfigV2&)>& use) {
  section().viewMembers(members, use);
}

Error readFirewallConfigForUpdate(FirewallConfigV2& out) { return section().readStrict(out); }

Error writeFirewallConfigV2(FirewallConfigV2 cfg) { return section().write(cfg); }

FirewallUpdate updateFirewallConfig(
    const std::function<config::Outcome(FirewallConfigV2&)>& change) {
  return section().update(change);
}

}  // namespace zyt::firewall
