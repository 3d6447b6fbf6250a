#pragma once
// The core of a program that serves HTTP: its start-up steps, its route
// table behind the request middleware, and the listener.
#include <string>
#include <vector>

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

// The value of the environment variable `env`, else `fallback`.
std::string listenAddress(const std::string& env, const std::string& fallback);
// zyt-api's address, which its own loopback health checks use as well.
std::string apiListenAddress();

// Runs the steps, builds the route table, listens and serves. Returns the
// process exit status: only a failure to listen or serve ends it, with 1.
int runService(ServiceSpec service);

}  // namespace zyt::core
