#include "inspection/api/sni_ja3_api.h"

#include "model/config_store.h"
#include "inspection/sni_ja3.h"
#include "platform/log.h"
#include "platform/tasks.h"

namespace zyt::inspection {

namespace {

struct SniJa3Reply {
  bool enabled = false;
  json::Slice<std::string> sni_override_allow;
  json::Slice<std::string> sni_override_block;
  json::Slice<JA3Entry> ja3;
  SniJa3Stats stats;

  static constexpr std::string_view jsonName = "sniJa3Reply";
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("enabled", &SniJa3Reply::enabled),
                      field("sni_override_allow", &SniJa3Reply::sni_override_allow),
                      field("sni_override_block", &SniJa3Reply::sni_override_block),
                      field("ja3", &SniJa3Reply::ja3),
                      field("stats", &SniJa3Reply::stats)};
  }
};

struct SavedReply {
  bool saved = true;
  static constexpr std::string_view jsonName = "savedReply";
  static constexpr auto jsonFields() { return std::tuple{json::field("saved", &SavedReply::saved)}; }
};

struct RegenerateReply {
  std::string regenerate = "started";
  static constexpr std::string_view jsonName = "regenerateReply";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("regenerate", &RegenerateReply::regenerate)};
  }
};

void regenerateInBackground() {
  spawnTask("sni-ja3 regenerate", [] {
    if (Error err = regenerateSniRules()) logRaw("[sni-ja3] regenerate: " + err.message() + "\n");
  });
}

}  // namespace

api::Result handleSniJa3GET(const api::Request&) {
  const firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  SniJa3Reply r;
  r.enabled = cfg.sni_ja3.enabled;
  r.sni_override_allow = cfg.sni_ja3.sni_override_allow;
  r.sni_override_block = cfg.sni_ja3.sni_override_block;
  r.ja3 = cfg.sni_ja3.ja3;
  r.stats = readSniJa3Stats();
  return api::Reply::json(200, r);
}

api::Result handleSniJa3PUT(const api::Request& req) {
  const SniJa3Config body = req.decode<SniJa3Config>();
  if (Error err = validateSniJa3(body)) return api::Failure(400, err.message());
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    cfg.sni_ja3 = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  regenerateInBackground();
  return api::Reply::json(200, SavedReply{});
}

api::Result handleSniJa3Regenerate(const api::Request&) {
  regenerateInBackground();
  return api::Reply::json(202, RegenerateReply{});
}

}  // namespace zyt::inspection
