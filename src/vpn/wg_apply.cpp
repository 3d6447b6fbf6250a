#include "vpn/wg_apply.h"

#include <algorithm>
#include <ctime>

#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/log.h"
#include "platform/root.h"
#include "vpn/vpn_dns.h"
#include "vpn/vpn_host.h"
#include "vpn/vpn_register.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

namespace {

// wg-quick reads one per tunnel; the keys make it private.
const WrittenFile& kWireguardConf = declareWrittenFile(std::string(wgConfDir) + "/*.conf", 0600);

}  // namespace

namespace {

WGResult run(std::string name, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  return host().wgRunner({.name = std::move(name), .args = std::move(args), .stdin_data = std::move(input)});
}

// Enabled peers as they may be written out: checked against the others and
// in canonical form, so a stored value with a line break never reaches a file.
std::vector<WGPeer> writablePeers(const WGConfig& cfg, bool logSkipped) {
  std::vector<WGPeer> out;
  for (const auto& p : cfg.peers) {
    if (!p.enabled) continue;
    // The name only reaches a comment, made safe there; the rest must pass.
    WGPeer checked = p;
    checked.name = wgSafeComment(p.name).empty() ? "peer" : wgSafeComment(p.name);
    if (auto err = wgValidatePeer(checked, cfg.peers, cfg.address)) {
      if (logSkipped) logf("wireguard: leaving peer {} out of {}: {}", text::quote(p.id), cfg.interface, err.message());
      continue;
    }
    WGPeer w = p;
    w.public_key = wgCanonicalKey(p.public_key);
    if (!p.preshared_key.empty()) w.preshared_key = wgCanonicalKey(p.preshared_key);
    w.allowed_ips = text::join(wgSplitAllowed(p.allowed_ips), ", ");
    out.push_back(std::move(w));
  }
  return out;
}

// Networks of enabled peers that the tunnel subnet's own route does not
// cover: syncconf loads peers but no routes, so the live road adds them.
std::vector<net::IPNet> peerRoutes(const WGConfig& cfg) {
  std::vector<net::IPNet> out;
  net::CIDR tunnel;
  const bool haveTunnel = !net::parseCIDR(text::trimSpace(cfg.address), tunnel);
  for (const auto& p : writablePeers(cfg, false)) {
    for (const auto& item : wgSplitAllowed(p.allowed_ips)) {
      net::CIDR c;
      if (net::parseCIDR(item, c)) continue;
      const bool inside = haveTunnel && c.net.maskBits == tunnel.net.maskBits && tunnel.net.contains(c.net.ip) &&
                          c.net.ones >= tunnel.net.ones;
      if (inside) continue;
      if (std::none_of(out.begin(), out.end(), [&](const net::IPNet& n) { return n.str() == c.net.str(); }))
        out.push_back(c.net);
    }
  }
  return out;
}

std::vector<std::string> routeArgs(const net::IPNet& n, const char* verb, std::string_view iface) {
  std::vector<std::string> a;
  if (n.maskBits == 128) a.push_back("-6");
  a.insert(a.end(), {"route", verb, n.str(), "dev", std::string(iface)});
  return a;
}

// A route of a removed peer that stays is named in `warnings`: it sends that
// network into the tunnel, where no peer takes it.
Error syncRoutes(const WGConfig& previous, const std::vector<net::IPNet>& wanted, std::string_view iface,
                 Steps& warnings) {
  for (const auto& n : wanted) {
    auto args = routeArgs(n, "replace", iface);
    if (auto r = host().wgRunner({.name = "ip", .args = args}); r.error)
      return errorf("ip {}: {}: {}", text::join(args, " "), r.error.message(), text::trimSpace(r.combined));
  }
  for (const auto& old : peerRoutes(previous)) {
    if (std::any_of(wanted.begin(), wanted.end(), [&](const net::IPNet& n) { return n.str() == old.str(); })) continue;
    const auto args = routeArgs(old, "del", iface);
    if (const WGResult r = host().wgRunner({.name = "ip", .args = args}); r.error) {
      (void)warnings.check("ip " + text::join(args, " "), r.error, r.combined);
    }
  }
  return {};
}

void finish(WGApplyResult& r, const WGConfig& next) {
  if (Error err = vpnRegisterInterfaces(host().vpnConfigForRegister())) {
    r.warnings.push_back({.step = "interface roles", .error = err.message()});
  }
  if (auto err = applyVPNDNS(next)) r.dns_error = err.message();
}

void upFields(WGApplyResult& r, const WGConfig& next) {
  r.state = r.boot_persistent.value_or(false) ? "up" : "up-not-persistent";
  r.listen_port = next.listen_port;
  r.peers_configured = static_cast<int64_t>(next.peers.size());
}

}  // namespace

json::Slice<StepFailure> wgApplyWarnings(const WGApplyResult& r) {
  return namedFailures({{"wireguard apply", r.error},
                        {"enable", r.enable_error},
                        {"restart", r.systemd_error},
                        {"resolver access", r.dns_error}},
                       r.warnings);
}

std::string wgConfPathFor(std::string_view iface) {
  const std::string name = matchesWhole(wgIfaceRe(), iface) ? std::string(iface) : "wg0";
  return sysPath(std::string(wgConfDir) + "/" + name + ".conf");
}

Error renderWGConf(const WGConfig& cfg, std::string& out) {
  net::CIDR addr;
  const std::string address(text::trimSpace(cfg.address));
  if (net::parseCIDR(address, addr)) return errorf("server address {} is not valid CIDR", text::quote(cfg.address));
  const std::string key = wgCanonicalKey(cfg.private_key);
  if (key.empty()) return Error("the server's private key is missing or invalid — generate a key pair");
  out = "# Managed by zyt-api — do not edit by hand.\n[Interface]\n";
  out += "Address = " + address + "\n";
  out += fmt::format("ListenPort = {}\n", cfg.listen_port);
  out += "PrivateKey = " + key + "\n";
  if (cfg.mtu > 0) out += fmt::format("MTU = {}\n", cfg.mtu);
  for (const auto& p : writablePeers(cfg, true)) {
    out += "\n[Peer]\n# " + wgSafeComment(p.name) + "\n";
    out += "PublicKey = " + p.public_key + "\n";
    if (!p.preshared_key.empty()) out += "PresharedKey = " + p.preshared_key + "\n";
    out += "AllowedIPs = " + p.allowed_ips + "\n";
    if (!p.endpoint.empty()) out += "Endpoint = " + p.endpoint + "\n";
    if (p.persistent_keepalive > 0) out += fmt::format("PersistentKeepalive = {}\n", p.persistent_keepalive);
  }
  return {};
}

Error wgTearDown(std::string_view iface, Steps& warnings) {
  if (!matchesWhole(wgIfaceRe(), iface)) return {};
  const std::string name(iface);
  // "wg-quick down" also fails for a tunnel that was not up: the kernel
  // decides. One still up keeps its unit and file, so it can be taken down.
  if (const WGResult r = run("wg-quick", {"down", name}); r.error && wgInterfaceIsUp(name)) {
    Steps down;
    (void)down.check("wg-quick down " + name, r.error, r.combined);
    return down.error();
  }
  // Down, but back at the next boot.
  if (const WGResult r = run("systemctl", {"disable", "wg-quick@" + name}); r.error) {
    (void)warnings.check("systemctl disable wg-quick@" + name, r.error, r.combined);
  }
  const std::string conf = wgConfPathFor(name);
  if (Error err = removeFile(conf); err && fileExists(conf)) (void)warnings.check(conf, err);
  return {};
}

bool wgNeedsInterfaceRestart(const WGConfig& p, const WGConfig& n) {
  return p.enabled != n.enabled || p.interface != n.interface || p.listen_port != n.listen_port ||
         text::trimSpace(p.address) != text::trimSpace(n.address) || p.mtu != n.mtu || p.private_key != n.private_key;
}

bool wgInterfaceIsUp(std::string_view iface) {
  if (!matchesWhole(wgIfaceRe(), iface)) return false;
  return !run("wg", {"show", std::string(iface)}).error;
}

Error wgSyncConf(std::string_view iface) {
  const std::string name(iface);
  WGResult strip = run("wg-quick", {"strip", name});
  if (strip.error) return errorf("wg-quick strip {}: {}", name, strip.error.message());
  WGResult sync = run("wg", {"syncconf", name, "/dev/stdin"}, strip.stdout_text);
  if (sync.error)
    return errorf("wg syncconf {}: {}: {}", name, sync.error.message(), text::trimSpace(sync.combined));
  return {};
}

bool wgBootPersistent(std::string_view iface) {
  WGResult r = run("systemctl", {"is-enabled", "wg-quick@" + std::string(iface)});
  if (r.error) return false;
  static const char* kOn[] = {"enabled", "enabled-runtime", "static", "alias", "indirect", "generated"};
  const std::string_view state = text::trimSpace(r.stdout_text);
  return std::any_of(std::begin(kOn), std::end(kOn), [&](const char* s) { return state == s; });
}

WGApplyResult applyWireGuardChange(const WGConfig& previous, const WGConfig& next) {
  WGApplyResult r;
  r.enabled = next.enabled;
  r.interface = next.interface;
  const std::string& iface = next.interface;
  if (!matchesWhole(wgIfaceRe(), iface)) {
    r.error = "invalid interface name " + text::quote(iface);
    return r;
  }
  if (!host().wgHaveTools()) {
    r.error = "wireguard-tools is not installed";
    return r;
  }
  if (auto err = mkdirAll(sysPath(wgConfDir), 0700)) {
    r.error = err.message();
    return r;
  }
  (void)chmodFile(sysPath(wgConfDir), 0700);

  if (!next.enabled) {
    Steps warnings;
    const Error down = wgTearDown(iface, warnings);
    r.warnings = warnings.warnings();
    // A tunnel still up keeps its registration and resolver access.
    if (down) {
      r.error = down.message();
      return r;
    }
    finish(r, next);
    r.state = "down";
    return r;
  }

  std::string text;
  if (auto err = renderWGConf(next, text)) {
    r.error = err.message();
    return r;
  }
  // Created private before its first byte: it holds the server's key. Not
  // installDaemonFile: the apply's steps fix the write, and wg judges the
  // file when the next step loads it.
  if (auto err = replaceFile(wgConfPathFor(iface), text, ReplaceOptions{.mode = kWireguardConf.mode})) {
    r.error = err.message();
    return r;
  }

  if (!wgNeedsInterfaceRestart(previous, next) && wgInterfaceIsUp(iface)) {
    const auto routes = peerRoutes(next);
    const bool defaultRoute =
        std::any_of(routes.begin(), routes.end(), [](const net::IPNet& n) { return n.ones == 0; });
    Error err = defaultRoute ? Error("a peer network is a default route, which only a restart installs")
                             : wgSyncConf(iface);
    Steps routeWarnings;
    if (!err) err = syncRoutes(previous, routes, iface, routeWarnings);
    if (!err) {
      r.warnings = routeWarnings.warnings();
      finish(r, next);
      r.boot_persistent = wgBootPersistent(iface);
      r.reload = "syncconf";
      upFields(r, next);
      return r;
    }
    r.sync_error = err.message();
  }

  // Down first, so that the up reads the new file; a tunnel that was not up
  // fails the down, and one that stays up fails the up, which is reported.
  run("wg-quick", {"down", iface}).ignored("a tunnel that was not up fails the down");
  r.boot_persistent = true;
  if (WGResult en = run("systemctl", {"enable", "wg-quick@" + iface}); en.error) {
    r.enable_error = fmt::format("the tunnel will NOT start again after a reboot: {}: {}", en.error.message(),
                                 text::trimSpace(en.combined));
    r.boot_persistent = false;
  }
  if (WGResult rs = run("systemctl", {"restart", "wg-quick@" + iface}); rs.error) {
    WGResult up = run("wg-quick", {"up", iface});
    if (up.error) {
      r.error = fmt::format("wg-quick up: {}: {}", up.error.message(), text::trimSpace(up.combined));
      return r;
    }
    r.systemd_error = fmt::format("systemctl restart wg-quick@{}: {}: {}", iface, rs.error.message(),
                                  text::trimSpace(rs.combined));
    r.boot_persistent = false;
  }
  finish(r, next);
  upFields(r, next);
  return r;
}

Error wgLiveStatus(std::string_view iface, const std::vector<WGPeer>& configured, std::vector<WGPeerStatus>& out) {
  out.clear();
  if (!host().wgHaveTools()) return Error("wireguard-tools not installed");
  if (!matchesWhole(wgIfaceRe(), iface)) return errorf("invalid interface name {}", text::quote(iface));
  WGResult r = run("wg", {"show", std::string(iface), "dump"});
  if (r.error) return errorf("interface {} is not up", iface);
  std::map<std::string, std::string> names;
  for (const auto& p : configured) names[p.public_key] = p.name;
  auto num = [](const std::string& s) {
    int64_t v = 0;
    return text::parseInt(s, 10, 64, v) ? int64_t{0} : v;
  };
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  auto lines = text::split(text::trimRight(r.stdout_text, "\n"), "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = text::split(lines[i], "\t");
    if (f.size() < 8) continue;
    WGPeerStatus s;
    s.public_key = f[0];
    if (auto it = names.find(f[0]); it != names.end()) s.name = it->second;
    s.endpoint = f[2] == "(none)" ? "" : f[2];
    s.allowed_ips = f[3];
    s.latest_handshake = num(f[4]);
    s.rx_bytes = num(f[5]);
    s.tx_bytes = num(f[6]);
    if (s.latest_handshake >= 1) {
      s.handshake_age_sec = now - s.latest_handshake;
      s.connected = s.handshake_age_sec < 180;
    }
    out.push_back(std::move(s));
  }
  return {};
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::WGApplyResult);
