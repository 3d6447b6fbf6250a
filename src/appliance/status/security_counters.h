#pragma once
// What the appliance's logs and kernel say about attacks, for the dashboard:
// active LAN clients, the system table's packet counters, SSH failures and
// fail2ban bans of the last day, and up to four recent events. Every reader
// falls back to 0 (or to the quiet row) when a program is missing, fails or
// overruns its deadline; none writes anything or takes a lock.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"

namespace zyt::appliance {

// Each reader's program gets this long; a hung one is killed with its group.
inline constexpr std::chrono::milliseconds kReaderDeadline{3000};

struct AlertRow {
  std::string id, kind, title, source, time, severity;

  static constexpr std::string_view jsonName = "alertRow";
  static constexpr auto jsonFields() {
    using json::field;
    using R = AlertRow;
    return json::Fields{field("id", &R::id),         field("kind", &R::kind),
                      field("title", &R::title),   field("source", &R::source),
                      field("time", &R::time),     field("severity", &R::severity)};
  }
};

int64_t countConntrack();
int64_t countNftDrops();
int64_t countSshAuthFailures();
int64_t countFail2banBans();
std::vector<AlertRow> realAlerts();

struct SecurityCategory {
  std::string name;
  double pct = 0;
  int64_t hits = 0;

  static constexpr std::string_view jsonName = "securityCategory";
  static constexpr auto jsonFields() {
    using json::field;
    using R = SecurityCategory;
    return json::Fields{field("name", &R::name), field("pct", &R::pct), field("hits", &R::hits)};
  }
};

struct Security {
  int64_t total = 0;
  std::vector<SecurityCategory> categories;
  std::string source = "real";

  static constexpr std::string_view jsonName = "security";
  static constexpr auto jsonFields() {
    using json::field;
    using R = Security;
    return json::Fields{field("total", &R::total), field("categories", &R::categories),
                      field("source", &R::source)};
  }
};

// The dashboard's security block of the three counts.
Security buildSecurity(int64_t drops, int64_t sshFailures, int64_t bans);

// The pure parts, for outside text already read.
// Distinct sources inside `nets` (CIDR texts), the appliance's own addresses
// left out.
int64_t countConntrackSources(std::string_view out, const std::vector<std::string>& nets,
                              const std::vector<std::string>& ownAddrs);
int64_t sumNftCounters(std::string_view nftJson);
int64_t countSshFailureLines(std::string_view out);
std::vector<std::string> fail2banJails(std::string_view status);
int64_t fail2banBanned(std::string_view jailStatus);

// The relative age of a journal line's time stamp, or "".
std::string parseJournalTime(std::string_view line);

}  // namespace zyt::appliance

ZYT_JSON_EXTERN(zyt::appliance::AlertRow);
ZYT_JSON_EXTERN(zyt::appliance::SecurityCategory);
ZYT_JSON_EXTERN(zyt::appliance::Security);
