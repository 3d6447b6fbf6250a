#pragma once
// Every JSON reply goes through writeJSON: "application/json", the status, the
// value as JSON and one newline.
#include <httplib.h>

#include <string>
#include <string_view>

#include "platform/json.h"

namespace zyt::core {

template <class T>
void writeJSON(httplib::Response& res, int status, const T& value) {
  std::string body = json::marshal(value);
  body.push_back('\n');
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

// {"error": message}
void writeErr(httplib::Response& res, int status, std::string_view message);

// {"error": message} plus one more key (a tool's output or a hint).
void writeErrWith(httplib::Response& res, int status, std::string_view message,
                  std::string_view key, std::string_view value);

void writeMethodNotAllowed(httplib::Response& res);

}  // namespace zyt::core
