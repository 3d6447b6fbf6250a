#include "inspection/api/ips_engine_api.h"

#include "model/config_store.h"
#include "inspection/ips_engine.h"
#include "platform/host_tools.h"
#include "platform/json.h"

namespace zyt::inspection {

namespace {

struct EngineReply {
  bool enabled = false;
  std::string mode;
  json::Slice<CustomSignature> custom_rules;
  bool installed = false;
  std::vector<std::string> valid_modes{"ids", "ips"};

  static constexpr std::string_view jsonName = "engineReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = EngineReply;
    return json::Fields{field("enabled", &R::enabled), field("mode", &R::mode),
                      field("custom_rules", &R::custom_rules), field("installed", &R::installed),
                      field("valid_modes", &R::valid_modes)};
  }
};

struct EngineBody {
  bool enabled = false;
  std::string mode;

  static constexpr std::string_view jsonName = "engineBody";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("enabled", &EngineBody::enabled),
                      json::field("mode", &EngineBody::mode)};
  }
};

struct EngineSaved {
  bool saved = true;
  bool applying = true;

  static constexpr std::string_view jsonName = "engineSaved";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("saved", &EngineSaved::saved),
                      json::field("applying", &EngineSaved::applying)};
  }
};

}  // namespace

api::Result handleIPSEngineGET(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  const IPSEngineConfig& ips = cfg.ips;
  EngineReply reply;
  reply.enabled = ips.enabled;
  reply.mode = ips.mode.empty() ? "ids" : ips.mode;
  reply.custom_rules = ips.custom_rules;
  reply.installed = commandExists("suricata");
  return api::Reply::json(200, reply);
}

api::Result handleIPSEnginePUT(const api::Request& req) {
  EngineBody body = req.decode<EngineBody>();
  if (body.mode != "ids" && body.mode != "ips") body.mode = "ids";
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    cfg.ips.enabled = body.enabled;
    cfg.ips.mode = body.mode;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  startIPSApply(r.written);
  return api::Reply::json(200, EngineSaved{});
}

}  // namespace zyt::inspection
