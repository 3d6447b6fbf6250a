#include "model/endpoint.h"

#include "platform/json_codec.h"

ZYT_JSON_INSTANTIATE(zyt::firewall::Endpoint);
ZYT_JSON_INSTANTIATE(zyt::firewall::PortSpec);
