#pragma once
// The core of a program that serves HTTP: its start-up steps, its route
// table behind the request middleware, and the listener.
#include <string>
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

}  // namespace zyt::core
