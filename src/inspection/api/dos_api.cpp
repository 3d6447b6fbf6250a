#include "inspection/api/dos_api.h"

#include <set>

#include "model/config_store.h"
#include "inspection/dos.h"

namespace zyt::inspection {

namespace {

struct DosRow {
  std::string type;
  std::string label;
  bool source_applied = false;
  bool dest_applied = false;
  int64_t packet_rate = 0;
  int64_t burst = 0;
  int64_t source_dropped = 0;
  int64_t dest_dropped = 0;

  static constexpr std::string_view jsonName = "dosRow";
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("type", &DosRow::type),
                      field("label", &DosRow::label),
                      field("source_applied", &DosRow::source_applied),
                      field("dest_applied", &DosRow::dest_applied),
                      field("packet_rate", &DosRow::packet_rate),
                      field("burst", &DosRow::burst),
                      field("source_dropped", &DosRow::source_dropped),
                      field("dest_dropped", &DosRow::dest_dropped)};
  }
};

struct DosReply {
  bool enabled = false;
  bool antispoof = false;
  json::Slice<DosRow> attacks;

  static constexpr std::string_view jsonName = "dosReply";
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("enabled", &DosReply::enabled),
                      field("antispoof", &DosReply::antispoof),
                      field("attacks", &DosReply::attacks)};
  }
};

struct DosSaved {
  bool saved = true;
  bool applied = true;
  std::string apply_warn;

  static constexpr std::string_view jsonName = "dosSaved";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return std::tuple{field("saved", &DosSaved::saved),
                      field("applied", &DosSaved::applied, kOmitEmpty),
                      field("apply_warn", &DosSaved::apply_warn, kOmitEmpty)};
  }
};

// nft keeps a burst in 32 bits and wraps a larger one without a word.
constexpr int64_t kMaxBurst = 4294967295;

}  // namespace

api::Result handleDosGET(const api::Request&) {
  const firewall::FirewallConfigV2 cfg = firewall::readFirewallConfigV2();
  const auto counters = readDosCounters();
  auto count = [&counters](const std::string& key) -> int64_t {
    const auto it = counters.find(key);
    return it == counters.end() ? 0 : it->second;
  };
  DosReply reply;
  reply.enabled = cfg.dos.enabled;
  reply.antispoof = cfg.dos.antispoof;
  reply.attacks.markNonNil();
  for (const std::string& type : dosTypeOrder()) {
    DosRow row;
    row.type = type;
    row.label = dosTypeLabel(type);
    const DosRate& def = dosDefaultRates().at(type);
    row.packet_rate = def.packet_rate;
    row.burst = def.burst;
    for (const auto& a : cfg.dos.attacks) {
      if (a.type != type) continue;
      row.source_applied = a.source_applied;
      row.dest_applied = a.dest_applied;
      row.packet_rate = a.packet_rate;
      row.burst = a.burst;
      break;
    }
    row.source_dropped = count(type + "_src");
    row.dest_dropped = count(type + "_dst");
    reply.attacks.push_back(row);
  }
  return api::Reply::json(200, reply);
}

api::Result handleDosPUT(const api::Request& req) {
  DosConfig body = req.decode<DosConfig>();
  std::set<std::string> seen;
  for (auto& a : body.attacks) {
    if (!validDosType(a.type)) return api::Failure(400, "invalid attack type " + a.type);
    if (!seen.insert(a.type).second) return api::Failure(400, "duplicate attack type " + a.type);
    const DosRate& def = dosDefaultRates().at(a.type);
    if (a.packet_rate < 1) a.packet_rate = def.packet_rate;
    if (a.burst < 1) a.burst = def.burst;
    if (a.burst > kMaxBurst) return api::Failure(400, "invalid burst for " + a.type);
  }
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    cfg.dos = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  DosSaved reply;
  if (Error err = applyDosRules(body.enabled, body.antispoof, body.attacks)) {
    reply.applied = false;
    reply.apply_warn = err.message();
  }
  return api::Reply::json(200, reply);
}

}  // namespace zyt::inspection
