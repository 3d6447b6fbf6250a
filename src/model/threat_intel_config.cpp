#include "model/threat_intel_config.h"

#include "platform/json_codec.h"

ZYT_JSON_INSTANTIATE(zyt::inspection::ThreatFeed);
ZYT_JSON_INSTANTIATE(zyt::inspection::ThreatIntelConfig);
