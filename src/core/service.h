#pragma once
// The core of a program that serves HTTP: its start-up steps, its route
// table behind the request middleware, and the listener.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/listen_address.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/startup.h"

namespace zyt::core {

struct ServiceSpec {
  std::string name;         // "zyt-api": the line "NAME listening on ADDR"
  std::string addrEnv;      // "ZYT_API_ADDR": for tests and the demo only
  std::string defaultAddr;  // "127.0.0.1:8080"
  std::vector<Route> routes;
  std::vector<StartupStep> steps;
  // The program's sessions; without a store no Access::Session route opens.
  SessionStore* sessions = nullptr;
};

// Runs the steps, builds the route table, listens and serves. Returns the
// process exit status: only a failure to listen or serve ends it, with 1.
int runService(ServiceSpec service);

// A program of the appliance takes no arguments: with "--help" alone it
// prints `usage` and ends with status 0; with any other argument it prints
// what it refuses and `usage` on standard error and ends with status 2.
// Nothing when it has none, and it goes on.
std::optional<int> refuseArguments(int argc, char** argv, std::string_view usage);

}  // namespace zyt::core
