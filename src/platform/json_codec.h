#pragma once
// Compiles the codecs of records whose headers declare them with
// ZYT_JSON_EXTERN; one unit per record does so.
#include "platform/json.h"
#include "platform/json_redact.h"

#define ZYT_JSON_INSTANTIATE(T)                                                \
  template void zyt::json::detail::encode<T>(zyt::json::Writer&, const T&); \
  template void zyt::json::detail::decode<T>(const zyt::json::Value&, T&,   \
                                             zyt::json::detail::DecodeState&); \
  template void zyt::json::encodeRedacted<T>(zyt::json::Writer&, const T&)
