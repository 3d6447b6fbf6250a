#include "model/object_records.h"
#include "platform/json_codec.h"

#include <re2/re2.h>

namespace zyt::objects {

const RE2& aliasNameRegex() {
  static const RE2 re("^[a-z][a-z0-9_]{0,30}$");
  return re;
}

AliasMap aliasesMap(const std::vector<Alias>& aliases) {
  AliasMap m;
  for (const Alias& a : aliases) m.insert_or_assign(a.name, a);
  return m;
}

}  // namespace zyt::objects

ZYT_JSON_INSTANTIATE(zyt::objects::Zone);
ZYT_JSON_INSTANTIATE(zyt::objects::Alias);
ZYT_JSON_INSTANTIATE(zyt::objects::Service);
ZYT_JSON_INSTANTIATE(zyt::objects::ServiceGroup);
ZYT_JSON_INSTANTIATE(zyt::objects::ScheduleWindow);
ZYT_JSON_INSTANTIATE(zyt::objects::Schedule);
ZYT_JSON_INSTANTIATE(zyt::objects::RuleGroup);
ZYT_JSON_INSTANTIATE(zyt::objects::NATRule);
ZYT_JSON_INSTANTIATE(zyt::objects::GatewayDef);
ZYT_JSON_INSTANTIATE(zyt::objects::GatewayGroup);
ZYT_JSON_INSTANTIATE(zyt::objects::StaticRoute);
ZYT_JSON_INSTANTIATE(zyt::objects::DNSSecurityConfig);
