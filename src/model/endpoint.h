#pragma once
// One side of an address match and one port match, shared by filter and NAT rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace zyt::firewall {

// "kind" picks which of the other keys matters; an empty kind means "any".
struct Endpoint {
  std::string kind;
  std::string iface;  // iface_address, iface_network
  std::string value;  // host, network, mac
  std::string name;   // alias

  bool operator==(const Endpoint&) const = default;

  static constexpr std::string_view jsonName = "Endpoint";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("kind", &Endpoint::kind),
        field("iface", &Endpoint::iface, kOmitEmpty),
        field("value", &Endpoint::value, kOmitEmpty),
        field("name", &Endpoint::name, kOmitEmpty),
    };
  }
};

struct PortSpec {
  std::string kind;  // any, single, range, alias
  int64_t port = 0;  // single
  int64_t from = 0;  // range, inclusive
  int64_t to = 0;
  std::string name;  // alias of type "port"

  bool operator==(const PortSpec&) const = default;

  static constexpr std::string_view jsonName = "PortSpec";
  static constexpr auto jsonFields() {
    using json::field;
    using json::kOmitEmpty;
    return json::Fields{
        field("kind", &PortSpec::kind),
        field("port", &PortSpec::port, kOmitEmpty),
        field("from", &PortSpec::from, kOmitEmpty),
        field("to", &PortSpec::to, kOmitEmpty),
        field("name", &PortSpec::name, kOmitEmpty),
    };
  }
};

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::Endpoint);
ZYT_JSON_EXTERN(zyt::firewall::PortSpec);
