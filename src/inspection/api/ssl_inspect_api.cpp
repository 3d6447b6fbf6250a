#include "inspection/api/ssl_inspect_api.h"

#include "model/config_store.h"
#include "inspection/ssl_inspect.h"
#include "platform/json_value.h"

namespace zyt::inspection {

api::Result handleSSLInspectConfigGET(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  return api::Reply::json(200, enrichSSLState(cfg.ssl_inspect));
}

core::SettingsRules<firewall::FirewallConfigV2, SSLInspectConfig> sslInspectSettings() {
  core::SettingsRules<firewall::FirewallConfigV2, SSLInspectConfig> rules;
  rules.read = firewall::readFirewallConfigForUpdate;
  rules.update = firewall::updateFirewallConfig;
  rules.record = [](firewall::FirewallConfigV2& cfg) -> SSLInspectConfig& { return cfg.ssl_inspect; };
  rules.replaceWhole = true;
  rules.validate = [](SSLInspectConfig& body) -> Error {
    if (Error e = validateSSLInspect(body)) return e;
    if (body.bump_port == 0) body.bump_port = kDefaultBumpPort;
    if (body.log_level.empty()) body.log_level = "summary";
    // An omitted list is saved as configured-empty: the start-up seed leaves it.
    if (body.bypass_list.isNil()) body.bypass_list = json::Slice<std::string>::emptyList();
    return {};
  };
  // The authority's state belongs to its generation, not to the body.
  rules.keep = [](SSLInspectConfig& body, const SSLInspectConfig& stored) {
    body.cert_generated = stored.cert_generated;
    body.cert_fingerprint_sha256 = stored.cert_fingerprint_sha256;
    body.cert_valid_until = stored.cert_valid_until;
  };
  rules.answerSaved = true;
  rules.sortedReply = true;  // the reply has always been a map of its keys
  rules.afterSave = [](const core::SavedSettings<firewall::FirewallConfigV2, SSLInspectConfig>& s,
                       json::Writer& w) -> std::optional<api::Failure> {
    const json::Value applied = applySSLInspect(s.stored);
    for (const auto& [key, value] : applied.items()) {
      w.key(key);
      json::writeValue(w, value);
    }
    return std::nullopt;
  };
  rules.get = false;  // GET presents the record: handleSSLInspectConfigGET
  return rules;
}

}  // namespace zyt::inspection

ZYT_SETTINGS_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::inspection::SSLInspectConfig);
