#pragma once
// The sign-in program for LAN browsers: a form on port 8089, a check of the
// name and password against the directory, and the client's address put
// into the user-group sets of `inet zyt_user`, or taken out again.
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"
#include "platform/error.h"

namespace zyt::agent {

// The identity settings as the agent reads them from the configuration file.
struct IdentityConfig {
  bool enabled = false;
  std::string ldapURL;
  std::string ldapBaseDN;
  std::string ldapBindUser;
  std::string ldapBindPass;
  std::string groupAttr = "memberOf";
};

// Read afresh on every call. A missing, unreadable or non-JSON file gives the
// empty (disabled) settings; a key of the wrong type is skipped alone.
IdentityConfig loadConfig();
IdentityConfig parseConfig(std::string_view text);

// The search filter's special characters as \XX, in one pass.
std::string ldapEscape(std::string_view s);

struct LdifAnswer {
  std::string dn;                   // of the first entry; empty when none matched
  int entries = 0;                  // how many entries the answer holds
  std::vector<std::string> groups;  // in order, duplicates kept
};
// The user search's output, with folded lines joined and base64 values
// decoded first.
LdifAnswer parseLdif(std::string_view out, std::string_view groupAttr);

// A name typed into the form that may go to the directory and into a log
// line: UTF-8, no control character, at most 256 bytes.
bool acceptableUserName(std::string_view name);
// An attribute description that ldapsearch cannot take for an option.
bool acceptableAttribute(std::string_view attr);

// "users_" and the set-name form of a group.
std::string sanitize(std::string_view group);

// The directory check: the groups of the one entry found, once the password
// has bound as that entry; nullopt on any failure.
std::optional<std::vector<std::string>> ldapAuth(const std::string& user,
                                                 const std::string& password,
                                                 const IdentityConfig& cfg);

// One addition of `ip` to `set`; failures are the caller's to ignore.
bool nftAddUser(const std::string& set, const std::string& ip);

// The address the request came from, IPv4 peers in dotted form.
std::string clientIP(const httplib::Request& req);

void handleLogin(const httplib::Request& req, httplib::Response& res);
void handleLogout(const httplib::Request& req, httplib::Response& res);
void handlePage(const httplib::Request& req, httplib::Response& res);
// Every request: a cross-origin write is refused (403), then the three routes.
void handleRequest(const httplib::Request& req, httplib::Response& res);

// The server: the three routes behind zyt-api's connection handling, each
// request read whole within 10 seconds, 10 seconds for each send of a reply,
// bodies up to 64 KiB, SO_REUSEADDR alone so a taken port fails to listen.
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
