#include <nlohmann/json.hpp>

#include "identity-agent/agent.h"
#include "platform/files.h"
#include "platform/root.h"

namespace zyt::agent {

namespace {

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void readString(const nlohmann::json& obj, const char* key, std::string& out) {
  if (const auto* v = member(obj, key); v && v->is_string()) out = v->get<std::string>();
}

}  // namespace

IdentityConfig parseConfig(std::string_view text) {
  IdentityConfig cfg;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return cfg;
  const auto* fw = member(doc, "firewall");
  const auto* insp = fw ? member(*fw, "inspection") : nullptr;
  const auto* id = insp ? member(*insp, "identity") : nullptr;
  if (!id || !id->is_object()) return cfg;
  if (const auto* v = member(*id, "enabled"); v && v->is_boolean()) cfg.enabled = v->get<bool>();
  readString(*id, "ldap_url", cfg.ldapURL);
  readString(*id, "ldap_base_dn", cfg.ldapBaseDN);
  readString(*id, "ldap_bind_user", cfg.ldapBindUser);
  readString(*id, "ldap_bind_pass", cfg.ldapBindPass);
  readString(*id, "group_attr", cfg.groupAttr);
  if (cfg.groupAttr.empty()) cfg.groupAttr = "memberOf";
  return cfg;
}

IdentityConfig loadConfig() {
  std::string text;
  if (readFile(sysPath("/etc/zyt/config.json"), text)) return {};
  return parseConfig(text);
}

}  // namespace zyt::agent
