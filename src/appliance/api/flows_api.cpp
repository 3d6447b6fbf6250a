#include "appliance/api/flows_api.h"

#include <algorithm>

#include "appliance/status/flows.h"
#include "appliance/status/history.h"
#include "platform/text.h"

namespace zyt::appliance {

namespace {

struct FlowsReply {
  std::vector<Flow> flows;
  int64_t total_flows = 0, total_bytes = 0;
  std::map<std::string, int64_t> proto_counts;
  std::vector<TopEntry> top_talkers, top_dests, top_ports, top_apps;
  json::Slice<TopEntry> ndpi_apps;
  bool acct_enabled = false;

  static constexpr std::string_view jsonName = "flowsReply";
  static constexpr auto jsonFields() {
    using json::field;
    using R = FlowsReply;
    return json::Fields{field("flows", &R::flows),         field("total_flows", &R::total_flows),
                      field("total_bytes", &R::total_bytes), field("proto_counts", &R::proto_counts),
                      field("top_talkers", &R::top_talkers), field("top_dests", &R::top_dests),
                      field("top_ports", &R::top_ports), field("top_apps", &R::top_apps),
                      field("ndpi_apps", &R::ndpi_apps), field("acct_enabled", &R::acct_enabled)};
  }
};

int64_t queryInt(const api::Request& req, const char* name) {
  int64_t v = 0;
  return text::atoi(req.query(name), v) ? 0 : v;
}

}  // namespace

api::Result handleTrafficFlows(const api::Request& req) {
  std::vector<Flow> all;
  if (Error e = readConntrackFlows(all)) {
    return api::internal("could not read conntrack: " + e.message());
  }
  const std::string proto = text::toLower(req.query("proto"));
  const std::string ip(text::trimSpace(req.query("ip")));
  const int64_t port = queryInt(req, "port");
  const int64_t limit = queryInt(req, "limit");

  const auto ipApp = readNdpiIPMap();
  (void)dnsNameForIP("");
  std::vector<Flow> kept;
  kept.reserve(all.size());
  for (Flow& f : all) {
    if (!proto.empty() && proto != f.proto) continue;
    if (!ip.empty() && ip != f.src_ip && ip != f.dst_ip) continue;
    if (port != 0 && port != f.dst_port) continue;
    labelFlow(f, ipApp);
    kept.push_back(std::move(f));
  }

  FlowsReply r;
  std::unordered_map<std::string, TopEntry> talkers, dests, ports, apps;
  for (const Flow& f : kept) {
    ++r.proto_counts[f.proto];
    agg(talkers, f.src_ip, f.bytes);
    agg(dests, f.dst_ip, f.bytes);
    if (f.dst_port != 0) agg(ports, std::to_string(f.dst_port), f.bytes);
    if (!f.app.empty()) agg(apps, f.app, f.bytes);
    r.total_bytes = satAdd(r.total_bytes, f.bytes);
  }
  r.total_flows = static_cast<int64_t>(kept.size());
  const size_t n = std::min(kept.size(), static_cast<size_t>(limit >= 1 && limit <= 5000 ? limit : 300));
  std::partial_sort(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(n), kept.end(),
                    [](const Flow& a, const Flow& b) { return a.bytes > b.bytes; });
  kept.resize(n);
  r.flows = std::move(kept);
  r.top_talkers = topN(talkers, 10);
  r.top_dests = topN(dests, 10);
  r.top_ports = topN(ports, 10);
  r.top_apps = topN(apps, 10);
  r.ndpi_apps = readNdpiTopApps();
  r.acct_enabled = r.total_bytes > 0;
  return api::Reply::json(200, r);
}

api::Result handleTrafficHistory(const api::Request& req) {
  std::vector<HistRecord> recs;
  {
    std::lock_guard lk(trafficHistMu());
    recs = loadTrafficHistoryLocked();
  }
  return api::Reply::json(200, bucketHistory(recs, req.query("range"), text::nowUnixNano() / 1000000000));
}

}  // namespace zyt::appliance
