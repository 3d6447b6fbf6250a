#include "inspection/api/ips_signatures_api.h"

#include <algorithm>

#include <fmt/core.h>

#include "model/config_store.h"
#include "inspection/ips_engine.h"
#include "inspection/ips_signatures.h"
#include "platform/host_tools.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

struct CustomRulesReply {
  json::Slice<CustomSignature> custom_rules;

  static constexpr std::string_view jsonName = "customRulesReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("custom_rules", &CustomRulesReply::custom_rules)};
  }
};

struct CustomRuleSaved {
  bool saved = true;
  std::string id;
  std::string apply_error;

  static constexpr std::string_view jsonName = "customRuleSaved";
  static constexpr auto jsonFields() {
    using json::field;
    using R = CustomRuleSaved;
    return json::Fields{field("saved", &R::saved), field("id", &R::id),
                      field("apply_error", &R::apply_error)};
  }
};

struct InstallReply {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> output;
  json::Slice<StepFailure> warnings;

  static constexpr std::string_view jsonName = "installReply";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("ok", &InstallReply::ok),
                      field("error", &InstallReply::error, kOmitEmpty),
                      field("output", &InstallReply::output, kOmitEmpty),
                      field("warnings", &InstallReply::warnings, kOmitEmpty)};
  }
};

struct UpdateReply {
  bool running = false;
  std::string status;
  std::string message;
  std::string finished;
  json::Slice<StepFailure> warnings;

  static constexpr std::string_view jsonName = "updateReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = UpdateReply;
    return json::Fields{field("running", &R::running), field("status", &R::status),
                      field("message", &R::message), field("finished", &R::finished),
                      field("warnings", &R::warnings, json::kOmitEmpty)};
  }
};

struct UpdateStarted {
  bool ok = true;
  bool started = false;
  std::string message;

  static constexpr std::string_view jsonName = "updateStarted";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("ok", &UpdateStarted::ok), field("started", &UpdateStarted::started),
                      field("message", &UpdateStarted::message)};
  }
};

bool idTaken(const json::Slice<CustomSignature>& sigs, const std::string& id) {
  return std::any_of(sigs.begin(), sigs.end(), [&](const CustomSignature& s) { return s.id == id; });
}

// The first "sig_N" not in use, counting up from the list's length plus one.
std::string unusedSignatureId(const json::Slice<CustomSignature>& sigs) {
  for (size_t n = sigs.size() + 1;; ++n) {
    std::string id = fmt::format("sig_{}", n);
    if (!idTaken(sigs, id)) return id;
  }
}

}  // namespace

api::Result handleIPSCustomRulesGET(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  return api::Reply::json(200, CustomRulesReply{cfg.ips.custom_rules});
}

api::Result handleIPSCustomRulesPOST(const api::Request& req) {
  CustomSignature sig = req.decode<CustomSignature>();
  if (Error err = validateCustomSignature(sig)) return api::invalid(err.message());
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    auto& sigs = cfg.ips.custom_rules;
    if (sig.id.empty()) sig.id = unusedSignatureId(sigs);
    const auto it = std::find_if(sigs.begin(), sigs.end(),
                                 [&](const CustomSignature& s) { return s.id == sig.id; });
    if (it != sigs.end()) {
      *it = sig;
    } else {
      sigs.push_back(sig);
    }
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  CustomRuleSaved reply;
  reply.id = sig.id;
  if (commandExists("suricata")) {
    if (Error err = applyIPSEngine(r.written)) reply.apply_error = err.message();
  }
  return api::Reply::json(200, reply);
}

api::Result handleIPSCustomRulesDELETE(const api::Request& req) {
  const std::string id = req.query("id");
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    auto& sigs = cfg.ips.custom_rules;
    sigs.erase(std::remove_if(sigs.begin(), sigs.end(),
                              [&](const CustomSignature& s) { return s.id == id; }),
               sigs.end());
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  json::Value reply = json::Value::object();
  reply["deleted"] = true;
  // As the save does: the deletion stands, the engine's refusal is said.
  if (commandExists("suricata")) {
    if (Error err = applyIPSEngine(r.written)) reply["apply_error"] = err.message();
  }
  return api::Reply::json(200, reply);
}

api::Result handleIPSInstall(const api::Request&) {
  std::string output;
  Steps warnings;
  if (Error err = installIPSEngine(output, warnings)) {
    return api::Reply::json(200, InstallReply{false, err.message(), output, warnings.warnings()});
  }
  return api::Reply::json(200, InstallReply{true, {}, {}, warnings.warnings()});
}

api::Result handleIPSUpdateGET(const api::Request&) {
  const IPSUpdateState s = ipsUpdateState();
  UpdateReply reply{s.running, s.last, s.message, s.finished};
  if (!s.warnings.empty()) reply.warnings = s.warnings;
  return api::Reply::json(200, reply);
}

api::Result handleIPSUpdatePOST(const api::Request&) {
  if (!runSuricataUpdate()) {
    return api::Reply::json(200, UpdateStarted{true, false, "an update is already running"});
  }
  return api::Reply::json(200, UpdateStarted{true, true, "ruleset update started in background"});
}

}  // namespace zyt::inspection
