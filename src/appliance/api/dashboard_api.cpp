#include "appliance/api/dashboard_api.h"

#include <future>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

struct KPIs {
  std::string system_status, system_status_note;
  int64_t active_sessions = 0, blocked_threats = 0;
  double throughput_gbps = 0, sessions_delta_pct = 0, threats_delta_pct = 0,
         throughput_delta_pct = 0;

  static constexpr std::string_view jsonName = "kpis";
  static constexpr auto jsonFields() {
    using json::field;
    using R = KPIs;
    return json::Fields{field("system_status", &R::system_status),
                      field("system_status_note", &R::system_status_note),
                      field("active_sessions", &R::active_sessions),
                      field("blocked_threats", &R::blocked_threats),
                      field("throughput_gbps", &R::throughput_gbps),
                      field("sessions_delta_pct", &R::sessions_delta_pct),
                      field("threats_delta_pct", &R::threats_delta_pct),
                      field("throughput_delta_pct", &R::throughput_delta_pct)};
  }
};

struct AppRow {
  std::string app;
  double pct = 0;
  static constexpr std::string_view jsonName = "appRow";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("app", &AppRow::app), json::field("pct", &AppRow::pct)};
  }
};

struct GeoPoint {
  std::string country;
  double lat = 0, lng = 0;
  int64_t hits = 0;
  static constexpr std::string_view jsonName = "geoPoint";
  static constexpr auto jsonFields() {
    using json::field;
    using R = GeoPoint;
    return json::Fields{field("country", &R::country), field("lat", &R::lat),
                      field("lng", &R::lng), field("hits", &R::hits)};
  }
};

struct Sources {
  std::string kpis = "real", traffic = "real", security = "real", system = "real",
              interfaces = "real", alerts = "real", top_apps = "demo (needs nDPI)",
              geo = "demo (needs GeoIP + flow capture)";
  static constexpr std::string_view jsonName = "sources";
  static constexpr auto jsonFields() {
    using json::field;
    using R = Sources;
    return json::Fields{field("kpis", &R::kpis),         field("traffic", &R::traffic),
                      field("security", &R::security), field("system", &R::system),
                      field("interfaces", &R::interfaces), field("alerts", &R::alerts),
                      field("top_apps", &R::top_apps), field("geo", &R::geo)};
  }
};

struct DashSnap {
  KPIs kpis;
  std::vector<TrafficPoint> traffic;
  Security security;
  SystemInfo system;
  json::Slice<IfaceRow> interfaces;
  std::vector<AlertRow> alerts;
  std::vector<AppRow> top_apps;
  std::vector<GeoPoint> geo;
  Sources sources;

  static constexpr std::string_view jsonName = "dashSnap";
  static constexpr auto jsonFields() {
    using json::field;
    using R = DashSnap;
    return json::Fields{field("kpis", &R::kpis),         field("traffic", &R::traffic),
                      field("security", &R::security), field("system", &R::system),
                      field("interfaces", &R::interfaces), field("alerts", &R::alerts),
                      field("top_apps", &R::top_apps), field("geo", &R::geo),
                      field("sources", &R::sources)};
  }
};

struct GatewaysReply {
  std::vector<GatewayInfo> gateways;
  static constexpr std::string_view jsonName = "gatewaysReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("gateways", &GatewaysReply::gateways)};
  }
};

api::Result passStateFile(const char* path, const char* placeholder) {
  std::string data;
  if (readFile(sysPath(path), data)) return api::Reply::jsonText(200, placeholder);
  json::Value doc;
  if (json::parseFirst(data, doc) || !doc.is_object()) {
    return api::internal("bad state file");
  }
  const auto up = doc.find("updated");
  if (up != doc.end() && up->is_number()) {
    const int64_t updated = up->is_number_float() ? static_cast<int64_t>(up->get<double>())
                            : up->is_number_unsigned()
                                ? static_cast<int64_t>(up->get<uint64_t>())
                                : up->get<int64_t>();
    doc["age_seconds"] = text::nowUnixNano() / 1000000000 - updated;
  }
  std::string out;
  json::Writer w(out);
  json::writeValue(w, doc);
  return api::Reply::jsonText(200, std::move(out));
}

}  // namespace

api::Result handleDashboard(const api::Request&) {
  // The readers share nothing, so the slow ones run side by side.
  auto drops = std::async(std::launch::async, countNftDrops);
  auto ssh = std::async(std::launch::async, countSshAuthFailures);
  auto bans = std::async(std::launch::async, countFail2banBans);
  auto sessions = std::async(std::launch::async, countConntrack);
  auto alerts = std::async(std::launch::async, realAlerts);
  auto ifaces = std::async(std::launch::async, readInterfaces);
  auto system = std::async(std::launch::async, readSystemInfo);

  DashSnap d;
  const double gbps = currentThroughputGbps();
  d.security = buildSecurity(drops.get(), ssh.get(), bans.get());
  d.alerts = alerts.get();
  d.interfaces = ifaces.get();
  const std::string status = overallSystemStatus(d.interfaces);
  d.kpis.throughput_delta_pct = throughputDeltaPct();
  d.traffic = trafficHistorySnapshot();
  d.system = system.get();
  d.kpis.system_status = status;
  d.kpis.system_status_note = systemStatusNote(status);
  d.kpis.active_sessions = sessions.get();
  d.kpis.blocked_threats = d.security.categories[0].hits + d.security.categories[1].hits +
                           d.security.categories[2].hits;
  d.kpis.throughput_gbps = gbps;
  d.top_apps = {{"HTTPS", 38.2}, {"SSH", 21.4}, {"DNS", 14.7}, {"NTP", 6.3}, {"Other", 19.4}};
  d.geo = {{"IN", 20.0, 78.0, 412}, {"US", 38.0, -97.0, 305}, {"DE", 51.0, 10.0, 188},
           {"SG", 1.3, 103.8, 96},  {"BR", -14.0, -52.0, 64}, {"GB", 54.0, -2.0, 110}};
  return api::Reply::json(200, d);
}

api::Result handleTopApps(const api::Request&) {
  return passStateFile("/var/lib/zyt/ndpi-state.json",
                       R"({"updated":0,"sample_flows":0,"sample_bytes":0,"apps":[],)"
                       R"("hint":"First nDPI sample pending. Updates every 30 seconds."})");
}

api::Result handleGeo(const api::Request&) {
  return passStateFile(
      "/var/lib/zyt/geo-state.json",
      R"({"updated":0,"countries":[],"hint":"First geo sample pending. Updates every 30 seconds."})");
}

api::Result handleGateways(const api::Request&) {
  GatewaysReply reply;
  if (!readGateways(reply.gateways)) return api::Reply::jsonText(200, R"({"gateways":[]})");
  return api::Reply::json(200, reply);
}

}  // namespace zyt::appliance

