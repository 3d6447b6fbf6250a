#pragma once
// Helpers the firewall tests share: an interface resolver answering from
// fixed tables. Header-only: the test programs that include it link the
// firewall libraries themselves.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/iface_resolver.h"

namespace zyt::test {

// Answers from fixed tables: iface → family → addresses or networks, and
// family → the firewall's own addresses. Anything not listed has none.
class FakeResolver : public firewall::IfaceResolver {
 public:
  using Strings = std::vector<std::string>;
  std::map<std::string, std::map<std::string, Strings, std::less<>>, std::less<>> addrs, nets;
  std::map<std::string, Strings, std::less<>> firewall;

  Strings IfaceAddrs(std::string_view iface, std::string_view family) const override {
    return lookup(addrs, iface, family);
  }
  Strings IfaceNetworks(std::string_view iface, std::string_view family) const override {
    return lookup(nets, iface, family);
  }
  Strings ThisFirewallAddrs(std::string_view family) const override {
    const auto it = firewall.find(family);
    return it == firewall.end() ? Strings{} : it->second;
  }

 private:
  template <class M>
  static Strings lookup(const M& m, std::string_view iface, std::string_view family) {
    const auto i = m.find(iface);
    if (i == m.end()) return {};
    const auto f = i->second.find(family);
    return f == i->second.end() ? Strings{} : f->second;
  }
};

}  // namespace zyt::test
