#include "model/dos_config.h"
#include "platform/json_codec.h"

namespace zyt::inspection {

const std::map<std::string, DosRate>& dosDefaultRates() {
  static const std::map<std::string, DosRate> rates{
      {"syn_flood", {200, 50}},  {"udp_flood", {500, 100}}, {"tcp_flood", {500, 100}},
      {"icmp_flood", {50, 20}},  {"ip_flood", {1000, 200}},
  };
  return rates;
}

namespace {

DosAttackConfig defaultAttack(const std::string& type, const DosRate& rate) {
  DosAttackConfig a;
  a.type = type;
  a.packet_rate = rate.packet_rate;
  a.burst = rate.burst;
  return a;
}

}  // namespace

json::Slice<DosAttackConfig> defaultDosAttacks() {
  json::Slice<DosAttackConfig> out;
  out.markNonNil();
  for (const auto& [type, rate] : dosDefaultRates()) out.push_back(defaultAttack(type, rate));
  return out;
}

void fillDosRates(DosConfig& dos) {
  for (auto& a : dos.attacks) {
    const auto def = dosDefaultRates().find(a.type);
    if (def == dosDefaultRates().end()) continue;
    if (a.packet_rate < 1) a.packet_rate = def->second.packet_rate;
    if (a.burst < 1) a.burst = def->second.burst;
  }
}

DosAttackConfig dosAttackSetting(const DosConfig& dos, const std::string& type) {
  for (const auto& a : dos.attacks) {
    if (a.type == type) return a;
  }
  const auto def = dosDefaultRates().find(type);
  return def == dosDefaultRates().end() ? DosAttackConfig{.type = type} : defaultAttack(type, def->second);
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::DosAttackConfig);
ZYT_JSON_INSTANTIATE(zyt::inspection::DosConfig);
