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

api::Result handleSSLInspectConfigPUT(const api::Request& req) {
  SSLInspectConfig body = req.decode<SSLInspectConfig>();
  if (Error err = validateSSLInspect(body)) return api::invalid(err.message());
  if (body.bump_port == 0) body.bump_port = kDefaultBumpPort;
  if (body.log_level.empty()) body.log_level = "summary";
  // An omitted list is saved as configured-empty: the start-up seed leaves it.
  if (body.bypass_list.isNil()) body.bypass_list = json::Slice<std::string>::emptyList();
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    // The authority's state belongs to its generation, not to the body.
    body.cert_generated = cfg.ssl_inspect.cert_generated;
    body.cert_fingerprint_sha256 = cfg.ssl_inspect.cert_fingerprint_sha256;
    body.cert_valid_until = cfg.ssl_inspect.cert_valid_until;
    cfg.ssl_inspect = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  // A map of its keys, "saved" among the effects' own.
  json::Value reply = applySSLInspect(body);
  reply["saved"] = true;
  return api::Reply::json(200, reply);
}

}  // namespace zyt::inspection
