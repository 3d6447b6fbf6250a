#include "vpn/ovpn_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/root.h"
#include "platform/written_files.h"
#include "vpn/ovpn_pki_store.h"

namespace zyt::vpn {
namespace {

// One per client, named as the client is ("laptop.tmp" too): only the
// hidden sibling is the writer's scratch.
const WrittenFile& kCCDFiles = declareWrittenFile("/var/lib/zyt/openvpn/ccd/*", 0644,
                                                  {.scratch = {"/var/lib/zyt/openvpn/ccd/.*.tmp"}, .onlyOwnScratch = true});

constexpr std::string_view kManaged = "# Managed by zyt-api — do not edit by hand.";

bool hasLineBreak(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Only values from the fixed choices reach the daemon's file: any other text,
// or one that breaks the line, would add directives of its own.
bool safeDevType(std::string_view v) { return v == "tun" || v == "tap"; }
bool safeTopology(std::string_view v) { return v == "subnet" || v == "net30"; }
bool safeAuth(std::string_view v) { return text::contains(ovpnAuthAllow(), v); }
bool safeCiphers(const json::Slice<std::string>& list) {
  if (list.empty()) return false;
  for (const auto& c : list)
    if (!text::contains(ovpnCipherAllow(), c)) return false;
  return true;
}
bool safeHost(std::string_view v) {
  if (v.empty() || hasLineBreak(v) || v.find_first_of(" \t\"\\") != std::string_view::npos) return false;
  return net::parseIP(v).has_value() || matchesWhole(ovpnHostnameRe(), v);
}

uint32_t v4Number(const net::IP& ip) {
  const uint8_t* b = ip.bytes16();
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}
net::IP v4FromNumber(uint32_t n) { return net::IP::v4(n >> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff); }

// Client name -> fixed address, for the clients that get a client-config file.
std::map<std::string, std::string> ccdAddresses(const OVPNConfig& c) {
  std::map<std::string, std::string> kept;
  std::string network, mask;
  if (c.topology != "subnet" || ovpnCIDRToNetMask(c.tunnel_net, network, mask)) return kept;
  for (const auto& cl : c.clients) {
    if (cl.revoked || !cl.enabled || cl.static_ip.empty() || !ovpnValidClientName(cl.name)) continue;
    auto ip = net::parseIP(cl.static_ip);
    // Written as stored, so only the plain dotted spelling passes.
    if (!ip || !ip->is4() || ip->str() != cl.static_ip) continue;
    kept[cl.name] = cl.static_ip;
  }
  return kept;
}

// The server line, and with fixed addresses the dynamic pool kept clear of
// them: openvpn hands a pool address out even when a client-config file
// pushes the same one.
void serverLines(const OVPNConfig& c, std::string& out) {
  std::string network, mask;
  if (ovpnCIDRToNetMask(c.tunnel_net, network, mask)) return;
  net::CIDR cidr;
  if (net::parseCIDR(text::trimSpace(c.tunnel_net), cidr)) return;
  std::set<uint32_t> fixed;
  for (const auto& [name, ip] : ccdAddresses(c)) fixed.insert(v4Number(*net::parseIP(ip)));
  if (fixed.empty()) {
    out += "server " + network + " " + mask + "\n";
    return;
  }
  out += "server " + network + " " + mask + " nopool\n";
  const uint32_t net = v4Number(cidr.net.ip);
  const uint32_t bcast = net | (cidr.net.ones == 0 ? ~uint32_t{0} : ~(~uint32_t{0} << (32 - cidr.net.ones)));
  uint32_t bestFirst = 0, bestLen = 0, runFirst = 0, runLen = 0;
  for (uint64_t a = uint64_t{net} + 2; a + 1 <= bcast; ++a) {
    if (fixed.count(static_cast<uint32_t>(a))) {
      runLen = 0;
      continue;
    }
    if (runLen == 0) runFirst = static_cast<uint32_t>(a);
    ++runLen;
    if (runLen > bestLen) {
      bestLen = runLen;
      bestFirst = runFirst;
    }
  }
  if (bestLen > 0)
    out += "ifconfig-pool " + v4FromNumber(bestFirst).str() + " " + v4FromNumber(bestFirst + bestLen - 1).str() + " " +
           mask + "\n";
}

std::string cipherList(const json::Slice<std::string>& list) {
  return text::join(std::vector<std::string>(list.begin(), list.end()), ":");
}

void cryptoLines(const OVPNConfig& c, std::string& out) {
  if (safeAuth(c.auth)) out += "auth " + c.auth + "\n";
  if (safeCiphers(c.data_ciphers)) {
    out += "data-ciphers " + cipherList(c.data_ciphers) + "\n";
    out += "data-ciphers-fallback " + c.data_ciphers.front() + "\n";
  }
}

}  // namespace

std::string ovpnConfDir() { return sysPath("/etc/openvpn/server"); }
std::string ovpnRunDir() { return sysPath("/run/openvpn-server"); }
std::string ovpnIPPPath() { return ovpnStateDir() + "/ipp.txt"; }
std::string ovpnCCDDir() { return ovpnStateDir() + "/ccd"; }
std::string ovpnConfPathFor(std::string_view instance) {
  return ovpnConfDir() + "/" + ovpnSafeInstance(instance) + ".conf";
}
std::string ovpnStatusPathFor(std::string_view instance) {
  return ovpnRunDir() + "/status-" + ovpnSafeInstance(instance) + ".log";
}
std::string ovpnMgmtSockFor(std::string_view instance) {
  return ovpnRunDir() + "/" + ovpnSafeInstance(instance) + ".sock";
}

std::string ovpnTLSFloor(std::string_view v) { return v == "1.3" ? "1.3" : "1.2"; }

std::string ovpnSafePush(std::string_view v) {
  if (hasLineBreak(v) || v.find_first_of("\"\\") != std::string_view::npos) return "";
  return std::string(v);
}

std::string ovpnCertOnly(std::string_view pem) {
  const auto at = pem.find("-----BEGIN CERTIFICATE-----");
  return std::string(at == std::string_view::npos ? pem : pem.substr(at));
}

std::string ovpnInlineBlock(std::string_view tag, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return "";
  std::string out;
  out.append("<").append(tag).append(">\n").append(text).append("\n</").append(tag).append(">\n");
  return out;
}

std::map<std::string, std::string> ovpnCCDContents(const OVPNConfig& c) {
  std::map<std::string, std::string> kept;
  std::string network, mask;
  if (ovpnCIDRToNetMask(c.tunnel_net, network, mask)) return kept;
  for (const auto& [name, ip] : ccdAddresses(c))
    kept[name] = std::string(kManaged) + "\nifconfig-push " + ip + " " + mask + "\n";
  return kept;
}

std::string renderOVPNServerConf(const OVPNConfig& cfg) {
  const OVPNConfig c = fillOVPNDefaults(cfg);
  std::string out;
  auto line = [&out](std::string_view s) { out.append(s).append("\n"); };
  line(kManaged);
  line("# Changes here are overwritten the next time the OpenVPN page is saved.");
  line("port " + std::to_string(c.port));
  line(c.protocol == "tcp" ? "proto tcp-server" : "proto udp");
  // Bound to no single address, a UDP server must answer from the one it
  // was reached at, or clients dialling any other address drop the reply.
  if (c.protocol != "tcp") line("multihome");
  line("dev " + ovpnSafeDevice(c.device));
  if (safeDevType(c.dev_type)) line("dev-type " + c.dev_type);
  if (c.dev_type == "tun" && safeTopology(c.topology)) line("topology " + c.topology);
  serverLines(c, out);
  line("ifconfig-pool-persist " + ovpnIPPPath());
  line("client-config-dir " + ovpnCCDDir());
  line("ca " + ovpnCACertPath());
  line("cert " + ovpnServerCertPath());
  line("key " + ovpnServerKeyPath());
  line("dh none");
  if (c.tls_mode == "tls-auth") line("tls-auth " + ovpnTLSCryptPath() + " 0");
  if (c.tls_mode == "tls-crypt") line("tls-crypt " + ovpnTLSCryptPath());
  line("crl-verify " + ovpnCRLPath());
  line("tls-server");
  line("remote-cert-tls client");
  line("tls-version-min " + ovpnTLSFloor(c.tls_version_min));
  cryptoLines(c, out);
  if (c.client_to_client) line("client-to-client");
  if (c.duplicate_cn) line("duplicate-cn");
  if (c.compression) {
    line("allow-compression yes");
    line("compress");
  }
  line("keepalive " + std::to_string(c.keepalive_ping) + " " + std::to_string(c.keepalive_timeout));
  line("reneg-sec " + std::to_string(c.reneg_sec));
  line("max-clients " + std::to_string(c.max_clients));
  line("persist-key");
  line("persist-tun");
  if (c.protocol == "udp") line("explicit-exit-notify 1");
  line("status " + ovpnStatusPathFor(c.instance) + " 5");
  line("status-version 3");
  line("management " + ovpnMgmtSockFor(c.instance) + " unix");
  line("verb " + std::to_string(c.verb));
  if (c.push.redirect_gateway) line("push \"redirect-gateway def1 bypass-dhcp\"");
  std::vector<std::string> dns(c.push.dns.begin(), c.push.dns.end());
  if (dns.empty()) {
    std::string server;
    if (!ovpnServerAddress(c.tunnel_net, server)) dns.push_back(server);
  }
  for (const auto& d : dns) {
    const std::string v = ovpnSafePush(text::trimSpace(d));
    if (!v.empty() && net::parseIP(v)) line("push \"dhcp-option DNS " + v + "\"");
  }
  if (const std::string sd = ovpnSafePush(text::trimSpace(c.push.search_domain));
      !sd.empty() && matchesWhole(ovpnHostnameRe(), sd))
    line("push \"dhcp-option DOMAIN " + sd + "\"");
  if (c.push.block_outside_dns) line("push \"block-outside-dns\"");
  for (const auto& r : c.push.routes) {
    std::string network, mask;
    if (!ovpnCIDRToNetMask(r, network, mask)) line("push \"route " + network + " " + mask + "\"");
  }
  return out;
}

std::string renderOVPNClientProfile(std::string_view caPEM, std::string_view certPEM, std::string_view keyPEM,
                                    std::string_view staticKey, const OVPNConfig& cfg, const OVPNClient& client) {
  const OVPNConfig c = fillOVPNDefaults(cfg);
  std::string out;
  auto line = [&out](std::string_view s) { out.append(s).append("\n"); };
  line("# ZYT OS — OpenVPN client profile");
  if (!client.name.empty() && !ovpnSafePush(client.name).empty()) line("# Client: " + client.name);
  line("client");
  if (safeDevType(c.dev_type)) line("dev " + c.dev_type);
  line(c.protocol == "tcp" ? "proto tcp-client" : "proto udp");
  std::string host(text::trimSpace(c.endpoint));
  if (host.empty()) host = "CHANGE-ME-firewall-public-address";
  if (safeHost(host)) line("remote " + host + " " + std::to_string(c.port));
  for (const char* l : {"resolv-retry infinite", "nobind", "persist-key", "persist-tun", "remote-cert-tls server"})
    line(l);
  // Quoted: a common name may hold blanks, and openvpn reads only the first word otherwise.
  if (const std::string cn = ovpnSafePush(c.server_cert.cn); !cn.empty())
    line("verify-x509-name \"" + cn + "\" name");
  cryptoLines(c, out);
  line("tls-version-min " + ovpnTLSFloor(c.tls_version_min));
  if (c.compression) {
    line("allow-compression yes");
    line("compress");
  }
  line("verb " + std::to_string(c.verb));
  line("");
  out += ovpnInlineBlock("ca", caPEM);
  out += ovpnInlineBlock("cert", ovpnCertOnly(certPEM));
  out += ovpnInlineBlock("key", keyPEM);
  if (c.tls_mode == "tls-auth") {
    out += ovpnInlineBlock("tls-auth", staticKey);
    line("key-direction 1");
  } else if (c.tls_mode == "tls-crypt") {
    out += ovpnInlineBlock("tls-crypt", staticKey);
  }
  return out;
}

Error ovpnWriteCCDFiles(const OVPNConfig& cfg) {
  const std::string dir = ovpnCCDDir();
  if (auto err = ovpnMkdirSecure(dir)) return err;
  const auto kept = ovpnCCDContents(fillOVPNDefaults(cfg));
  // A stale file keeps a deleted or revoked client's fixed address.
  std::vector<std::string> names;
  Error stale = readDir(dir, names);
  for (const auto& n : names) {
    if (kept.count(n)) continue;
    if (Error err = removeFile(dir + "/" + n); err && !stale) stale = err;
  }
  // Not installDaemonFile: openvpn reads these files only when a client
  // connects, and the siblings' names must never be a client's.
  for (const auto& [name, content] : kept) {
    ReplaceOptions opts;
    opts.mode = kCCDFiles.mode;
    // A sibling name no client can have: names never hold "/" and the dot prefix is hidden.
    opts.tmpPath = dir + "/." + name + ".tmp";
    if (auto err = replaceFile(dir + "/" + name, content, opts)) return err;
  }
  return stale;
}

}  // namespace zyt::vpn
