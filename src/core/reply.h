#pragma once
// Every JSON reply goes through one form: "application/json", the status, the
// value as JSON and one newline. Handlers on the route table answer with a
// Reply or an api::Failure; writeJSON and writeErr write the same bytes
// straight into a response for the handlers not yet on the table.
#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"

namespace zyt::api {

// A request that failed: {"error": message}, plus one more key where a tool's
// output explains the failure or a remedy is suggested.
struct Failure {
  Failure() = default;
  Failure(int st, std::string msg) : status(st), message(std::move(msg)) {}
  Failure(int st, std::string msg, std::string key, std::string value)
      : status(st), message(std::move(msg)), extra(std::pair{std::move(key), std::move(value)}) {}

  int status = 500;
  std::string message;
  std::optional<std::pair<std::string, std::string>> extra;
};

class Reply {
 public:
  template <class T>
  static Reply json(int status, const T& value) {
    Reply r;
    r.status_ = status;
    r.body_ = json::marshal(value);
    r.body_.push_back('\n');
    r.contentType_ = "application/json";
    return r;
  }
  // JSON text already written (a final newline is added).
  static Reply jsonText(int status, std::string text) {
    Reply r;
    r.status_ = status;
    r.body_ = std::move(text);
    r.body_.push_back('\n');
    r.contentType_ = "application/json";
    return r;
  }
  // A body of another type, sent as it is (a download, a preview).
  static Reply bytes(int status, std::string body, std::string contentType) {
    Reply r;
    r.status_ = status;
    r.body_ = std::move(body);
    r.contentType_ = std::move(contentType);
    return r;
  }
  // A body produced while it is sent, in chunks: `next` appends the next
  // piece to its argument and returns true, leaving it empty at the end; false
  // abandons the reply without its final chunk, so the client sees it cut.
  using Chunks = std::function<bool(std::string& chunk)>;
  static Reply stream(int status, std::string contentType, Chunks next) {
    Reply r;
    r.status_ = status;
    r.contentType_ = std::move(contentType);
    r.chunks_ = std::make_shared<Chunks>(std::move(next));
    return r;
  }
  static Reply error(const Failure& f);
  // A status without a body (204 of sign-out).
  static Reply empty(int status);

  Reply& header(std::string name, std::string value);

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  void writeTo(httplib::Response& res) const;

 private:
  int status_ = 200;
  std::string body_;
  std::string contentType_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::shared_ptr<Chunks> chunks_;
};

// What a handler answers.
using Result = std::variant<Reply, Failure>;

}  // namespace zyt::api

namespace zyt::core {

template <class T>
void writeJSON(httplib::Response& res, int status, const T& value) {
  api::Reply::json(status, value).writeTo(res);
}

// {"error": message}
void writeErr(httplib::Response& res, int status, std::string_view message);

// {"error": message} plus one more key (a tool's output or a hint).
void writeErrWith(httplib::Response& res, int status, std::string_view message,
                  std::string_view key, std::string_view value);

void writeMethodNotAllowed(httplib::Response& res);

}  // namespace zyt::core
