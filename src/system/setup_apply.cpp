#include "system/setup_apply.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "appliance/dhcp.h"
#include "model/config_store.h"
#include "inspection/dns_filter.h"
#include "inspection/filter_scripts.h"
#include "platform/daemon_file.h"
#include "platform/files.h"
#include "platform/ifname.h"
#include "model/restore_registry.h"
#include "platform/log.h"
#include "platform/netaddr.h"
#include "platform/json_value.h"
#include "platform/written_files.h"
#include "platform/json_redact.h"
#include "platform/text.h"
#include "platform/outcome.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/tools.h"

namespace zyt::system {

namespace {

// The files of the wizard's apply, with the modes it writes them with.
const WrittenFile& kSetupRecord = declareWrittenFile(kSetupRecordFile, 0640);
const WrittenFile& kUnboundBase = declareWrittenFile(kUnboundBaseInclude, 0644);
const WrittenFile& kWanNetwork = declareWrittenFile(kWanNetworkFile, 0644);
const WrittenFile& kLanNetwork = declareWrittenFile(kLanNetworkFile, 0644);
const WrittenFile& kHostname = declareWrittenFile("/etc/hostname", 0644);
[[maybe_unused]] const WrittenFile& kApplyLogDecl = declareWrittenFile(kSetupApplyLog, 0644);

// Appends one line per failed step; without a log the failures are only
// returned.
class ApplyLog {
 public:
  ApplyLog() {
    (void)mkdirAll(sysPath("/var/log/zyt"), 0755);
    path_ = sysPath(kSetupApplyLog);
    checkWriteDeclared(path_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  ~ApplyLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  ApplyLog(const ApplyLog&) = delete;
  ApplyLog& operator=(const ApplyLog&) = delete;

  void fail(const std::string& step, const Error& err) {
    failed.push_back(step);
    if (fd_ < 0) return;
    const std::string line =
        text::formatRFC3339(text::nowUnixNano()) + " " + step + " FAIL: " + err.message() + "\n";
    (void)writeAll(fd_, path_, line);
  }

  // A tool's run under `step`, its output with the failure.
  void check(const std::string& step, const RunResult& r) {
    if (r.error) fail(step, Error(r.error.message() + ": " + runOutput(r)));
  }

  std::vector<std::string> failed;

 private:
  std::string path_;
  int fd_ = -1;
};

Error writeGenerated(const char* path, std::string_view text, mode_t mode) {
  ReplaceOptions o;
  o.mode = mode;
  return replaceFile(sysPath(path), text, o);
}

RunResult systemctl(std::vector<std::string> args) {
  return tools::run("systemctl", std::move(args), tools::kCombined);
}

}  // namespace

std::string wanNetworkText(const SetupCompleteRequest& req) {
  if (req.wan_interface.empty()) return {};
  std::string out = "[Match]\nName=" + req.wan_interface + "\n\n[Network]\n";
  if (req.wan_method == "static") {
    out += "Address=" + req.wan_static_ip + "\nGateway=" + req.wan_static_gateway + "\n";
    for (const std::string& dns : req.wan_static_dns) out += "DNS=" + dns + "\n";
    return out;
  }
  if (req.wan_method != "dhcp") return {};
  return out +
         "DHCP=ipv4\nIPv6AcceptRA=true\n\n[DHCP]\nUseDNS=false\nUseDomains=false\nUseHostname=false\n";
}

std::string lanNetworkText(const SetupCompleteRequest& req) {
  if (req.lan_interface.empty()) return {};
  return "[Match]\nName=" + req.lan_interface + "\n\n[Network]\nAddress=" + req.lan_ip + "/" +
         std::to_string(req.lan_prefix) + "\n";
}

std::string keaConfigText(const SetupCompleteRequest& req) {
  // nlohmann's default object sorts its keys, as the file wants them.
  nlohmann::json subnet = {
      {"id", 1},
      {"option-data",
       nlohmann::json::array({{{"data", req.lan_ip}, {"name", "routers"}},
                              {{"data", req.lan_ip}, {"name", "domain-name-servers"}}})},
      {"pools", nlohmann::json::array({{{"pool", req.dhcp_start + " - " + req.dhcp_end}}})},
      {"subnet", setupLANNetwork(req)}};
  nlohmann::json doc = {
      {"Dhcp4",
       {{"interfaces-config", {{"interfaces", nlohmann::json::array({req.lan_interface})}}},
        {"lease-database",
         {{"name", appliance::kKeaLeaseFile}, {"persist", true}, {"type", "memfile"}}},
        {"subnet4", nlohmann::json::array({subnet})},
        {"valid-lifetime", 86400}}}};
  return json::dumpSorted(doc, 2);
}

std::string unboundBaseText(const SetupCompleteRequest& req) {
  return "server:\n"
         "    interface: 127.0.0.1\n"
         "    interface: ::1\n"
         "    interface: " + req.lan_ip + "\n"
         "    interface-automatic: yes\n"
         "    access-control: 127.0.0.0/8 allow\n"
         "    access-control: ::1 allow\n"
         "    access-control: " + setupLANNetwork(req) + " allow\n"
         "    hide-identity: yes\n"
         "    hide-version: yes\n";
}

[[maybe_unused]] const bool kUnboundFormRegistered = [] {
  appliance::registerResolverFileForm(kUnboundBaseInclude, [] {
    SetupCompleteRequest req;
    req.lan_ip = "192.168.1.1";
    req.lan_prefix = 24;
    return unboundBaseText(req);
  });
  return true;
}();

// The request as recorded: everything but the password.
std::string setupRecordText(const SetupCompleteRequest& req) {
  return json::marshalIndentRedacted(req);
}

// The values of the "    key: " lines of a resolver include, in order.
std::vector<std::string> includeValues(std::string_view text, std::string_view key) {
  const std::string head = "    " + std::string(key) + ": ";
  std::vector<std::string> out;
  for (const std::string& line : text::split(text, "\n")) {
    if (line.starts_with(head)) out.push_back(line.substr(head.size()));
  }
  return out;
}

// A restore brings back what the wizard writes: the resolver on loopback and
// the LAN address it was given, for the LAN network of that address; the
// record without the password.
[[maybe_unused]] const bool kRestoreOwnersRegistered = [] {
  appliance::registerRestoreOwner(
      {.path = std::string(kUnboundBaseInclude).substr(1),
       .owner = "the setup wizard's resolver access",
       .take = [](std::string_view text, std::string& rendered) -> appliance::OwnerRefusal {
         const std::vector<std::string> ifs = includeValues(text, "interface");
         const std::vector<std::string> acl = includeValues(text, "access-control");
         if (ifs.size() != 3 || acl.size() != 3 || !acl[2].ends_with(" allow")) {
           return {0, "not the resolver access the setup wizard writes"};
         }
         SetupCompleteRequest req;
         req.lan_ip = ifs[2];
         const std::string network = acl[2].substr(0, acl[2].size() - 6);
         const size_t slash = network.find('/');
         const auto lan = net::parseIP(req.lan_ip);
         if (!lan || !lan->is4() || lan->str() != req.lan_ip) {
           return {0, "LAN IP " + text::quote(req.lan_ip) + " invalid"};
         }
         if (slash == std::string::npos || text::parseInt(network.substr(slash + 1), 10, 64, req.lan_prefix) ||
             req.lan_prefix < 8 || req.lan_prefix > 30) {
           return {0, "LAN prefix must be 8-30"};
         }
         rendered = unboundBaseText(req);
         return appliance::sameAsRendered(text, rendered, "the setup wizard");
       },
       .mode = kUnboundBase.mode});
  appliance::registerRestoreOwner(
      {.path = std::string(kSetupRecordFile).substr(1),
       .owner = "the setup wizard's record",
       .take = [](std::string_view text, std::string& rendered) -> appliance::OwnerRefusal {
         json::Value v;
         if (Error e = json::parseWhole(text, v)) return {0, e.message()};
         SetupCompleteRequest req;
         if (Error e = appliance::decodeSectionStrict(v, req)) return {0, e.message()};
         // The wizard's checks of the values that reach files and commands
         // (its time zone check asks the machine's zone database, not the record).
         for (const std::string* name : {&req.lan_interface, &req.wan_interface}) {
           if (!name->empty() && !validIfaceName(*name)) {
             return {0, "interface " + text::quote(*name) + " invalid"};
           }
         }
         if (!req.lan_ip.empty()) {
           const auto ip = net::parseIP(req.lan_ip);
           if (!ip || !ip->is4()) return {0, "LAN IP " + text::quote(req.lan_ip) + " invalid"};
         }
         if (req.lan_prefix != 0 && (req.lan_prefix < 8 || req.lan_prefix > 30)) {
           return {0, "LAN prefix must be 8-30"};
         }
         rendered = setupRecordText(req);
         return {};
       },
       .mode = kSetupRecord.mode});
  return true;
}();

Error writeNetworkdConfig(const SetupCompleteRequest& req) {
  const std::string dir = sysPath(kNetworkdDir);
  if (Error e = mkdirAll(dir, 0755)) return e;
  // Our own files of an earlier run, whatever their number.
  std::vector<std::string> names;
  (void)readDir(dir, names);
  for (const std::string& n : names) {
    if (::fnmatch("*-zyt-*.network", n.c_str(), FNM_PERIOD) == 0) (void)removeFile(dir + "/" + n);
  }
  // networkd has no checker of its own; it reads the files at its restart.
  Error first;
  const auto install = [&first](const WrittenFile& file, const std::string& text) {
    if (text.empty()) return;
    DaemonFileResult r = installDaemonFile({.path = file.path, .mode = file.mode}, text);
    if (r && !first) first = std::move(r.error);
  };
  install(kWanNetwork, wanNetworkText(req));
  install(kLanNetwork, lanNetworkText(req));
  return first;
}

Error writeKeaConfig(const SetupCompleteRequest& req) {
  if (setupLANNetwork(req).empty()) {
    return Error("LAN " + req.lan_ip + "/" + std::to_string(req.lan_prefix) + " is no network");
  }
  const std::string text = keaConfigText(req);
  std::lock_guard lk(appliance::keaConfigMutex());
  return appliance::replaceKeaConfig(text);
}

Error writeUnboundConfig(const SetupCompleteRequest& req) {
  // Not every resolver installation ships the include directory.
  if (Error e = mkdirAll(sysPath(kUnboundIncludeDir), 0755)) return e;
  return writeGenerated(kUnboundBase.path.c_str(), unboundBaseText(req), kUnboundBase.mode);
}

std::vector<std::string> applySetup(const SetupCompleteRequest& req) {
  ApplyLog log;

  if (Error e = writeGenerated(kHostname.path.c_str(), req.hostname + "\n", kHostname.mode)) log.fail("hostname", e);
  log.check("hostnamectl", tools::run("hostnamectl", {"set-hostname", req.hostname}, tools::kCombined));
  log.check("timedatectl", tools::run("timedatectl", {"set-timezone", req.timezone}, tools::kCombined));

  if (Error e = writeNetworkdConfig(req)) log.fail("network", e);
  log.check("networkd-restart", systemctl({"restart", "--no-block", "systemd-networkd"}));

  if (req.dhcp_enabled) {
    if (Error e = writeKeaConfig(req)) log.fail("kea", e);
    log.check("kea-enable", systemctl({"enable", "kea-dhcp4-server"}));
    log.check("kea-start", systemctl({"start", "--no-block", "kea-dhcp4-server"}));
  } else {
    log.check("kea-disable", systemctl({"disable", "--now", "kea-dhcp4-server"}));
  }

  if (Error e = writeUnboundConfig(req)) log.fail("unbound", e);
  log.check("unbound-restart", systemctl({"restart", "--no-block", "unbound"}));
  log.check("nginx-restart", systemctl({"restart", "--no-block", "nginx"}));

  (void)mkdirAll(sysPath("/etc/zyt"), 0755);
  (void)writeGenerated(kSetupRecord.path.c_str(), setupRecordText(req), kSetupRecord.mode);

  if (req.threat_intel_enabled) {
    (void)firewall::updateFirewallConfig([](firewall::FirewallConfigV2& cfg) {
      if (cfg.threat_intel.enabled) return config::unchanged();
      cfg.threat_intel.enabled = true;
      return config::write();
    });
  }

  if (!req.url_categories.empty()) {
    (void)inspection::writeEnabledCategories(
        std::vector<std::string>(req.url_categories.begin(), req.url_categories.end()));
    spawnTask("setup categories",
              [] {
                const RunResult r = inspection::runFilterScript(inspection::kFilterCategoriesScript);
                if (r.error) logf("setup: category lists: {}: {}", r.error.message(), text::trimSpace(r.out));
              });
  }
  return log.failed;
}

void applySetupAndMarkDone(const SetupCompleteRequest& req) {
  std::vector<std::string> failed;
  runGuarded("setup apply", [&] { failed = applySetup(req); });
  (void)writeApplyFailures(failed);
  (void)markSetupDone();
}

}  // namespace zyt::system
