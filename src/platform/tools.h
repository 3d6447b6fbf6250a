#pragma once
// Every outside program the service and the agent run, each with its
// deadline, and the one runner over them: a call names its program, the
// compiler checks the name against the table, and the outcome cannot be
// dropped without saying why. A new program gets one row here.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace zyt::tools {

using namespace std::chrono_literals;

// Loading or checking a large ruleset takes nft a while; listing is quick.
inline constexpr std::chrono::milliseconds kNftDeadline{120000};
// systemd answers at once; a hung bus must not hang an apply.
inline constexpr std::chrono::milliseconds kSystemdDeadline{30000};

// What a program may reach in the demo, which runs the service on the
// machine itself; the machine's copy of a stand-in row must never run (a
// test reads the sources and holds them to this table).
enum class Demo {
  kStandIn,    // the machine's copy would touch its daemons, packages or files
  kNetns,      // acts on the network namespace it runs in: the demo's own
  kGivenPaths, // reads and writes only the files named in its arguments
  kReadOnly,   // reads the machine and changes nothing
  kWrapper,    // runs the program after its options, which has its own row
  kImage,      // a script of the image, run under the root prefix: the demo's
               // root holds a stand-in for it
};

enum class Lock {
  kNone,
  kPackage,  // every run holds aptLock (platform/package_lock.h)
};

struct Program {
  std::string_view name;  // looked up on PATH, or an absolute path
  Demo demo;
  std::chrono::milliseconds deadline = RunOptions::kDefaultTimeout;
  Lock lock = Lock::kNone;
};

inline constexpr Program kPrograms[] = {
    // A package run may take long but never holds the lock forever; its
    // deadline is packageToolDeadline (platform/package_lock.h).
    {"apt", Demo::kStandIn, 20min, Lock::kPackage},
    {"apt-cache", Demo::kStandIn, 20min},
    {"apt-get", Demo::kStandIn, 20min, Lock::kPackage},
    {"dpkg", Demo::kStandIn, 20min, Lock::kPackage},
    {"dpkg-query", Demo::kStandIn, 20min},
    {"fail2ban-client", Demo::kStandIn, 3s},
    {"hostnamectl", Demo::kStandIn, kSystemdDeadline},
    {"journalctl", Demo::kStandIn, 3s},
    {"logger", Demo::kStandIn},
    {"pgrep", Demo::kStandIn},
    {"squid", Demo::kStandIn, 60s},
    // The engine's rule downloader; its callers give the deadline.
    {"suricata-update", Demo::kStandIn, 30min},
    {"suricatasc", Demo::kStandIn},
    {"systemctl", Demo::kStandIn, kSystemdDeadline},
    {"systemd-run", Demo::kStandIn, kSystemdDeadline},
    {"systemd-tmpfiles", Demo::kStandIn, kSystemdDeadline},
    {"timedatectl", Demo::kStandIn, kSystemdDeadline},
    // The checker parses the whole resolver configuration, includes and all.
    {"unbound-checkconf", Demo::kStandIn, 60s},
    {"unbound-control", Demo::kStandIn, 30s},
    {"wg-quick", Demo::kStandIn, 60s},
    {"conntrack", Demo::kNetns, 3s},
    // Routes and policy rules change at once; a hung netlink socket must not
    // hang an apply.
    {"ip", Demo::kNetns, 30s},
    // Each sign-in search ends in time for the reply to fit in its 10 seconds.
    {"ldapsearch", Demo::kNetns, 4s},
    {"nft", Demo::kNetns, kNftDeadline},
    {"ping", Demo::kNetns, 3s},
    {"ss", Demo::kNetns},
    {"wg", Demo::kNetns, 60s},
    // A 4096-bit key on a slow box.
    {"/usr/lib/squid/security_file_certgen", Demo::kGivenPaths, 2min},
    {"cat", Demo::kGivenPaths, 3s},
    {"chown", Demo::kGivenPaths},
    {"cp", Demo::kGivenPaths},
    {"df", Demo::kGivenPaths, 3s},
    {"grep", Demo::kGivenPaths},
    {"minisign", Demo::kGivenPaths},
    {"openssl", Demo::kGivenPaths, 2min},
    {"openvpn", Demo::kGivenPaths},
    // A configuration test loads every rule.
    {"suricata", Demo::kGivenPaths, 10min},
    // Listing a whole backup archive.
    {"tar", Demo::kGivenPaths, 120s},
    {"c-icap", Demo::kReadOnly},
    {"clamd", Demo::kReadOnly},
    {"clamdscan", Demo::kReadOnly},
    {"ps", Demo::kReadOnly},
    {"tc", Demo::kReadOnly},
    {"uname", Demo::kReadOnly},
    // Release migrations run under the package lock with its deadline,
    // which their caller gives.
    {"bash", Demo::kWrapper},
    {"ionice", Demo::kWrapper},
    {"nice", Demo::kWrapper},
    {"setsid", Demo::kWrapper},
    // A network namespace of its own, for nft to load a ruleset where it
    // touches nothing live.
    {"unshare", Demo::kWrapper, kNftDeadline},
    {"/opt/zyt-os/scripts/zyt-dhcp-apply.sh", Demo::kImage},
    // The category and filter scripts download their lists.
    {"/opt/zyt-os/scripts/zyt-filter-apply.sh", Demo::kImage, 15min},
    {"/opt/zyt-os/scripts/zyt-filter-categories.sh", Demo::kImage, 15min},
    // Downloads the country data: minutes, not seconds.
    {"/opt/zyt-os/scripts/zyt-geoip-update.sh", Demo::kImage, 10min},
    {"/opt/zyt-os/scripts/zyt-shaper-apply.sh", Demo::kImage, 120s},
};

// A row of kPrograms by its name. A literal that is not a row's name does
// not compile; a name known only at run time goes through find().
class ProgramName {
 public:
  consteval ProgramName(const char* name) : index_(indexOf(name)) {}
  static std::optional<ProgramName> find(std::string_view name);
  const Program& row() const { return kPrograms[index_]; }
  std::string_view name() const { return row().name; }
  friend bool operator==(ProgramName a, ProgramName b) { return a.index_ == b.index_; }

 private:
  explicit constexpr ProgramName(size_t index, std::nullptr_t) : index_(index) {}
  static consteval size_t indexOf(std::string_view name) {
    for (size_t i = 0; i < std::size(kPrograms); ++i) {
      if (kPrograms[i].name == name) return i;
    }
    throw "not a program of tools::kPrograms";
  }
  size_t index_;
};

struct ToolOptions {
  bool combinedOutput = false;             // stdout and stderr through one pipe
  bool outputToFile = false;               // RunOptions::outputToFile
  std::optional<std::string> stdinData{};  // otherwise /dev/null
  // Replaces the row's deadline when set.
  std::optional<std::chrono::milliseconds> timeout{};
  std::vector<std::string> extraEnv{};     // "KEY=value" added to the environment
};

// Standard output and error through one pipe, in order: the tools whose
// messages explain their failures.
inline const ToolOptions kCombined{.combinedOutput = true};

// A program and its arguments, for a run decided in one place and made in
// another (a daemon file's check and reload). "{}" may stand for a file the
// runner fills in.
struct Command {
  ProgramName program;
  std::vector<std::string> args{};
};

// The one way to run a program. A row of Lock::kPackage holds the package
// lock for the run; an image script runs under the root prefix.
RunResult run(ProgramName program, std::vector<std::string> args, const ToolOptions& opts = {});
RunResult run(const Command& command, const ToolOptions& opts = {});

// The engine's rule downloader, at the lowest CPU and disk priority: it must
// not slow the traffic the engine inspects. Combined output.
RunResult suricataUpdate(std::chrono::milliseconds deadline);

// The checkers and reloaders of the daemons' files (DaemonFile::checkArgv /
// reloadArgv); "{}" stands for the candidate file.
Command unboundCheckconfArgv(std::vector<std::string> args = {});
Command unboundControlArgv(std::vector<std::string> args);
Command squidParseArgv();
Command squidReconfigureArgv();
// The whole engine configuration at `yamlPath`, quietly.
Command suricataTestArgv(const std::string& yamlPath);
// One rules file alone, the engine's logs going to `logDir`.
Command suricataTestRulesArgv(const std::string& rulesPath, const std::string& logDir);
// Through the engine's command socket; empty: the client's default socket.
Command suricataReloadRulesArgv(const std::string& socket = {});

}  // namespace zyt::tools
