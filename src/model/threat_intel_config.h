#pragma once
// Threat-intelligence feed settings and feed status ("threat_intel" of the
// firewall section).
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace zyt::inspection {

struct ThreatFeed {
  std::string id;  // feed status is carried over by it
  std::string name;
  std::string url;
  // "hostfile", "unbound-direct", "spamhaus-drop", "plain-urls" or "plain-domains"
  std::string format;
  std::string type;  // "domain", "ip" or "url"; parsing follows `format`
  int64_t refresh_mins = 0;
  bool enabled = false;
  bool builtin = false;
  // Never left out: an unset time is written as the zero time.
  json::Time last_fetched;
  json::Time last_success;
  std::string last_error;
  int64_t entry_count = 0;
  int64_t bytes_fetched = 0;

  static constexpr std::string_view jsonName = "ThreatFeed";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("id", &ThreatFeed::id),
                      field("name", &ThreatFeed::name),
                      field("url", &ThreatFeed::url),
                      field("format", &ThreatFeed::format),
                      field("type", &ThreatFeed::type),
                      field("refresh_mins", &ThreatFeed::refresh_mins),
                      field("enabled", &ThreatFeed::enabled),
                      field("builtin", &ThreatFeed::builtin, kOmitEmpty),
                      field("last_fetched", &ThreatFeed::last_fetched),
                      field("last_success", &ThreatFeed::last_success),
                      field("last_error", &ThreatFeed::last_error, kOmitEmpty),
                      field("entry_count", &ThreatFeed::entry_count),
                      field("bytes_fetched", &ThreatFeed::bytes_fetched, kOmitEmpty)};
  }
};

struct ThreatIntelConfig {
  bool enabled = false;
  json::Slice<ThreatFeed> feeds;
  json::Slice<std::string> allowlist;  // domains and addresses feeds never block
  json::Slice<std::string> blocklist;  // blocked on top of the feeds

  static constexpr std::string_view jsonName = "ThreatIntelConfig";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &ThreatIntelConfig::enabled),
                      field("feeds", &ThreatIntelConfig::feeds),
                      field("allowlist", &ThreatIntelConfig::allowlist),
                      field("blocklist", &ThreatIntelConfig::blocklist)};
  }
};

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::ThreatFeed);
ZYT_JSON_EXTERN(zyt::inspection::ThreatIntelConfig);
