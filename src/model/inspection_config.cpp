#include "model/inspection_config.h"

#include "platform/json_codec.h"

ZYT_JSON_INSTANTIATE(zyt::inspection::AppControl);
ZYT_JSON_INSTANTIATE(zyt::inspection::WebFilter);
ZYT_JSON_INSTANTIATE(zyt::inspection::DNSFilter);
ZYT_JSON_INSTANTIATE(zyt::inspection::FileFilter);
ZYT_JSON_INSTANTIATE(zyt::inspection::AV);
ZYT_JSON_INSTANTIATE(zyt::inspection::DLPPattern);
ZYT_JSON_INSTANTIATE(zyt::inspection::DLP);
ZYT_JSON_INSTANTIATE(zyt::inspection::SSLInspection);
ZYT_JSON_INSTANTIATE(zyt::inspection::QoSPipe);
ZYT_JSON_INSTANTIATE(zyt::inspection::QoS);
ZYT_JSON_INSTANTIATE(zyt::inspection::Identity);
ZYT_JSON_INSTANTIATE(zyt::inspection::InspectionConfig);
