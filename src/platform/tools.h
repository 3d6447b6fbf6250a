#pragma once
// The outside programs the service drives, each with the deadline that fits
// it, so that no call site hand-rolls an argument vector prefix or forgets
// the deadline. A new daemon's control tool gets one entry here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace zyt::tools {

// Loading or checking a large ruleset takes nft a while; listing is quick.
inline constexpr std::chrono::milliseconds kNftDeadline{120000};
// systemd answers at once; a hung bus must not hang an apply.
inline constexpr std::chrono::milliseconds kSystemdDeadline{30000};
inline constexpr std::chrono::milliseconds kUnboundControlDeadline{30000};
// The checker parses the whole resolver configuration, includes and all.
inline constexpr std::chrono::milliseconds kUnboundCheckconfDeadline{60000};
// Routes and policy rules change at once; a hung netlink socket must not
// hang an apply.
inline constexpr std::chrono::milliseconds kIpDeadline{30000};
// Listing a whole backup archive.
inline constexpr std::chrono::milliseconds kTarDeadline{120000};

// Every program the service and the agent run or look up by name, and what
// it may reach in the demo, which runs the service on the machine itself.
// A program run anywhere gets an entry here, and a stand-in in
// scripts/standins when the machine's own would reach beyond the demo (a
// test reads the sources and holds them to this list).
enum class Demo {
  kStandIn,    // the machine's copy would touch its daemons, packages or files
  kNetns,      // acts on the network namespace it runs in: the demo's own
  kGivenPaths, // reads and writes only the files named in its arguments
  kReadOnly,   // reads the machine and changes nothing
  kWrapper,    // runs the program after its options, which has its own entry
};

struct Program {
  std::string_view name;  // looked up on PATH, or an absolute path
  Demo demo;
};

inline constexpr Program kPrograms[] = {
    {"apt", Demo::kStandIn},
    {"apt-cache", Demo::kStandIn},
    {"apt-get", Demo::kStandIn},
    {"dpkg", Demo::kStandIn},
    {"dpkg-query", Demo::kStandIn},
    {"fail2ban-client", Demo::kStandIn},
    {"hostnamectl", Demo::kStandIn},
    {"journalctl", Demo::kStandIn},
    {"logger", Demo::kStandIn},
    {"pgrep", Demo::kStandIn},
    {"squid", Demo::kStandIn},
    {"suricata-update", Demo::kStandIn},
    {"suricatasc", Demo::kStandIn},
    {"systemctl", Demo::kStandIn},
    {"systemd-run", Demo::kStandIn},
    {"systemd-tmpfiles", Demo::kStandIn},
    {"timedatectl", Demo::kStandIn},
    {"unbound-checkconf", Demo::kStandIn},
    {"unbound-control", Demo::kStandIn},
    {"wg-quick", Demo::kStandIn},
    {"conntrack", Demo::kNetns},
    {"ip", Demo::kNetns},
    {"ldapsearch", Demo::kNetns},
    {"nft", Demo::kNetns},
    {"ping", Demo::kNetns},
    {"ss", Demo::kNetns},
    {"wg", Demo::kNetns},
    {"/usr/lib/squid/security_file_certgen", Demo::kGivenPaths},
    {"cat", Demo::kGivenPaths},
    {"chown", Demo::kGivenPaths},
    {"cp", Demo::kGivenPaths},
    {"df", Demo::kGivenPaths},
    {"grep", Demo::kGivenPaths},
    {"minisign", Demo::kGivenPaths},
    {"openssl", Demo::kGivenPaths},
    {"openvpn", Demo::kGivenPaths},
    {"suricata", Demo::kGivenPaths},
    {"tar", Demo::kGivenPaths},
    {"c-icap", Demo::kReadOnly},
    {"clamd", Demo::kReadOnly},
    {"clamdscan", Demo::kReadOnly},
    {"ps", Demo::kReadOnly},
    {"tc", Demo::kReadOnly},
    {"uname", Demo::kReadOnly},
    {"bash", Demo::kWrapper},
    {"ionice", Demo::kWrapper},
    {"nice", Demo::kWrapper},
    {"setsid", Demo::kWrapper},
};

struct ToolOptions {
  bool combinedOutput = false;             // stdout and stderr through one pipe
  std::optional<std::string> stdinData{};  // otherwise /dev/null
  // Replaces the tool's own deadline when set.
  std::optional<std::chrono::milliseconds> timeout{};
};

RunResult nft(std::vector<std::string> args, const ToolOptions& opts = {});
RunResult systemctl(std::vector<std::string> args, const ToolOptions& opts = {});
RunResult systemdRun(std::vector<std::string> args, const ToolOptions& opts = {});
// iproute2's "ip": routes, policy rules.
RunResult ip(std::vector<std::string> args, const ToolOptions& opts = {});
// Owner and group by name ("root:_kea"), as the shell's chown takes them.
RunResult chown(std::vector<std::string> args);
// Combined output: the tool's messages explain its failures.
RunResult unboundControl(std::vector<std::string> args);
RunResult unboundCheckconf(std::vector<std::string> args = {});
RunResult tar(std::vector<std::string> args, const ToolOptions& opts = {});
// The engine's rule downloader, at the lowest CPU and disk priority: it must
// not slow the traffic the engine inspects. Combined output.
RunResult suricataUpdate(std::chrono::milliseconds deadline);
// The engine's command-socket client.
RunResult suricatasc(std::vector<std::string> args, const ToolOptions& opts = {});
RunResult openssl(std::vector<std::string> args, const ToolOptions& opts = {});
RunResult openvpn(std::vector<std::string> args, const ToolOptions& opts = {});
RunResult ldapsearch(std::vector<std::string> args, const ToolOptions& opts = {});
RunResult dpkgQuery(std::vector<std::string> args);
RunResult pgrep(std::vector<std::string> args);
RunResult grep(std::vector<std::string> args);
RunResult ss(std::vector<std::string> args);
RunResult df(std::vector<std::string> args);
RunResult systemdTmpfiles(std::vector<std::string> args);

// The checkers and reloaders of the daemons' files, as argument vectors for
// DaemonFile::checkArgv / reloadArgv; "{}" stands for the candidate file.
std::vector<std::string> unboundCheckconfArgv(std::vector<std::string> args = {});
std::vector<std::string> unboundControlArgv(std::vector<std::string> args);
std::vector<std::string> squidParseArgv();
std::vector<std::string> squidReconfigureArgv();
// The whole engine configuration at `yamlPath`, quietly.
std::vector<std::string> suricataTestArgv(const std::string& yamlPath);
// One rules file alone, the engine's logs going to `logDir`.
std::vector<std::string> suricataTestRulesArgv(const std::string& rulesPath, const std::string& logDir);
// Through the engine's command socket; empty: the client's default socket.
std::vector<std::string> suricataReloadRulesArgv(const std::string& socket = {});

}  // namespace zyt::tools
