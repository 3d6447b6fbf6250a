#pragma once
// Applying a validated wizard request: host name and zone, the networkd
// files, a fresh Kea file, the resolver's base include, the setup record,
// the threat switch and the filter categories, then the setup-done marker.
#include <string>
#include <vector>

#include "platform/error.h"
#include "system/setup.h"

namespace zyt::system {

inline constexpr const char* kSetupApplyLog = "/var/log/zyt/setup-apply.log";
inline constexpr const char* kNetworkdDir = "/etc/systemd/network";
inline constexpr const char* kWanNetworkFile = "/etc/systemd/network/10-zyt-wan.network";
inline constexpr const char* kLanNetworkFile = "/etc/systemd/network/20-zyt-lan.network";
inline constexpr const char* kUnboundIncludeDir = "/etc/unbound/unbound.conf.d";
inline constexpr const char* kUnboundBaseInclude = "/etc/unbound/unbound.conf.d/zyt.conf";
inline constexpr const char* kSetupRecordFile = "/etc/zyt/setup.json";

// The file texts, for a request that passed validateSetupRequest. An empty
// WAN text means no WAN file.
std::string wanNetworkText(const SetupCompleteRequest& req);
std::string lanNetworkText(const SetupCompleteRequest& req);
std::string keaConfigText(const SetupCompleteRequest& req);
std::string unboundBaseText(const SetupCompleteRequest& req);
std::string setupRecordText(const SetupCompleteRequest& req);

Error writeNetworkdConfig(const SetupCompleteRequest& req);
Error writeKeaConfig(const SetupCompleteRequest& req);
Error writeUnboundConfig(const SetupCompleteRequest& req);

// Every step runs whatever the others did; returns the names of the steps
// that failed ("hostname", "network", "kea", "unbound"), which it also logs.
std::vector<std::string> applySetup(const SetupCompleteRequest& req);

// The apply, the failure record and the marker, in that order.
void applySetupAndMarkDone(const SetupCompleteRequest& req);

}  // namespace zyt::system
