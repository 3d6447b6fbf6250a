#include "inspection/api/inspection_api.h"

#include "core/redact.h"
#include "model/config_store.h"
#include "inspection/file_filter.h"
#include "inspection/inspection_settings.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

struct TestBindBody {
  std::string url;
  std::string bind_dn;
  std::string password;

  static constexpr std::string_view jsonName = "testBindBody";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("url", &TestBindBody::url), field("bind_dn", &TestBindBody::bind_dn),
                      field("password", &TestBindBody::password)};
  }
};

}  // namespace

api::Result handleInspectionGET(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  return api::Reply::jsonText(200, core::marshalRedacted(cfg.inspection));
}

Error inspectionState(std::string& state) {
  state = core::marshalRedacted(firewall::readFirewallConfigV2().inspection);
  return Error();
}

api::Result handleInspectionPUT(const api::Request& req) {
  InspectionConfig body = req.decode<InspectionConfig>();
  if (Error e = validateFileFilter(body.file_filter)) return api::invalid(e.message());
  bool avWas = false;
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    avWas = cfg.inspection.av.enabled;
    Identity& id = body.identity;
    if (id.ldap_bind_user.empty()) {
      id.ldap_bind_pass.clear();
    } else if (id.ldap_bind_pass.empty()) {
      // Replies never carry the password, so a record sent back keeps it.
      id.ldap_bind_pass = cfg.inspection.identity.ldap_bind_pass;
    }
    cfg.inspection = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  const bool avNow = r.written.inspection.av.enabled;
  const json::Value av = avNow != avWas || avNow ? applyAVScanning(avNow) : json::Value::object();
  const FileFilterResult fileFilter = applyFileFilter(r.written);

  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("config");
  core::encodeRedacted(w, r.written.inspection);
  w.key("av");
  json::writeValue(w, av);
  w.key("file_filter");
  json::encodeTo(w, fileFilter);
  w.endObject();
  return api::Reply::jsonText(200, std::move(text));
}

api::Result handleSubsystemStatus(const api::Request&) {
  return api::Reply::json(200, subsystemStatus());
}

api::Result handleSSLDownloadCA(const api::Request&) {
  std::string pem;
  if (readFile(sysPath(kSSLCACert), pem)) return api::notFound("CA not generated yet");
  return api::Reply::bytes(200, std::move(pem), "application/x-x509-ca-cert")
      .header("Content-Disposition", "attachment; filename=zyt-ca.crt");
}

api::Result handleIdentityTestBind(const api::Request& req) {
  const TestBindBody body = req.decode<TestBindBody>();
  const TestBindResult r = ldapTestBind(body.url, body.bind_dn, body.password);
  json::Value v = json::Value::object();
  v["ok"] = r.ok;
  if (!r.haveTool) {
    v["error"] = "ldap-utils not installed";
    v["hint"] = "apt-get install ldap-utils";
  } else {
    v["output"] = r.output;
  }
  return api::Reply::json(200, v);
}

}  // namespace zyt::inspection
