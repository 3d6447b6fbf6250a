#pragma once
// Requests through the API's own route table (the one zyt-api serves), with a
// session store of the tests' own.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sessions.h"

namespace zyt::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply as the route table wrote it.
struct Response {
  int status = -1;
  std::string body;
  Headers headers;  // by name, as the server keeps them
  // The first value of that header (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

core::SessionStore& apiSessions();
// A "Cookie" header value for a fresh session in apiSessions().
std::string sessionCookie(const std::string& username = "admin");

Response callApi(const std::string& method, const std::string& target,
                          const std::string& body = "", const Headers& headers = {});

// A caller with a session of its own; `signedIn` false sends no cookie.
class SignedInCaller {
 public:
  SignedInCaller() : cookie_(sessionCookie()) {}
  Response call(const std::string& method, const std::string& target,
                         const std::string& body = "", bool signedIn = true) const;

 private:
  std::string cookie_;
};

// The body of an error reply: {"error": message} and a newline.
std::string errorReply(const std::string& message);

// One refused request: its status and {"error": message}.
struct RefusalCase {
  const char* name;
  std::string method, target, body;
  int status;
  std::string message;
  bool signedIn = true;
};
// Sends each case in turn and checks its reply; `afterEach` checks what a
// refusal must leave alone (the configuration file, as a rule).
void expectRefusals(const SignedInCaller& api, const std::vector<RefusalCase>& cases,
                    const std::function<void()>& afterEach);

// The body limit the table gives such a request.
size_t apiBodyLimit(const std::string& method, const std::string& target,
                    const Headers& headers = {});

}  // namespace zyt::test
