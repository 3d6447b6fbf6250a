#pragma once
// Replaces seams of the VPN engine's host for one scope; the host that was
// installed comes back when the object goes.
#include <utility>

#include "vpn/vpn_host.h"

namespace zyt::vpn {

class FakeHost {
 public:
  FakeHost() : saved_(host()) {}
  ~FakeHost() { setHost(saved_); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // fake.set(&Host::ovpnNow, [] { return int64_t{0}; });
  template <class Member, class Value>
  void set(Member Host::*seam, Value value) {
    Host h = host();
    h.*seam = std::move(value);
    setHost(std::move(h));
  }

  // The host as it was when the fake was made.
  const Host& saved() const { return saved_; }

 private:
  Host saved_;
};

}  // namespace zyt::vpn
