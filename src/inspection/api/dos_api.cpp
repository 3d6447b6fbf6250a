#include "inspection/api/dos_api.h"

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
    return json::Fields{field("type", &DosRow::type),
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
    return json::Fields{field("enabled", &DosReply::enabled),
                      field("antispoof", &DosReply::antispoof),
                      field("attacks", &DosReply::attacks)};
  }
};

}  // namespace

api::Result handleDosGET(const api::Request&) {
  firewall::FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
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
    const DosAttackConfig a = dosAttackSetting(cfg.dos, type);
    row.source_applied = a.source_applied;
    row.dest_applied = a.dest_applied;
    row.packet_rate = a.packet_rate;
    row.burst = a.burst;
    row.source_dropped = count(type + "_src");
    row.dest_dropped = count(type + "_dst");
    reply.attacks.push_back(row);
  }
  return api::Reply::json(200, reply);
}

api::Result handleDosPUT(const api::Request& req) {
  DosConfig body = req.decode<DosConfig>();
  if (Error err = validateDos(body)) return api::invalid(err.message());
  fillDosRates(body);
  const auto r = firewall::updateFirewallConfig([&](firewall::FirewallConfigV2& cfg) {
    cfg.dos = body;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  // The saved table is loaded at once; a load that fails leaves the save.
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("saved");
  w.boolean(true);
  if (Error err = applyDosRules(body.enabled, body.antispoof, body.attacks)) {
    w.key("apply_warn");
    w.string(err.message());
  } else {
    w.key("applied");
    w.boolean(true);
  }
  w.endObject();
  return api::Reply::jsonText(200, std::move(text));
}

}  // namespace zyt::inspection
