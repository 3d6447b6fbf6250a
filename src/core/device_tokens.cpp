#include "core/device_tokens.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/root.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/written_files.h"

namespace zyt::core {

namespace {

// Holds credentials: never more readable than its owner.
const WrittenFile& kDeviceTokensDecl = declareWrittenFile(kDeviceTokensFile, 0600);

struct DeviceTokenDTO {
  std::string sha256;
  std::string account;
  int64_t expires = 0;  // Unix nanoseconds
  int64_t failures = 0;
  static constexpr std::string_view jsonName = "deviceTokenDTO";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("sha256", &DeviceTokenDTO::sha256),
                        json::field("account", &DeviceTokenDTO::account),
                        json::field("expires", &DeviceTokenDTO::expires),
                        json::field("failures", &DeviceTokenDTO::failures)};
  }
};

std::string folded(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

}  // namespace

DeviceTokens& deviceTokens() {
  static DeviceTokens& tokens = *new DeviceTokens;
  return tokens;
}

int64_t DeviceTokens::now() const { return clock_ ? clock_() : text::nowUnixNano(); }

void DeviceTokens::loadOnce(State& s) const {
  if (s.loaded) return;
  s.loaded = true;
  std::string text;
  if (readFile(sysPath(kDeviceTokensFile), text)) return;
  json::Slice<DeviceTokenDTO> list;
  if (Error err = json::unmarshal(text, list)) {
    logf("device tokens: {}: {}", kDeviceTokensFile, err.message());
    return;
  }
  const int64_t t = now();
  for (const DeviceTokenDTO& d : list) {
    if (d.sha256.size() != 64 || d.expires < t) continue;
    s.byHash[d.sha256] = Rec{d.account, d.expires, static_cast<int>(d.failures)};
  }
}

void DeviceTokens::save(const State& s) {
  json::Slice<DeviceTokenDTO> list = json::Slice<DeviceTokenDTO>::emptyList();
  for (const auto& [hash, rec] : s.byHash) {
    list.push_back({hash, rec.account, rec.expires, rec.failures});
  }
  (void)mkdirAll(sysPath("/var/lib/zyt"), 0755);  // a failure shows in the write
  const std::string path = sysPath(kDeviceTokensFile);
  if (auto err = replaceFile(path, json::marshal(list), ReplaceOptions{.mode = kDeviceTokensDecl.mode})) {
    logf("device tokens: {}", err.message());
  }
}

bool DeviceTokens::trusted(std::string_view token, std::string_view account) {
  if (token.empty() || account.empty()) return false;
  const std::string hash = sha256sum(token);
  return state_.with([&](State& s) {
    loadOnce(s);
    const auto it = s.byHash.find(hash);
    return it != s.byHash.end() && it->second.expires >= now() &&
           it->second.failures < kDeviceTokenFailures && it->second.account == folded(account);
  });
}

std::string DeviceTokens::issue(std::string_view account) {
  const std::string token = randomHex(32);
  const int64_t t = now();
  state_.with([&](State& s) {
    loadOnce(s);
    std::erase_if(s.byHash, [&](const auto& kv) { return kv.second.expires < t; });
    while (s.byHash.size() >= kDeviceTokensKept) {
      s.byHash.erase(std::min_element(s.byHash.begin(), s.byHash.end(),
                                      [](const auto& a, const auto& b) {
                                        return a.second.expires < b.second.expires;
                                      }));
    }
    s.byHash[sha256sum(token)] = Rec{folded(account), t + kDeviceTokenLifetimeNs, 0};
    save(s);
  });
  return token;
}

void DeviceTokens::failed(std::string_view token) {
  if (token.empty()) return;
  const std::string hash = sha256sum(token);
  state_.with([&](State& s) {
    loadOnce(s);
    const auto it = s.byHash.find(hash);
    if (it == s.byHash.end()) return;
    if (++it->second.failures >= kDeviceTokenFailures) s.byHash.erase(it);
    save(s);
  });
}

}  // namespace zyt::core
