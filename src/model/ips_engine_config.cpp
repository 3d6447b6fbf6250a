#include "model/ips_engine_config.h"

#include "platform/json_codec.h"

ZYT_JSON_INSTANTIATE(zyt::inspection::CustomSignature);
ZYT_JSON_INSTANTIATE(zyt::inspection::IPSEngineConfig);
