#include "objects/api/dns_security_api.h"

#include <optional>

#include "model/config_store.h"
#include "objects/dns_security.h"
#include "platform/json.h"

namespace zyt::objects {

namespace {

// Both flags always, unlike the stored record, which leaves out a false one.
struct DNSSecurityReply {
  bool block_doh = false;
  bool block_dot = false;
  int64_t doh_resolvers = 0;

  static constexpr std::string_view jsonName = "dnsSecurityReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = DNSSecurityReply;
    return json::Fields{
        field("block_doh", &R::block_doh),
        field("block_dot", &R::block_dot),
        field("doh_resolvers", &R::doh_resolvers),
    };
  }
};

}  // namespace

api::Result handleFirewallDNSSecurityGET(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  const DNSSecurityConfig& flags = cfg.dns_security;
  return api::Reply::json(200, DNSSecurityReply{flags.block_doh, flags.block_dot,
                                                static_cast<int64_t>(dohResolverCount)});
}

core::SettingsRules<firewall::FirewallConfigV2, DNSSecurityConfig> dnsSecuritySettings() {
  core::SettingsRules<firewall::FirewallConfigV2, DNSSecurityConfig> s;
  s.read = firewall::readFirewallConfigForUpdate;
  s.update = firewall::updateFirewallConfig;
  s.record = [](firewall::FirewallConfigV2& cfg) -> DNSSecurityConfig& {
    return cfg.dns_security;
  };
  // A key the body leaves out is false, whatever was stored.
  s.replaceWhole = true;
  s.answerSaved = true;
  s.afterSave = [](const auto&, json::Writer& reply) -> std::optional<api::Failure> {
    reply.key("apply_required");
    reply.boolean(true);
    return std::nullopt;
  };
  // The GET answers both flags and the resolver count: a route of its own.
  s.get = false;
  return s;
}

}  // namespace zyt::objects

ZYT_SETTINGS_ROUTES_INSTANTIATE(zyt::firewall::FirewallConfigV2, zyt::objects::DNSSecurityConfig);
