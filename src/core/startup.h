#pragma once
// The start-up sequence of zyt-api. Each step belongs to the feature that
// owns its state; a step left unbound does nothing. Seeds and the migration
// are logged on failure and start-up goes on; only listening can fail it.
#include <functional>

#include "platform/error.h"

namespace zyt::core {

struct StartupSteps {
  using Step = std::function<void()>;
  using Seed = std::function<Error()>;

  Seed migrateConfigInPlace;      // "firewall config migration: %v"
  Seed seedBuiltinAliases;        // "seed built-in aliases: %v"
  Step resumeConfirmWatcherIfPending;
  Seed seedBuiltinZones;          // "seed built-in zones: %v"
  Seed seedBuiltinServices;       // "seed built-in services: %v"
  Step repairCAPermissions;
  Step repairOpenVPNPermissions;
  Step syncIPSOnStart;
  Step startFQDNTicker;
  Step startURLTableTicker;
  Step startTrafficHistory;
  Step reapplyFirewallQuiet;      // what SIGHUP runs
  Step startEveTailer;
  Seed seedBuiltinDLPPatterns;    // "seed DLP patterns: %v"
  Seed seedDefaultInspectionConfig;  // "seed inspection config: %v"
  Seed seedDefaultThreatIntel;    // "seed threat intel: %v"
  Step startThreatIntelTicker;
  Step startUpdatePoller;
  Seed seedDefaultSniJa3;         // "seed sni/ja3: %v"
  Step startSniJa3Ticker;
  Seed seedDefaultSSLInspect;     // "seed ssl-inspect: %v"
  Step sampleThroughput;          // each runs as a task of its own
  Step sampleCPU;
};

// Runs every step before the routes are registered and the server listens.
void runStartup(const StartupSteps& steps);

}  // namespace zyt::core
