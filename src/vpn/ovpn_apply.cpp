#include "vpn/ovpn_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/host_tools.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "vpn/ovpn_crl.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/ovpn_render.h"
#include "vpn/vpn_dns.h"
#include "vpn/vpn_host.h"
#include "vpn/vpn_register.h"
#include "platform/json_codec.h"

namespace zyt::vpn {

namespace {

// One per server instance, holding its keys' paths.
const WrittenFile& kServerConf = declareWrittenFile("/etc/openvpn/server/*.conf", 0600);

}  // namespace

namespace {

std::string unitFor(std::string_view instance) { return "openvpn-server@" + std::string(instance); }

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

uint32_t v4Number(const net::IP& ip) {
  const uint8_t* b = ip.bytes16();
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}

}  // namespace

Error ovpnRegisterFromApply(const OVPNConfig& cfg) {
  VPNConfig all = host().ovpnReadVPNConfig();
  all.openvpn = cfg;
  return vpnRegisterInterfaces(all);
}

Error ovpnTearDown(std::string_view instance, Steps& warnings) {
  if (ovpnCheckInstance(instance)) return {};
  const std::string unit = unitFor(instance);
  // A server still running keeps its unit and file, so it can be stopped.
  Steps stopped;
  if (!stopped.check("systemctl stop " + unit, tools::run("systemctl", {"stop", unit}, {.combinedOutput = true}))) {
    return stopped.error();
  }
  // Stopped but still enabled: it comes back at the next boot.
  (void)warnings.check("systemctl disable " + unit, tools::run("systemctl", {"disable", unit}, {.combinedOutput = true}));
  const std::string conf = ovpnConfPathFor(instance);
  if (Error err = removeFile(conf); err && fileExists(conf)) (void)warnings.check(conf, err);
  return {};
}

Error ovpnPreflightConf(const std::string& path) {
  if (!commandExists("openvpn")) return {};
  const RunResult r = tools::run("openvpn", {"--config", path, "--show-ciphers"},
                                 {.combinedOutput = true});
  if (!r.error && r.exitCode == 0) return {};
  std::string reason;
  for (const auto& l : text::split(r.out, "\n")) {
    if (l.find("Options error") != std::string::npos || l.find("Error opening") != std::string::npos) {
      reason = std::string(text::trimSpace(l));
      break;
    }
  }
  if (reason.empty()) {
    reason = std::string(text::trimSpace(r.out));
    if (reason.size() > 400) reason = reason.substr(reason.size() - 400);
  }
  return errorf("openvpn rejected the generated configuration: {}", reason);
}

std::string ovpnPortHolder(std::string_view protocol, int64_t port) {
  const RunResult r = tools::run("ss", {"-lnpH", protocol == "tcp" ? "-t" : "-u"});
  if (r.error || r.exitCode != 0) return "";
  const std::string suffix = ":" + std::to_string(port);
  for (const auto& l : text::split(r.out, "\n")) {
    const auto f = text::fields(l);
    if (f.size() <= 3) continue;
    bool match = false;
    for (const auto& x : f)
      if (x.size() >= suffix.size() && x.compare(x.size() - suffix.size(), suffix.size(), suffix) == 0) match = true;
    if (!match) continue;
    if (const auto at = l.find("users:(("); at != std::string::npos) {
      std::string_view rest = std::string_view(l).substr(at + 8);
      rest = rest.substr(0, rest.find(','));
      if (const auto name = text::trim(rest, "\""); !name.empty()) return std::string(name);
    }
    return "another process";
  }
  return "";
}

std::vector<std::string> ovpnJournalTail(const std::string& unit, int n) {
  const BoundedOutput b =
      journalctlBounded("journalctl", {"-u", unit, "-n", std::to_string(n), "--no-pager", "-o", "short-iso", "-q"});
  std::vector<std::string> lines;
  if (b.error && b.out.empty()) return lines;
  for (const auto& l : text::split(text::trimRight(b.out, "\n"), "\n"))
    if (!text::trimSpace(l).empty()) lines.push_back(l);
  return lines;
}

std::string ovpnConfWriteHint(const Error& err) {
  if (!err) return "";
  if (err.message().find(": " + errnoText(EROFS)) != std::string::npos)
    return fmt::format(
        "{} — {} is read-only for this service. zyt-api runs with ProtectSystem=full, so a path must be listed in "
        "the unit's ReadWritePaths= before it can be written. This is a packaging fault, not a file-permission "
        "one: chmod and chown will not help.",
        err.message(), "/etc/openvpn/server");
  return err.message();
}

Error ovpnPrepareRunDir() {
  if (auto err = mkdirAll(ovpnRunDir(), 0710)) return err;
  return chmodFile(ovpnRunDir(), 0710);
}

// Not installDaemonFile: the apply's steps fix this write (truncated in
// place, 0600) and check the file after the list and the directory exist.
Error ovpnWriteConfFile(const std::string& path, std::string_view data) {
  if (auto err = mkdirAll(parentOf(path), 0755)) return err;
  checkWriteDeclared(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kServerConf.mode);
  if (fd < 0) return pathError("open", path, errno);
  Error err = writeAll(fd, path, data);
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  if (err) return err;
  return chmodFile(path, kServerConf.mode);
}

Error ovpnNextFreeIP(const OVPNConfig& cfg, std::string& out) {
  net::CIDR cidr;
  if (net::parseCIDR(text::trimSpace(cfg.tunnel_net), cidr)) return Error("tunnel_net is not valid CIDR");
  std::set<std::string> taken;
  if (std::string server; !ovpnServerAddress(cfg.tunnel_net, server)) taken.insert(server);
  for (const auto& c : cfg.clients)
    if (!c.static_ip.empty()) taken.insert(c.static_ip);
  if (!cidr.net.ip.is4()) return Error("only IPv4 tunnel subnets are supported");
  // From the top down: the dynamic pool starts at the bottom, so fixed
  // addresses handed out here cut it into as few runs as possible.
  const uint32_t net = v4Number(cidr.net.ip);
  const uint32_t bcast = net | (cidr.net.ones == 0 ? ~uint32_t{0} : ~(~uint32_t{0} << (32 - cidr.net.ones)));
  int steps = 0;
  for (uint32_t a = bcast - 1; a > net && steps < 65534; --a, ++steps) {
    const std::string text = net::IP::v4(a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff).str();
    if (!taken.count(text)) {
      out = text;
      return {};
    }
  }
  return errorf("no free addresses left in {} — enlarge the tunnel subnet", cidr.net.str());
}

void ovpnLogProfileDownload(std::string_view name, std::string_view id, std::string_view user) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  logf("openvpn: profile for client {} ({}) downloaded by {} at {}", text::quote(name), id, user,
       text::formatRFC3339(now, true));
}

OVPNApplyResult applyOpenVPN(const OVPNConfig& in) {
  const OVPNConfig c = fillOVPNDefaults(in);
  OVPNApplyResult r;
  r.enabled = c.enabled;
  r.instance = c.instance;
  r.device = c.device;
  auto fail = [&r](std::string text) {
    r.error = std::move(text);
    return r;
  };
  if (auto err = ovpnCheckInstance(c.instance)) return fail(err.message());
  // Stored settings reach here unvalidated too (a restored file, a start at boot).
  if (c.enabled)
    if (auto err = ovpnCheckRecord(c)) return fail(err.message());
  if (!commandExists("openvpn")) return fail("openvpn is not installed");
  if (auto err = ovpnMkdirSecure(ovpnStateDir())) return fail(err.message());
  if (auto err = ovpnPrepareRunDir()) return fail(err.message());

  if (!c.enabled) {
    Steps warnings;
    const Error stopped = ovpnTearDown(c.instance, warnings);
    r.warnings = warnings.warnings();
    // A server still running keeps its interface and its resolver access.
    if (stopped) return fail(stopped.message());
    if (auto err = applyOpenVPNDNS(c)) r.dns_error = err.message();
    if (auto err = ovpnRegisterFromApply(c)) r.iface_error = err.message();
    r.state = "down";
    return r;
  }

  if (!fileExists("/dev/net/tun"))
    return fail("the tun device is missing — the kernel's tun module is not loaded, so no VPN tunnel can be created");
  if (auto err = ovpnPKIHealth()) return fail(err.message());
  if (auto err = mkdirAll(ovpnConfDir(), 0755)) return fail(err.message());
  const std::string confPath = ovpnConfPathFor(c.instance);
  if (auto err = ovpnWriteConfFile(confPath, renderOVPNServerConf(c))) return fail(ovpnConfWriteHint(err));
  if (auto err = ovpnRebuildCRL()) r.crl_error = err.message();
  if (auto err = ovpnWriteCCDFiles(c)) r.ccd_error = err.message();
  if (auto err = ovpnPreflightConf(confPath)) return fail(err.message());
  if (const std::string holder = ovpnPortHolder(c.protocol, c.port); !holder.empty() && holder != "openvpn")
    return fail(fmt::format("{}/{} is already in use by {} — the VPN cannot bind it", c.protocol, c.port, holder));

  const std::string unit = unitFor(c.instance);
  Steps warnings;
  // Running but not started at boot: named, the restart decides.
  (void)warnings.check("systemctl enable " + unit, tools::run("systemctl", {"enable", unit}, {.combinedOutput = true}));
  r.warnings = warnings.warnings();
  const RunResult rs = tools::run("systemctl", {"restart", unit}, {.combinedOutput = true});
  if (rs.error) {
    r.error = fmt::format("systemctl restart {}: {}: {}", unit, rs.error.message(), text::trimSpace(rs.out));
    const auto lines = ovpnJournalTail(unit, 20);
    r.journal = json::Slice<std::string>(std::vector<std::string>(lines));
    return r;
  }
  if (auto err = ovpnRegisterFromApply(c)) r.iface_error = err.message();
  if (auto err = applyOpenVPNDNS(c)) r.dns_error = err.message();
  r.state = "up";
  r.port = c.port;
  r.unit = unit;
  r.clients_configured = static_cast<int64_t>(c.clients.size());
  return r;
}

json::Slice<StepFailure> ovpnApplyWarnings(const OVPNApplyResult& r) {
  return namedFailures({{"openvpn apply", r.error},
                        {"revocation list", r.crl_error},
                        {"client configs", r.ccd_error},
                        {"interface roles", r.iface_error},
                        {"resolver access", r.dns_error}},
                       r.warnings);
}

OVPNStopResult stopOpenVPN(const OVPNConfig& cfg) {
  OVPNStopResult r{.instance = cfg.instance};
  // An invalid stored name must not stop the default instance.
  if (Error err = ovpnCheckInstance(cfg.instance)) {
    r.error = err.message();
    return r;
  }
  r.unit = unitFor(cfg.instance);
  Steps steps;
  if (steps.check("systemctl stop " + r.unit, tools::run("systemctl", {"stop", r.unit}, {.combinedOutput = true}))) {
    r.state = "down";
  } else {
    r.error = steps.error().message();
  }
  return r;
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNApplyResult);
