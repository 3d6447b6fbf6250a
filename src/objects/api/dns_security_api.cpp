#include "objects/api/dns_security_api.h"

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

api::Result handleFirewallDNSSecurityPUT(const api::Request& req) {
  // A key the body leaves out is false, whatever was stored.
  const DNSSecurityConfig body = req.decode<DNSSecurityConfig>();
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    cfg.dns_security = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::jsonText(200, R"({"saved":true,"apply_required":true})");
}

}  // namespace zyt::objects
