#pragma once
// The inspection settings ("inspection" of the firewall section): nine
// sub-records, most stored and served only. A list never given is written as
// null, so every list here keeps null apart from [].
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace zyt::inspection {

struct AppControl {
  bool enabled = false;
  json::Slice<std::string> blocked_apps;
  json::Slice<std::string> blocked_categories;

  static constexpr std::string_view jsonName = "AppControl";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &AppControl::enabled),
                      field("blocked_apps", &AppControl::blocked_apps),
                      field("blocked_categories", &AppControl::blocked_categories)};
  }
};

struct WebFilter {
  bool enabled = false;
  json::Slice<std::string> blocked_categories;
  json::Slice<std::string> allow_list;
  json::Slice<std::string> block_list;

  static constexpr std::string_view jsonName = "WebFilter";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &WebFilter::enabled),
                      field("blocked_categories", &WebFilter::blocked_categories),
                      field("allow_list", &WebFilter::allow_list),
                      field("block_list", &WebFilter::block_list)};
  }
};

struct DNSFilter {
  bool enabled = false;
  json::Slice<std::string> upstreams;
  json::Slice<std::string> blocked_categories;
  std::string sinkhole;

  static constexpr std::string_view jsonName = "DNSFilter";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &DNSFilter::enabled),
                      field("upstreams", &DNSFilter::upstreams),
                      field("blocked_categories", &DNSFilter::blocked_categories),
                      field("sinkhole", &DNSFilter::sinkhole)};
  }
};

struct FileFilter {
  bool enabled = false;
  json::Slice<std::string> blocked_extensions;
  json::Slice<std::string> blocked_mimes;

  static constexpr std::string_view jsonName = "FileFilter";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &FileFilter::enabled),
                      field("blocked_extensions", &FileFilter::blocked_extensions),
                      field("blocked_mimes", &FileFilter::blocked_mimes)};
  }
};

struct AV {
  bool enabled = false;  // drives the antivirus units
  std::string icap_server;
  std::string engine_version;

  static constexpr std::string_view jsonName = "AV";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &AV::enabled),
                      field("icap_server", &AV::icap_server),
                      field("engine_version", &AV::engine_version)};
  }
};

struct DLPPattern {
  std::string id;
  std::string name;
  std::string regex;
  std::string description;
  std::string action;

  static constexpr std::string_view jsonName = "DLPPattern";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("id", &DLPPattern::id), field("name", &DLPPattern::name),
                      field("regex", &DLPPattern::regex),
                      field("description", &DLPPattern::description),
                      field("action", &DLPPattern::action)};
  }
};

struct DLP {
  bool enabled = false;
  json::Slice<DLPPattern> patterns;

  static constexpr std::string_view jsonName = "DLP";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &DLP::enabled), field("patterns", &DLP::patterns)};
  }
};

// Stored and served only; the live interception switch is SSLInspectConfig.
struct SSLInspection {
  bool enabled = false;
  bool ca_generated = false;
  std::string ca_fingerprint;
  json::Slice<std::string> bypass_list;

  static constexpr std::string_view jsonName = "SSLInspection";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("enabled", &SSLInspection::enabled),
                      field("ca_generated", &SSLInspection::ca_generated),
                      field("ca_fingerprint", &SSLInspection::ca_fingerprint, kOmitEmpty),
                      field("bypass_list", &SSLInspection::bypass_list)};
  }
};

// One traffic-shaper pipe. Rules name it by name or id, and its place in the
// list gives its packet mark, so the list keeps the client's order.
struct QoSPipe {
  std::string id;
  std::string name;
  int64_t bandwidth_kbps = 0;  // kilobits per second
  int64_t priority = 0;

  static constexpr std::string_view jsonName = "QoSPipe";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("id", &QoSPipe::id), field("name", &QoSPipe::name),
                      field("bandwidth_kbps", &QoSPipe::bandwidth_kbps),
                      field("priority", &QoSPipe::priority)};
  }
};

struct QoS {
  bool enabled = false;
  json::Slice<QoSPipe> pipes;

  static constexpr std::string_view jsonName = "QoS";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &QoS::enabled), field("pipes", &QoS::pipes)};
  }
};

// Directory sign-in settings, shared with the identity agent, which reads them
// straight from the configuration file: every key survives each save.
struct Identity {
  bool enabled = false;  // the agent accepts sign-ins only when true
  std::string ldap_url;
  std::string ldap_base_dn;
  std::string ldap_bind_user;  // empty: anonymous search
  // Kept in the file for the agent; replies of the service leave it out.
  std::string ldap_bind_pass;
  std::string group_attr;  // empty means "memberOf" to the agent
  bool captive_portal_enabled = false;
  std::string portal_url;

  static constexpr std::string_view jsonName = "Identity";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("enabled", &Identity::enabled),
                      field("ldap_url", &Identity::ldap_url),
                      field("ldap_base_dn", &Identity::ldap_base_dn),
                      field("ldap_bind_user", &Identity::ldap_bind_user, kOmitEmpty),
                      field("ldap_bind_pass", &Identity::ldap_bind_pass, json::kSecret),
                      field("group_attr", &Identity::group_attr),
                      field("captive_portal_enabled", &Identity::captive_portal_enabled),
                      field("portal_url", &Identity::portal_url, kOmitEmpty)};
  }
};

struct InspectionConfig {
  AppControl app_control;
  WebFilter web_filter;
  DNSFilter dns_filter;
  FileFilter file_filter;
  AV av;
  DLP dlp;
  SSLInspection ssl_inspection;
  QoS qos;
  Identity identity;

  static constexpr std::string_view jsonName = "InspectionConfig";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("app_control", &InspectionConfig::app_control),
                      field("web_filter", &InspectionConfig::web_filter),
                      field("dns_filter", &InspectionConfig::dns_filter),
                      field("file_filter", &InspectionConfig::file_filter),
                      field("av", &InspectionConfig::av),
                      field("dlp", &InspectionConfig::dlp),
                      field("ssl_inspection", &InspectionConfig::ssl_inspection),
                      field("qos", &InspectionConfig::qos),
                      field("identity", &InspectionConfig::identity)};
  }
};

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::AppControl);
ZYT_JSON_EXTERN(zyt::inspection::WebFilter);
ZYT_JSON_EXTERN(zyt::inspection::DNSFilter);
ZYT_JSON_EXTERN(zyt::inspection::FileFilter);
ZYT_JSON_EXTERN(zyt::inspection::AV);
ZYT_JSON_EXTERN(zyt::inspection::DLPPattern);
ZYT_JSON_EXTERN(zyt::inspection::DLP);
ZYT_JSON_EXTERN(zyt::inspection::SSLInspection);
ZYT_JSON_EXTERN(zyt::inspection::QoSPipe);
ZYT_JSON_EXTERN(zyt::inspection::QoS);
ZYT_JSON_EXTERN(zyt::inspection::Identity);
ZYT_JSON_EXTERN(zyt::inspection::InspectionConfig);
