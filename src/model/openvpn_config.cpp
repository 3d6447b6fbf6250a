#include "model/openvpn_config.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

namespace {

template <class T>
void emptyListWhenAbsent(json::Slice<T>& s) {
  if (s.isNil()) s.markNonNil();
}

}  // namespace

OVPNConfig defaultOVPNConfig() {
  OVPNConfig c;
  c.instance = "zytvpn";
  c.device = "ovpns0";
  c.dev_type = "tun";
  c.protocol = "udp";
  c.port = 1194;
  c.topology = "subnet";
  c.tunnel_net = "10.8.0.0/24";
  c.data_ciphers = std::vector<std::string>{"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"};
  c.auth = "SHA256";
  c.tls_version_min = "1.2";
  c.tls_mode = "tls-crypt";
  c.keepalive_ping = 10;
  c.keepalive_timeout = 120;
  c.max_clients = 50;
  c.reneg_sec = 3600;
  c.verb = 3;
  c.client_valid_days = 365;
  c.server_valid_days = 1095;
  c.push.redirect_gateway = true;
  c.push.block_outside_dns = true;
  c.push.dns.markNonNil();
  c.push.routes.markNonNil();
  c.ca.key_type = "ec";
  c.ca.valid_days = 3650;
  c.ca.curve = "P-384";
  c.ca.next_serial = 2;
  c.ca.crl_number = 1;
  c.clients.markNonNil();
  return c;
}

OVPNConfig fillOVPNDefaults(OVPNConfig c) {
  const OVPNConfig d = defaultOVPNConfig();
  auto text = [](std::string& v, const std::string& def) {
    if (v.empty()) v = def;
  };
  auto num = [](int64_t& v, int64_t def) {
    if (v == 0) v = def;
  };
  text(c.instance, d.instance);
  text(c.device, d.device);
  text(c.dev_type, d.dev_type);
  text(c.protocol, d.protocol);
  num(c.port, d.port);
  text(c.topology, d.topology);
  text(c.tunnel_net, d.tunnel_net);
  if (c.data_ciphers.empty()) c.data_ciphers = d.data_ciphers;
  text(c.auth, d.auth);
  text(c.tls_version_min, d.tls_version_min);
  text(c.tls_mode, d.tls_mode);
  num(c.keepalive_ping, d.keepalive_ping);
  num(c.keepalive_timeout, d.keepalive_timeout);
  num(c.max_clients, d.max_clients);
  num(c.reneg_sec, d.reneg_sec);
  num(c.verb, d.verb);
  num(c.client_valid_days, d.client_valid_days);
  num(c.server_valid_days, d.server_valid_days);
  text(c.ca.key_type, d.ca.key_type);
  num(c.ca.valid_days, d.ca.valid_days);
  emptyListWhenAbsent(c.clients);
  emptyListWhenAbsent(c.push.dns);
  emptyListWhenAbsent(c.push.routes);
  return c;
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNPush);
ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNCA);
ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNServerCert);
ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNClient);
ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNConfig);
