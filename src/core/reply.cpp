#include "core/reply.h"

namespace zyt::core {

void writeErr(httplib::Response& res, int status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  writeJSON(res, status, v);
}

void writeErrWith(httplib::Response& res, int status, std::string_view message,
                  std::string_view key, std::string_view value) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  v[std::string(key)] = std::string(value);
  writeJSON(res, status, v);
}

void writeMethodNotAllowed(httplib::Response& res) { writeErr(res, 405, "method not allowed"); }

}  // namespace zyt::core
