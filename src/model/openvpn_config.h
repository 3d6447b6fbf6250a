#pragma once
// The OpenVPN server's settings ("vpn" -> "openvpn" of the configuration
// file): the records as stored and their defaults.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace zyt::vpn {

struct OVPNPush {
  bool redirect_gateway = false;
  json::Slice<std::string> dns;  // empty: the server's own tunnel address
  std::string search_domain;
  json::Slice<std::string> routes;  // IPv4 CIDR
  bool block_outside_dns = false;

  static constexpr std::string_view jsonName = "OVPNPush";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("redirect_gateway", &OVPNPush::redirect_gateway),
                      field("dns", &OVPNPush::dns, kOmitEmpty),
                      field("search_domain", &OVPNPush::search_domain, kOmitEmpty),
                      field("routes", &OVPNPush::routes, kOmitEmpty),
                      field("block_outside_dns", &OVPNPush::block_outside_dns)};
  }
};

// Certificate-authority metadata, written by the certificate code.
struct OVPNCA {
  bool created = false;
  std::string cn;
  std::string org;
  std::string country;
  std::string key_type;  // "ec" or "rsa"
  std::string curve;
  int64_t rsa_bits = 0;
  int64_t valid_days = 0;
  std::string not_before;
  std::string not_after;
  std::string fingerprint;
  std::string serial_hex;
  int64_t next_serial = 0;
  int64_t crl_number = 0;
  std::string crl_not_after;

  static constexpr std::string_view jsonName = "OVPNCA";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("created", &OVPNCA::created),
                      field("cn", &OVPNCA::cn),
                      field("org", &OVPNCA::org, kOmitEmpty),
                      field("country", &OVPNCA::country, kOmitEmpty),
                      field("key_type", &OVPNCA::key_type),
                      field("curve", &OVPNCA::curve, kOmitEmpty),
                      field("rsa_bits", &OVPNCA::rsa_bits, kOmitEmpty),
                      field("valid_days", &OVPNCA::valid_days),
                      field("not_before", &OVPNCA::not_before, kOmitEmpty),
                      field("not_after", &OVPNCA::not_after, kOmitEmpty),
                      field("fingerprint", &OVPNCA::fingerprint, kOmitEmpty),
                      field("serial_hex", &OVPNCA::serial_hex, kOmitEmpty),
                      field("next_serial", &OVPNCA::next_serial),
                      field("crl_number", &OVPNCA::crl_number),
                      field("crl_not_after", &OVPNCA::crl_not_after, kOmitEmpty)};
  }
};

struct OVPNServerCert {
  bool created = false;
  std::string cn;
  std::string not_after;
  std::string fingerprint;
  std::string serial_hex;

  static constexpr std::string_view jsonName = "OVPNServerCert";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("created", &OVPNServerCert::created),
                      field("cn", &OVPNServerCert::cn),
                      field("not_after", &OVPNServerCert::not_after, kOmitEmpty),
                      field("fingerprint", &OVPNServerCert::fingerprint, kOmitEmpty),
                      field("serial_hex", &OVPNServerCert::serial_hex, kOmitEmpty)};
  }
};

// One issued client certificate.
struct OVPNClient {
  std::string id;
  std::string name;  // the certificate's common name
  std::string email;
  std::string serial_hex;
  std::string fingerprint;
  std::string created_at;
  std::string not_after;
  bool revoked = false;
  std::string revoked_at;
  std::string static_ip;  // fixed tunnel address, stored trimmed
  bool enabled = false;

  static constexpr std::string_view jsonName = "OVPNClient";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{field("id", &OVPNClient::id),
                      field("name", &OVPNClient::name),
                      field("email", &OVPNClient::email, kOmitEmpty),
                      field("serial_hex", &OVPNClient::serial_hex),
                      field("fingerprint", &OVPNClient::fingerprint, kOmitEmpty),
                      field("created_at", &OVPNClient::created_at),
                      field("not_after", &OVPNClient::not_after),
                      field("revoked", &OVPNClient::revoked),
                      field("revoked_at", &OVPNClient::revoked_at, kOmitEmpty),
                      field("static_ip", &OVPNClient::static_ip, kOmitEmpty),
                      field("enabled", &OVPNClient::enabled)};
  }
};

struct OVPNConfig {
  bool enabled = false;
  std::string instance;
  std::string device;
  std::string dev_type;  // "tun" or "tap"
  std::string protocol;  // "udp" or "tcp"
  int64_t port = 0;
  std::string endpoint;
  std::string topology;    // "subnet" or "net30"
  std::string tunnel_net;  // as entered
  json::Slice<std::string> data_ciphers;
  std::string auth;
  std::string tls_version_min;
  std::string tls_mode;  // "tls-crypt", "tls-auth" or "none"
  bool client_to_client = false;
  bool duplicate_cn = false;
  bool compression = false;
  int64_t keepalive_ping = 0;
  int64_t keepalive_timeout = 0;
  int64_t max_clients = 0;
  int64_t reneg_sec = 0;
  int64_t verb = 0;
  int64_t client_valid_days = 0;
  int64_t server_valid_days = 0;
  OVPNPush push;
  OVPNCA ca;
  OVPNServerCert server_cert;
  bool tls_key_created = false;
  json::Slice<OVPNClient> clients;

  static constexpr std::string_view jsonName = "OVPNConfig";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("enabled", &OVPNConfig::enabled),
                      field("instance", &OVPNConfig::instance),
                      field("device", &OVPNConfig::device),
                      field("dev_type", &OVPNConfig::dev_type),
                      field("protocol", &OVPNConfig::protocol),
                      field("port", &OVPNConfig::port),
                      field("endpoint", &OVPNConfig::endpoint),
                      field("topology", &OVPNConfig::topology),
                      field("tunnel_net", &OVPNConfig::tunnel_net),
                      field("data_ciphers", &OVPNConfig::data_ciphers),
                      field("auth", &OVPNConfig::auth),
                      field("tls_version_min", &OVPNConfig::tls_version_min),
                      field("tls_mode", &OVPNConfig::tls_mode),
                      field("client_to_client", &OVPNConfig::client_to_client),
                      field("duplicate_cn", &OVPNConfig::duplicate_cn),
                      field("compression", &OVPNConfig::compression),
                      field("keepalive_ping", &OVPNConfig::keepalive_ping),
                      field("keepalive_timeout", &OVPNConfig::keepalive_timeout),
                      field("max_clients", &OVPNConfig::max_clients),
                      field("reneg_sec", &OVPNConfig::reneg_sec),
                      field("verb", &OVPNConfig::verb),
                      field("client_valid_days", &OVPNConfig::client_valid_days),
                      field("server_valid_days", &OVPNConfig::server_valid_days),
                      field("push", &OVPNConfig::push),
                      field("ca", &OVPNConfig::ca),
                      field("server_cert", &OVPNConfig::server_cert),
                      field("tls_key_created", &OVPNConfig::tls_key_created),
                      field("clients", &OVPNConfig::clients)};
  }
};

OVPNConfig defaultOVPNConfig();
// A copy with its zero-valued fields (those that have a default) filled in.
OVPNConfig fillOVPNDefaults(OVPNConfig c);

}  // namespace zyt::vpn

ZYT_JSON_EXTERN(zyt::vpn::OVPNPush);
ZYT_JSON_EXTERN(zyt::vpn::OVPNCA);
ZYT_JSON_EXTERN(zyt::vpn::OVPNServerCert);
ZYT_JSON_EXTERN(zyt::vpn::OVPNClient);
ZYT_JSON_EXTERN(zyt::vpn::OVPNConfig);
