#pragma once
// Device tokens of sign-in: each successful sign-in gives its browser a
// random token in the cookie "zyt_device" (sent to the sign-in route alone),
// kept here only as its SHA-256 with the account and an expiry, in
// "/var/lib/zyt/device-tokens.json". A sign-in that carries a live token of
// the account it names is exempt from the account's bound on guessing (its
// own address still bounds it), so that the administrator signs in at once
// from a browser that signed in before while the account is under attack.
// A token used in a few failed sign-ins is forgotten.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/guarded.h"

namespace zyt::core {

constexpr const char* kDeviceCookie = "zyt_device";
constexpr const char* kDeviceTokensFile = "/var/lib/zyt/device-tokens.json";
constexpr int64_t kDeviceTokenLifetimeNs = int64_t{30} * 86400 * 1'000'000'000;
// Tokens kept at most, the oldest going first.
constexpr size_t kDeviceTokensKept = 64;
// Failed sign-ins a token survives.
constexpr int kDeviceTokenFailures = 5;

class DeviceTokens {
 public:
  // Whether `token` is live for `account` (compared without case).
  bool trusted(std::string_view token, std::string_view account);
  // A new token for `account` (64 lower-case hex characters); saves the file.
  std::string issue(std::string_view account);
  // A failed sign-in with `token`.
  void failed(std::string_view token);

  // Tests move the clock; nullptr restores the real one.
  void setClockForTest(int64_t (*now)()) { clock_ = now; }

 private:
  struct Rec {
    std::string account;
    int64_t expires = 0;  // Unix nanoseconds
    int failures = 0;
  };
  struct State {
    bool loaded = false;
    std::unordered_map<std::string, Rec> byHash;
  };
  int64_t now() const;
  void loadOnce(State& s) const;
  static void save(const State& s);

  Guarded<State> state_;
  int64_t (*clock_)() = nullptr;
};

DeviceTokens& deviceTokens();

}  // namespace zyt::core
