#pragma once
// The sign-in program's HTTP front for LAN browsers: a form on port 8089
// whose sign-in puts the client's address into the user-group sets of
// `inet zyt_user`, and a sign-out that takes it out again.
#include <httplib.h>

#include <string>

#include "core/http_server.h"
#include "platform/error.h"

namespace zyt::agent {

// The address the request came from, IPv4 peers in dotted form.
std::string clientIP(const httplib::Request& req);

void handleLogin(const httplib::Request& req, httplib::Response& res);
void handleLogout(const httplib::Request& req, httplib::Response& res);
void handlePage(const httplib::Request& req, httplib::Response& res);
// Every request: a cross-origin write is refused (403), then the three routes.
void handleRequest(const httplib::Request& req, httplib::Response& res);

// The server: the three routes behind zyt-api's connection handling, each
// request read whole within 10 seconds and its reply written within 10
// seconds, bodies up to 64 KiB, a limit of connections per client address,
// SO_REUSEADDR alone so a taken port fails to listen.
class AgentServer {
 public:
  AgentServer();
  // "host:port", an empty host meaning every address of both families.
  Error bind(const std::string& address);
  // Serves until the listener fails.
  Error serve();

 private:
  core::HttpServer server_;
};

}  // namespace zyt::agent
