#include "model/firewall_v2.h"

#include "platform/json_codec.h"

ZYT_JSON_INSTANTIATE(zyt::firewall::FirewallRuleV2);
ZYT_JSON_INSTANTIATE(zyt::firewall::FirewallConfigV2);
