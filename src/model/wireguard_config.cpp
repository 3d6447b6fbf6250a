#include "model/wireguard_config.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

void fillWGDefaults(WGConfig& wg) {
  if (wg.interface.empty()) wg.interface = "wg0";
  if (wg.listen_port == 0) wg.listen_port = 51820;
  if (wg.address.empty()) wg.address = "10.10.0.1/24";
  if (wg.mtu == 0) wg.mtu = 1420;
  if (wg.peers.isNil()) wg.peers.markNonNil();
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::WGPeer);
ZYT_JSON_INSTANTIATE(zyt::vpn::WGConfig);
