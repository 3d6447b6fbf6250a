#include "model/sni_ja3_config.h"

#include "platform/json_codec.h"

ZYT_JSON_INSTANTIATE(zyt::inspection::JA3Entry);
ZYT_JSON_INSTANTIATE(zyt::inspection::SniJa3Config);
