#include "model/applied_policy.h"

#include "platform/files.h"
#include "platform/root.h"
#include "platform/json_codec.h"

namespace zyt::firewall {

namespace {

template <class Items>
json::Map<std::string> namesById(const Items& items) {
  json::Map<std::string> out = json::Map<std::string>::emptyMap();
  for (const auto& i : items) out[i.id] = i.name;
  return out;
}

Error readPolicyFile(std::string_view path, AppliedPolicy& out) {
  std::string text;
  if (Error err = readFile(sysPath(path), text)) return err;
  AppliedPolicy rec;
  if (Error err = json::unmarshal(text, rec)) return err;
  out = std::move(rec);
  return {};
}

}  // namespace

Error readAppliedPolicy(AppliedPolicy& out) { return readPolicyFile(kAppliedPolicyFile, out); }

Error readRollbackPolicy(AppliedPolicy& out) {
  if (!fileExists(sysPath(kApplyIdFile)) && !fileExists(sysPath(kApplyLockFile))) {
    return Error("no apply awaits confirmation");
  }
  return readPolicyFile(kAppliedPolicyBeforeFile, out);
}

void takePolicyOf(const FirewallConfigV2& cfg, AppliedPolicy& rec) {
  rec.rules = cfg.rules;
  rec.rules.markNonNil();
  rec.default_policy = cfg.default_policy;
  rec.nat = cfg.nat;
  rec.nat.markNonNil();
  rec.alias_names = namesById(cfg.aliases);
  rec.zone_names = namesById(cfg.zones);
  rec.service_names = namesById(cfg.services);
  rec.service_group_names = namesById(cfg.service_groups);
  rec.gateway_names = namesById(cfg.gateways);
  rec.gateway_group_names = namesById(cfg.gateway_groups);
}

AppliedPolicy emptyAppliedPolicy() {
  AppliedPolicy rec;
  takePolicyOf(FirewallConfigV2{}, rec);
  return rec;
}

Error writeAppliedPolicy(const AppliedPolicy& rec) {
  // The quiet re-apply may be the first load on a fresh machine.
  if (Error err = mkdirAll(sysPath("/var/lib/zyt"), 0755)) return err;
  return replaceFile(sysPath(kAppliedPolicyFile), json::marshal(rec), {.mode = 0640});
}

}  // namespace zyt::firewall

ZYT_JSON_INSTANTIATE(zyt::firewall::AppliedPolicy);
