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

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::DosAttackConfig);
ZYT_JSON_INSTANTIATE(zyt::inspection::DosConfig);
