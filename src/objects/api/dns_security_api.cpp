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
    return std::tuple{
        field("block_doh", &R::block_doh),
        field("block_dot", &R::block_dot),
        field("doh_resolvers", &R::doh_resolvers),
    };
  }
};

struct DNSSecuritySaved {
  bool saved = true;
  bool apply_required = true;

  static constexpr std::string_view jsonName = "dnsSecuritySaved";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("saved", &DNSSecuritySaved::saved),
                      json::field("apply_required", &DNSSecuritySaved::apply_required)};
  }
};

}  // namespace

api::Result handleFirewallDNSSecurityGET(const api::Request&) {
  const DNSSecurityConfig flags = firewall::readFirewallConfigV2().dns_security;
  return api::Reply::json(200, DNSSecurityReply{flags.block_doh, flags.block_dot,
                                                static_cast<int64_t>(dohResolverCount)});
}

api::Result handleFirewallDNSSecurityPUT(const api::Request& req) {
  const auto flags = req.decode<DNSSecurityConfig>();
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    cfg.dns_security = flags;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::json(200, DNSSecuritySaved{});
}

}  // namespace zyt::objects
