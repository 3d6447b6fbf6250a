#pragma once
// The intrusion-prevention engine's settings ("ips" of the firewall section).
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace zyt::inspection {

// One administrator-written Suricata signature.
struct CustomSignature {
  std::string id;
  bool enabled = false;
  std::string rule;  // one rule line
  std::string msg;   // free text, stored and returned only

  static constexpr std::string_view jsonName = "CustomSignature";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("id", &CustomSignature::id),
                      field("enabled", &CustomSignature::enabled),
                      field("rule", &CustomSignature::rule),
                      field("msg", &CustomSignature::msg, kOmitEmpty)};
  }
};

struct IPSEngineConfig {
  bool enabled = false;
  std::string mode;  // "ids" or "ips"; empty behaves as "ids"
  // Left out of the file when empty, yet the engine route shows an absent
  // list as null, so absent and [] stay apart.
  json::Slice<CustomSignature> custom_rules;

  static constexpr std::string_view jsonName = "IPSEngineConfig";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("enabled", &IPSEngineConfig::enabled),
                      field("mode", &IPSEngineConfig::mode),
                      field("custom_rules", &IPSEngineConfig::custom_rules, kOmitEmpty)};
  }
};

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::CustomSignature);
ZYT_JSON_EXTERN(zyt::inspection::IPSEngineConfig);
