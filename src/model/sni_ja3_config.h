#pragma once
// TLS server-name and client-fingerprint blocking settings ("sni_ja3" of the
// firewall section).
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace zyt::inspection {

struct JA3Entry {
  std::string hash;    // 32 hexadecimal characters, kept as sent
  std::string family;  // goes into the rule message
  std::string description;
  bool enabled = false;

  static constexpr std::string_view jsonName = "JA3Entry";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("hash", &JA3Entry::hash),
                      field("family", &JA3Entry::family),
                      field("description", &JA3Entry::description, kOmitEmpty),
                      field("enabled", &JA3Entry::enabled)};
  }
};

struct SniJa3Config {
  bool enabled = false;
  json::Slice<std::string> sni_override_allow;  // never blocked
  json::Slice<std::string> sni_override_block;  // always blocked unless allowed exactly
  json::Slice<JA3Entry> ja3;

  static constexpr std::string_view jsonName = "SniJa3Config";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &SniJa3Config::enabled),
                      field("sni_override_allow", &SniJa3Config::sni_override_allow),
                      field("sni_override_block", &SniJa3Config::sni_override_block),
                      field("ja3", &SniJa3Config::ja3)};
  }
};

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::JA3Entry);
ZYT_JSON_EXTERN(zyt::inspection::SniJa3Config);
