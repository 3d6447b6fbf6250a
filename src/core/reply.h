#pragma once
// Every JSON reply goes through one form: "application/json", the status, the
// value as JSON and one newline. Handlers answer with a Reply or an
// api::Failure; the router alone writes either into the HTTP response.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/failure_kind.h"
#include "platform/json.h"

namespace httplib {
struct Response;
}

namespace zyt::api {

// The status of each kind of failure an engine reports.
constexpr int statusOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::Invalid:
      return 400;
    case FailureKind::Forbidden:
      return 403;
    case FailureKind::NotFound:
      return 404;
    case FailureKind::Conflict:
      return 409;
    case FailureKind::Internal:
      break;
  }
  return 500;
}

// A request that failed: {"error": message}, plus one more key where a tool's
// output explains the failure or a remedy is suggested.
struct Failure {
  Failure() = default;
  Failure(int st, std::string msg) : status(st), message(std::move(msg)) {}
  Failure(int st, std::string msg, std::string key, std::string value)
      : status(st), message(std::move(msg)), extra(std::pair{std::move(key), std::move(value)}) {}
  // An engine's failure, with the status of its kind.
  Failure(FailureKind kind, std::string msg) : Failure(statusOf(kind), std::move(msg)) {}
  Failure(FailureKind kind, std::string msg, std::string key, std::string value)
      : Failure(statusOf(kind), std::move(msg), std::move(key), std::move(value)) {}

  int status = 500;
  std::string message;
  std::optional<std::pair<std::string, std::string>> extra;
};

// The failures that recur, by what went wrong; any other status is spelt out.
// What the handler of a request that parks returns: dropped, never sent.
inline Failure parked() { return Failure(503, "parked"); }
inline Failure invalid(std::string message) {
  return Failure(FailureKind::Invalid, std::move(message));
}
inline Failure notFound(std::string message) {
  return Failure(FailureKind::NotFound, std::move(message));
}
inline Failure conflict(std::string message) {
  return Failure(FailureKind::Conflict, std::move(message));
}
// A step of the server's own failed (a file, a tool): 500 with its text.
inline Failure internal(std::string message) {
  return Failure(FailureKind::Internal, std::move(message));
}
// A method the path does not serve; a path whose refusal names its method
// says so in `message`.
inline Failure methodNotAllowed(std::string message = "method not allowed") {
  return Failure(405, std::move(message));
}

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
  // A body of buffers kept for other replies as well (a page kept per
  // version of the file), one after the other: the server sends them from
  // where they are, without a copy per reply.
  using Part = std::shared_ptr<const std::string>;
  static Reply parts(int status, std::vector<Part> parts, std::string contentType) {
    Reply r;
    r.status_ = status;
    r.parts_ = std::move(parts);
    r.contentType_ = std::move(contentType);
    return r;
  }
  static Reply error(const Failure& f);
  // A status without a body (204 of sign-out).
  static Reply empty(int status);

  Reply& header(std::string name, std::string value);

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // The router's step: the reply into the HTTP response.
  void writeTo(httplib::Response& res) const;

 private:
  int status_ = 200;
  std::string body_;
  std::string contentType_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::shared_ptr<Chunks> chunks_;
  std::vector<Part> parts_;
};

namespace detail {
// While a reply of parts writes one of them, that part: a server that can
// send its bytes from it keeps a reference in place of a copy.
const Reply::Part*& partInFlight();
}  // namespace detail

// `object` with the keys of `more` (both compact JSON objects) after its own.
std::string withKeys(std::string object, const std::string& more);

// What a handler answers.
using Result = std::variant<Reply, Failure>;

}  // namespace zyt::api
