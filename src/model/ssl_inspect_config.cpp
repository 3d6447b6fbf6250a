#include "model/ssl_inspect_config.h"

#include "platform/json_codec.h"

ZYT_JSON_INSTANTIATE(zyt::inspection::SSLInspectConfig);
