#pragma once
// Builds requests the way the server hands them to handlers.
#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace zyt::test {

inline httplib::Request makeRequest(std::string method, std::string target, std::string body = "",
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::string peer = "127.0.0.1") {
  httplib::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.path = req.target.substr(0, req.target.find('?'));
  req.body = std::move(body);
  for (auto& [k, v] : headers) req.headers.emplace(k, v);
  req.remote_addr = std::move(peer);
  req.remote_port = 40000;
  return req;
}

}  // namespace zyt::test
