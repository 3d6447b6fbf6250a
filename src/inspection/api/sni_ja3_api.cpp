#include "inspection/api/sni_ja3_api.h"

#include "core/redact.h"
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

api::Result handleSniJa3GET(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  return core::settingsWithStats(cfg.sni_ja3, readSniJa3Stats());
}

api::Result handleSniJa3PUT(const api::Request& req) {
  const SniJa3Config body = req.decode<SniJa3Config>();
  if (Error err = validateSniJa3(body)) return api::invalid(err.message());
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    cfg.sni_ja3 = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  regenerateInBackground();
  return api::Reply::jsonText(200, R"({"saved":true})");
}

api::Result handleSniJa3Regenerate(const api::Request&) {
  regenerateInBackground();
  return api::Reply::json(202, RegenerateReply{});
}

}  // namespace zyt::inspection
