#pragma once
// A stub resolver that sends its own queries to explicit upstream servers,
// bypassing the system's resolver library, hosts file and search list.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zyt {

class StubResolver {
 public:
  using Clock = std::chrono::steady_clock;

  // Upstreams as "ip:port" ("[ip6]:port" for IPv6), in order of preference.
  explicit StubResolver(std::vector<std::string> upstreams);

  // The dial step: the first upstream that accepts a UDP connect (which fails
  // only when there is no route to it). When none does, the first failure,
  // e.g. "dial udp 1.1.1.1:53: connect: network is unreachable".
  Error pickUpstream(std::string& chosen) const;

  // IPv4 and IPv6 addresses of `host`, queried in parallel; the lookup
  // succeeds when either query yields addresses. An IP literal is its own
  // answer without a query. Everything ends by `deadline`. Addresses are
  // texts (dotted IPv4, RFC 5952 IPv6) in destination-preference order.
  Error lookupIP(std::string_view host, Clock::time_point deadline,
                 std::vector<std::string>& out) const;

  const std::vector<std::string>& upstreams() const { return upstreams_; }

 private:
  std::vector<std::string> upstreams_;
};

}  // namespace zyt
