#include "vpn/wireguard.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/random.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

// Standard Base64 with padding; carriage returns and line feeds are skipped
// as the usual decoders do. Nothing when the text is not valid.
std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int vals[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only at the very end, and at most two.
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        vals[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      auto pos = kB64.find(c);
      if (pos == std::string_view::npos) return std::nullopt;
      vals[j] = static_cast<int>(pos);
    }
    uint32_t v = uint32_t(vals[0]) << 18 | uint32_t(vals[1]) << 12 | uint32_t(vals[2]) << 6 | uint32_t(vals[3]);
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

Error publicFromPrivate(const uint8_t priv[32], std::string& pub) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32), EVP_PKEY_free);
  if (!key) return Error("x25519: cannot load the private key");
  uint8_t out[32];
  size_t len = sizeof out;
  if (EVP_PKEY_get_raw_public_key(key.get(), out, &len) != 1 || len != 32)
    return Error("x25519: cannot derive the public key");
  pub = base64Encode(out, 32);
  return {};
}

bool parseNet(std::string_view text, net::IPNet& out) {
  net::CIDR c;
  if (net::parseCIDR(text, c)) return false;
  out = c.net;
  return true;
}

}  // namespace

Error wgGenerateKeypair(std::string& privateKey, std::string& publicKey) {
  uint8_t priv[32];
  randomBytes(priv, sizeof priv);
  std::string pub;
  if (auto err = publicFromPrivate(priv, pub)) return err;
  privateKey = base64Encode(priv, 32);
  publicKey = pub;
  return {};
}

Error wgGeneratePresharedKey(std::string& key) {
  uint8_t b[32];
  randomBytes(b, sizeof b);
  key = base64Encode(b, 32);
  return {};
}

Error wgPublicKeyOf(std::string_view privateKey, std::string& publicKey) {
  auto raw = base64Decode(text::trimSpace(privateKey));
  if (!raw || raw->size() != 32) return Error("invalid private key (expected base64-encoded 32 bytes)");
  return publicFromPrivate(reinterpret_cast<const uint8_t*>(raw->data()), publicKey);
}

bool wgValidKey(std::string_view text) {
  auto raw = base64Decode(text::trimSpace(text));
  return raw && raw->size() == 32;
}

std::string wgCanonicalKey(std::string_view text) {
  auto raw = base64Decode(text::trimSpace(text));
  if (!raw || raw->size() != 32) return {};
  return base64Encode(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
}

std::vector<std::string> wgSplitAllowed(std::string_view allowed) {
  std::vector<std::string> out;
  for (const auto& item : text::split(allowed, ",")) {
    auto t = text::trimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Error wgCheckRoute(std::string_view route) {
  net::CIDR c;
  if (net::parseCIDR(text::trimSpace(route), c))
    return errorf("split-tunnel route {} is not a network in CIDR form, e.g. 192.168.1.0/24", text::quote(route));
  return {};
}

Error wgCheckDNS(std::string_view server) {
  if (!net::parseIP(text::trimSpace(server))) return errorf("dns entry {} is not an IP address", text::quote(server));
  return {};
}

bool wgValidPeerEndpoint(std::string_view endpoint) {
  std::string host, port;
  if (net::splitHostPort(endpoint, host, port)) return false;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int p = std::stoi(port);
  if (p < 1 || p > 65535) return false;
  // A bracketed host must be an IPv6 address; a bare one an IPv4 address or a name.
  const bool bracketed = !endpoint.empty() && endpoint.front() == '[';
  auto ip = net::parseIP(host);
  if (bracketed) return ip && host.find(':') != std::string::npos;
  return ip ? host.find(':') == std::string::npos : matchesWhole(ovpnHostnameRe(), host);
}

Error wgValidatePeer(const WGPeer& peer, const std::vector<WGPeer>& others, std::string_view serverAddress) {
  if (text::trimSpace(peer.name).empty()) return Error("peer name is required");
  if (peer.name.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return Error("peer name must not contain line breaks");
  if (!wgValidKey(peer.public_key)) return Error("invalid public key (expected base64-encoded 32 bytes)");
  if (!peer.preshared_key.empty() && !wgValidKey(peer.preshared_key)) return Error("invalid preshared key");
  if (!peer.endpoint.empty()) {
    if (peer.endpoint.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
      return errorf("peer endpoint {} must not contain line breaks", text::quote(peer.endpoint));
    // wg refuses a whole file over one endpoint without a port.
    if (!wgValidPeerEndpoint(peer.endpoint))
      return errorf("peer endpoint {} must be host:port or [IPv6]:port with a port of 1-65535",
                    text::quote(peer.endpoint));
  }
  if (text::trimSpace(peer.allowed_ips).empty())
    return Error("allowed_ips is required — it is how WireGuard authorises the peer");
  std::vector<net::IPNet> mine;
  for (const auto& item : wgSplitAllowed(peer.allowed_ips)) {
    net::IPNet n;
    if (!parseNet(item, n)) return errorf("allowed_ips {} is not a valid CIDR", text::quote(item));
    mine.push_back(n);
  }
  if (mine.empty()) return Error("allowed_ips contained no valid CIDR");
  if (net::CIDR server; !serverAddress.empty() && !net::parseCIDR(serverAddress, server)) {
    for (const auto& n : mine)
      if (n.contains(server.addr))
        return errorf("allowed_ips {} covers the server's own tunnel address {}", n.str(), server.addr.str());
  }
  for (const auto& other : others) {
    if (other.id == peer.id) continue;
    for (const auto& item : wgSplitAllowed(other.allowed_ips)) {
      net::IPNet theirs;
      if (!parseNet(item, theirs)) continue;
      for (const auto& n : mine)
        if (netsOverlap(n, theirs))
          return errorf("allowed_ips {} overlaps peer {} ({}) — overlapping ranges let either peer spoof the other",
                        n.str(), text::quote(other.name), theirs.str());
    }
  }
  return {};
}

std::string wgSafeComment(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  std::string t(text::trimSpace(s));
  if (t.size() > 120) t.resize(120);
  return t;
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::WGPeerStatus);
