#pragma once
// TLS-interception settings ("ssl_inspect" of the firewall section), the live
// switch of the proxy's bump mode.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace zyt::inspection {

struct SSLInspectConfig {
  bool enabled = false;
  int64_t bump_port = 0;                 // 0 means 3130
  json::Slice<std::string> bypass_list;  // spliced, never decrypted; empty means the built-in list
  bool block_on_error = false;
  std::string log_level;  // empty means "summary"
  // The certificate fields are kept by the service and never taken from a client.
  bool cert_generated = false;
  std::string cert_fingerprint_sha256;  // hexadecimal, no separators
  std::string cert_valid_until;         // as openssl prints it after "notAfter="

  static constexpr std::string_view jsonName = "SSLInspectConfig";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("enabled", &SSLInspectConfig::enabled),
        field("bump_port", &SSLInspectConfig::bump_port),
        field("bypass_list", &SSLInspectConfig::bypass_list),
        field("block_on_error", &SSLInspectConfig::block_on_error),
        field("log_level", &SSLInspectConfig::log_level),
        field("cert_generated", &SSLInspectConfig::cert_generated),
        field("cert_fingerprint_sha256", &SSLInspectConfig::cert_fingerprint_sha256, kOmitEmpty),
        field("cert_valid_until", &SSLInspectConfig::cert_valid_until, kOmitEmpty)};
  }
};

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::SSLInspectConfig);
