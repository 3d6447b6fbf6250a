#pragma once
// Every question the compiler and the analyses ask about live interface
// addresses goes through IfaceResolver, so tests can answer them and the
// service always reads the interface table of the moment.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netaddr.h"

namespace zyt::firewall {

// `family` is "ip" or "ip6"; any other text gives an empty list. An empty
// list means nothing is known, never an error.
class IfaceResolver {
 public:
  virtual ~IfaceResolver() = default;
  // "192.168.1.1", "2001:db8::1", in the order the kernel lists them.
  virtual std::vector<std::string> IfaceAddrs(std::string_view iface,
                                              std::string_view family) const = 0;
  // The same addresses masked by their own prefix: "192.168.1.0/24".
  // Two addresses of one network give it twice.
  virtual std::vector<std::string> IfaceNetworks(std::string_view iface,
                                                 std::string_view family) const = 0;
  // The addresses of every interface without the loopback flag, up or down.
  virtual std::vector<std::string> ThisFirewallAddrs(std::string_view family) const = 0;
};

// Reads the kernel's interface table on every call; no cache, no state.
// Interfaces in index order, each one's IPv4 addresses before its IPv6 ones;
// addresses failing usableForRules are left out.
class LiveIfaceResolver final : public IfaceResolver {
 public:
  std::vector<std::string> IfaceAddrs(std::string_view iface,
                                      std::string_view family) const override;
  std::vector<std::string> IfaceNetworks(std::string_view iface,
                                         std::string_view family) const override;
  std::vector<std::string> ThisFirewallAddrs(std::string_view family) const override;
};

// Asks the resolver it wraps each distinct question once and answers it the
// same way from then on: one render sees one state of the interfaces and
// reads the kernel's tables a few times instead of once per endpoint. Made
// for one render and dropped with it; safe to share between threads.
class CachingIfaceResolver final : public IfaceResolver {
 public:
  explicit CachingIfaceResolver(const IfaceResolver& inner) : inner_(inner) {}
  std::vector<std::string> IfaceAddrs(std::string_view iface,
                                      std::string_view family) const override;
  std::vector<std::string> IfaceNetworks(std::string_view iface,
                                         std::string_view family) const override;
  std::vector<std::string> ThisFirewallAddrs(std::string_view family) const override;

 private:
  enum class Ask : char { kAddrs, kNetworks, kFirewall };
  template <class Fetch>
  std::vector<std::string> answer(Ask ask, std::string_view iface, std::string_view family,
                                  Fetch fetch) const;

  const IfaceResolver& inner_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::vector<std::string>, std::less<>> answers_;
};

// False for link-local unicast (169.254.0.0/16, fe80::/10) and link-local
// multicast (224.0.0.0/24, ffx2::/16) addresses.
bool usableForRules(const net::IP& ip);

// The IPv4 LAN networks, reduced to the minimal sorted CIDR list. Nil
// entries and IPv6 networks are skipped.
std::vector<std::string> guardDiscoveredNetsV4(const std::vector<net::IPNet>& lanNets);
// The same together with 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16; never
// empty.
std::vector<std::string> adminGuardNetsV4(const std::vector<net::IPNet>& lanNets);

}  // namespace zyt::firewall
