// The layer records decide which keys survive a save of the firewall section:
// a key they do not model is dropped, so these tests pin every key and its
// "left out when empty" rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/dos_config.h"
#include "model/inspection_config.h"
#include "model/ips_engine_config.h"
#include "model/sni_ja3_config.h"
#include "model/ssl_inspect_config.h"
#include "model/threat_intel_config.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "support/temp_root.h"

namespace zyt::inspection {
namespace {

// The six layers as the firewall section holds them.
struct LayerSettings {
  InspectionConfig inspection;
  DosConfig dos;
  IPSEngineConfig ips;
  ThreatIntelConfig threat_intel;
  SniJa3Config sni_ja3;
  SSLInspectConfig ssl_inspect;

  static constexpr std::string_view jsonName = "LayerSettings";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("inspection", &LayerSettings::inspection),
                      field("dos", &LayerSettings::dos),
                      field("ips", &LayerSettings::ips),
                      field("threat_intel", &LayerSettings::threat_intel),
                      field("sni_ja3", &LayerSettings::sni_ja3),
                      field("ssl_inspect", &LayerSettings::ssl_inspect)};
  }
};

// Feed times are written in the local zone; the fixture's are UTC.
class LayerRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTz_ = test::getEnv("TZ");
    test::setEnv("TZ", "UTC");
    ::tzset();
    ASSERT_FALSE(readFile(std::string(ZYT_SOURCE_DIR) + "/tests/fixtures/layer_settings_full.json",
                          fixture_));
    ASSERT_FALSE(json::unmarshal(fixture_, full_));
  }
  void TearDown() override {
    test::setEnv("TZ", savedTz_);
    ::tzset();
  }

  std::optional<std::string> savedTz_;
  std::string fixture_;
  LayerSettings full_;
};

// Paths of values that would be left out or read as unset, so the fixture
// really exercises every key.
void collectEmpty(const json::Value& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_object()) {
    if (v.empty()) out.push_back(path);
    for (const auto& [k, e] : v.items()) collectEmpty(e, path + "." + k, out);
  } else if (v.is_array()) {
    if (v.empty()) out.push_back(path);
    for (const auto& e : v) collectEmpty(e, path + "[]", out);
  } else if (v.is_null() || v == false || v == 0 || v == "" || v == "0001-01-01T00:00:00Z") {
    out.push_back(path);
  }
}

TEST_F(LayerRecords, FullFixtureRoundTripsByteForByte) {
  json::Value parsed;
  ASSERT_FALSE(json::parseWhole(fixture_, parsed));
  std::vector<std::string> empty;
  collectEmpty(parsed, "", empty);
  EXPECT_TRUE(empty.empty()) << "fixture value left empty: " << empty.front();

  // The file ends with a line feed; the encoder writes none.
  EXPECT_EQ(json::marshalIndent(full_) + "\n", fixture_);
}

template <class T>
std::vector<std::string> keysOf(const T& rec) {
  json::Value v;
  EXPECT_FALSE(json::parseWhole(json::marshal(rec), v));
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.items()) keys.push_back(k);
  return keys;
}

TEST_F(LayerRecords, KeysInOrderAndWhichAreLeftOutWhenEmpty) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* record;
    Keys gotFull;
    Keys gotEmpty;
    Keys keys;     // in declared order
    Keys omitted;  // left out of an empty record
  };
  const auto& in = full_.inspection;
  const Case cases[] = {
      {"InspectionConfig", keysOf(in), keysOf(InspectionConfig{}),
       {"app_control", "web_filter", "dns_filter", "file_filter", "av", "dlp", "ssl_inspection",
        "qos", "identity"},
       {}},
      {"AppControl", keysOf(in.app_control), keysOf(AppControl{}),
       {"enabled", "blocked_apps", "blocked_categories"}, {}},
      {"WebFilter", keysOf(in.web_filter), keysOf(WebFilter{}),
       {"enabled", "blocked_categories", "allow_list", "block_list"}, {}},
      {"DNSFilter", keysOf(in.dns_filter), keysOf(DNSFilter{}),
       {"enabled", "upstreams", "blocked_categories", "sinkhole"}, {}},
      {"FileFilter", keysOf(in.file_filter), keysOf(FileFilter{}),
       {"enabled", "blocked_extensions", "blocked_mimes"}, {}},
      {"AV", keysOf(in.av), keysOf(AV{}), {"enabled", "icap_server", "engine_version"}, {}},
      {"DLP", keysOf(in.dlp), keysOf(DLP{}), {"enabled", "patterns"}, {}},
      {"DLPPattern", keysOf(in.dlp.patterns.at(0)), keysOf(DLPPattern{}),
       {"id", "name", "regex", "description", "action"}, {}},
      {"SSLInspection", keysOf(in.ssl_inspection), keysOf(SSLInspection{}),
       {"enabled", "ca_generated", "ca_fingerprint", "bypass_list"}, {"ca_fingerprint"}},
      {"QoS", keysOf(in.qos), keysOf(QoS{}), {"enabled", "pipes"}, {}},
      {"QoSPipe", keysOf(in.qos.pipes.at(0)), keysOf(QoSPipe{}),
       {"id", "name", "bandwidth_kbps", "priority"}, {}},
      {"Identity", keysOf(in.identity), keysOf(Identity{}),
       {"enabled", "ldap_url", "ldap_base_dn", "ldap_bind_user", "ldap_bind_pass", "group_attr",
        "captive_portal_enabled", "portal_url"},
       {"ldap_bind_user", "portal_url"}},
      {"DosConfig", keysOf(full_.dos), keysOf(DosConfig{}), {"enabled", "antispoof", "attacks"},
       {"antispoof"}},
      {"DosAttackConfig", keysOf(full_.dos.attacks.at(0)), keysOf(DosAttackConfig{}),
       {"type", "source_applied", "dest_applied", "packet_rate", "burst"}, {}},
      {"IPSEngineConfig", keysOf(full_.ips), keysOf(IPSEngineConfig{}),
       {"enabled", "mode", "custom_rules"}, {"custom_rules"}},
      {"CustomSignature", keysOf(full_.ips.custom_rules.at(0)), keysOf(CustomSignature{}),
       {"id", "enabled", "rule", "msg"}, {"msg"}},
      {"ThreatIntelConfig", keysOf(full_.threat_intel), keysOf(ThreatIntelConfig{}),
       {"enabled", "feeds", "allowlist", "blocklist"}, {}},
      {"ThreatFeed", keysOf(full_.threat_intel.feeds.at(0)), keysOf(ThreatFeed{}),
       {"id", "name", "url", "format", "type", "refresh_mins", "enabled", "builtin", "last_fetched",
        "last_success", "last_error", "entry_count", "bytes_fetched"},
       {"builtin", "last_error", "bytes_fetched"}},
      {"SniJa3Config", keysOf(full_.sni_ja3), keysOf(SniJa3Config{}),
       {"enabled", "sni_override_allow", "sni_override_block", "ja3"}, {}},
      {"JA3Entry", keysOf(full_.sni_ja3.ja3.at(0)), keysOf(JA3Entry{}),
       {"hash", "family", "description", "enabled"}, {"description"}},
      {"SSLInspectConfig", keysOf(full_.ssl_inspect), keysOf(SSLInspectConfig{}),
       {"enabled", "bump_port", "bypass_list", "block_on_error", "log_level", "cert_generated",
        "cert_fingerprint_sha256", "cert_valid_until"},
       {"cert_fingerprint_sha256", "cert_valid_until"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gotFull, c.keys) << c.record;
    Keys wantEmpty;
    for (const auto& k : c.keys) {
      if (std::find(c.omitted.begin(), c.omitted.end(), k) == c.omitted.end()) {
        wantEmpty.push_back(k);
      }
    }
    EXPECT_EQ(c.gotEmpty, wantEmpty) << c.record;
  }
}

template <class T>
std::string roundTrip(std::string_view text) {
  T rec;
  EXPECT_FALSE(json::unmarshal(text, rec)) << text;
  return json::marshal(rec);
}

// Seeds write some lists as [] and clients may send null; both must come back
// as stored, while a list left out when empty disappears either way.
TEST(LayerRecordLists, NullAndEmptyStayApart) {
  struct Case {
    std::function<std::string(std::string_view)> roundTrip;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {roundTrip<SniJa3Config>,
       R"({"enabled":true,"sni_override_allow":[],"sni_override_block":null,"ja3":[]})",
       R"({"enabled":true,"sni_override_allow":[],"sni_override_block":null,"ja3":[]})"},
      {roundTrip<ThreatIntelConfig>,
       R"({"enabled":true,"feeds":null,"allowlist":[],"blocklist":[]})",
       R"({"enabled":true,"feeds":null,"allowlist":[],"blocklist":[]})"},
      {roundTrip<DosConfig>, R"({"enabled":false,"antispoof":false,"attacks":[]})",
       R"({"enabled":false,"attacks":[]})"},
      {roundTrip<QoS>, R"({"pipes":[]})", R"({"enabled":false,"pipes":[]})"},
      {roundTrip<IPSEngineConfig>, R"({"enabled":true,"mode":"ids","custom_rules":[]})",
       R"({"enabled":true,"mode":"ids"})"},
      {roundTrip<SSLInspectConfig>, R"({"bypass_list":[]})",
       R"({"enabled":false,"bump_port":0,"bypass_list":[],"block_on_error":false,)"
       R"("log_level":"","cert_generated":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.roundTrip(c.in), c.want) << c.in;
}

TEST(DosDefaults, FiveFloodTypes) {
  const std::map<std::string, DosRate> want{
      {"syn_flood", {200, 50}},  {"udp_flood", {500, 100}}, {"tcp_flood", {500, 100}},
      {"icmp_flood", {50, 20}},  {"ip_flood", {1000, 200}},
  };
  EXPECT_EQ(dosDefaultRates(), want);
}

}  // namespace
}  // namespace zyt::inspection
