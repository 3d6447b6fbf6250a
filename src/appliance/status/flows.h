#pragma once
// The kernel's connection table as flows, labelled with an application (the
// resolver's name for the destination, the classifier's label, else the
// port's), and the top-list helpers the flow page and the history share.
#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt::appliance {

struct Flow {
  std::string proto, state, src_ip, dst_ip;
  int64_t src_port = 0, dst_port = 0;
  int64_t tx_bytes = 0, rx_bytes = 0, bytes = 0;
  std::string app;
  int64_t tx_packets = 0, rx_packets = 0;

  static constexpr std::string_view jsonName = "Flow";
  static constexpr auto jsonFields() {
    using json::field;
    using R = Flow;
    return json::Fields{field("proto", &R::proto),           field("state", &R::state),
                      field("src_ip", &R::src_ip),         field("dst_ip", &R::dst_ip),
                      field("src_port", &R::src_port),     field("dst_port", &R::dst_port),
                      field("tx_bytes", &R::tx_bytes),     field("rx_bytes", &R::rx_bytes),
                      field("bytes", &R::bytes),           field("app", &R::app),
                      field("tx_packets", &R::tx_packets), field("rx_packets", &R::rx_packets)};
  }
};

struct TopEntry {
  std::string key;
  int64_t bytes = 0;
  int64_t flows = 0;

  static constexpr std::string_view jsonName = "topEntry";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("key", &TopEntry::key), field("bytes", &TopEntry::bytes),
                      field("flows", &TopEntry::flows)};
  }
};

// Byte sums of outside counters stop at the largest value instead of wrapping.
inline int64_t satAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

Error readConntrackFlows(std::vector<Flow>& out);
Error procConntrack(std::string& out);
std::vector<Flow> parseConntrack(std::string_view raw);
std::string appLabel(std::string_view proto, int64_t dport);

// The resolver-name cache, refreshed at most every 10 s (also after a failed
// refresh).
void refreshDNSCache();
std::string dnsNameForIP(const std::string& ip);
// Forgets the cache; for tests. The cache reads its time from host().steadyNow.
void resetDNSCacheForTest();

// The classifier's "ip_app" map; nothing when its file cannot be read or parsed.
std::optional<std::map<std::string, std::string>> readNdpiIPMap();
json::Slice<TopEntry> readNdpiTopApps();

// Labels a flow: the destination's resolver name, else its classifier label.
void labelFlow(Flow& f, const std::optional<std::map<std::string, std::string>>& ipApp);

void agg(std::unordered_map<std::string, TopEntry>& m, const std::string& key, int64_t bytes);
std::vector<TopEntry> topN(const std::unordered_map<std::string, TopEntry>& m, size_t n);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::Flow);
ZYT_JSON_EXTERN(zyt::appliance::TopEntry);
