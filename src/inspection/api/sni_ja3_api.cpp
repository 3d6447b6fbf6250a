#include "inspection/api/sni_ja3_api.h"

#include "model/config_store.h"
#include "inspection/sni_ja3.h"
#include "platform/log.h"
#include "platform/tasks.h"

namespace zyt::inspection {

namespace {

struct RegenerateReply {
  std::string regenerate = "started";
  static constexpr std::string_view jsonName = "regenerateReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("regenerate", &RegenerateReply::regenerate)};
  }
};

void regenerateInBackground() {
  spawnTask("sni-ja3 regenerate", [] {
    if (Error err = regenerateSniRules()) logRaw("[sni-ja3] regenerate: " + err.message() + "\n");
  });
}

}  // namespace

core::SettingsRules<firewall::FirewallConfigV2, SniJa3Config> sniJa3Settings() {
  core::SettingsRules<firewall::FirewallConfigV2, SniJa3Config> rules;
  rules.read = firewall::readFirewallConfigForUpdate;
  rules.update = firewall::updateFirewallConfig;
  rules.record = [](firewall::FirewallConfigV2& cfg) -> SniJa3Config& { return cfg.sni_ja3; };
  rules.replaceWhole = true;
  rules.validate = [](SniJa3Config& body) { return validateSniJa3(body); };
  rules.moreKeys = [](json::Writer& w) {
    w.key("stats");
    json::encodeTo(w, readSniJa3Stats());
  };
  rules.answerSaved = true;
  rules.afterSave = [](const core::SavedSettings<firewall::FirewallConfigV2, SniJa3Config>&,
                       json::Writer&) -> std::optional<api::Failure> {
    regenerateInBackground();
    return std::nullopt;
  };
  return rules;
}

api::Result handleSniJa3Regenerate(const api::Request&) {
  regenerateInBackground();
  return api::Reply::json(202, RegenerateReply{});
}

}  // namespace zyt::inspection

ZYT_SETTINGS_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::inspection::SniJa3Config);
