#pragma once
// What a route handler sees: the request with its path parameters, its body
// decoder and the caller's session. It answers with an api::Reply or an
// api::Failure and never touches the HTTP response itself.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reply.h"
#include "core/sessions.h"
#include "platform/config_file.h"
#include "platform/json.h"

namespace zyt::api {

// Thrown by Request::decode; the route wrapper answers 400 "invalid body".
struct InvalidBody : std::exception {
  const char* what() const noexcept override { return "invalid body"; }
};

// The first value of `name` in a raw query ("a=1&b=x+y"), decoded as
// url.Query().Get: "+" is a blank, a pair with a bad escape or a ";" is
// dropped; empty when absent.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// What a handler may read of the HTTP request, taken from it by the router.
// The texts belong to the request being served and live as long as it.
struct RequestView {
  const std::string& method;
  const std::string& target;  // as sent, with its query
  const std::string& body;
  // Every header in the order the server keeps them, each value in full.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // The client as the reachability signal reads it.
  std::string clientAddress;
  // The client whose failed sign-ins are counted (core::clientIPForLimits).
  std::string limitedAddress;
};

class Request {
 public:
  Request(RequestView http, std::string path, std::map<std::string, std::string> params,
          std::optional<core::SessionRec> session, core::SessionStore* sessions)
      : http_(std::move(http)),
        path_(std::move(path)),
        params_(std::move(params)),
        session_(std::move(session)),
        sessions_(sessions) {}

  const std::string& method() const { return http_.method; }
  // Decoded, without the query.
  const std::string& path() const { return path_; }
  // The value of "<name>" in the route's pattern; empty when it has none.
  std::string param(std::string_view name) const {
    const auto it = params_.find(std::string(name));
    return it == params_.end() ? std::string() : it->second;
  }
  const std::string& body() const { return http_.body; }
  // A query parameter of the request target (see queryValue).
  std::string query(std::string_view name) const {
    const auto q = http_.target.find('?');
    return q == std::string::npos ? std::string() : queryValue(std::string_view(http_.target).substr(q + 1), name);
  }
  // The first header of that name (any case), up to a NUL in its value;
  // empty when absent.
  std::string header(std::string_view name) const;
  // The first valid cookie of that name (see core::cookieValue).
  std::optional<std::string> cookie(std::string_view name) const;
  // Every valid cookie of that name, in the order sent.
  std::vector<std::string> cookies(std::string_view name) const;
  // The client as the reachability signal reads it (the proxy's "X-Real-IP"
  // for a loopback peer).
  const std::string& clientAddress() const { return http_.clientAddress; }
  const std::string& limitedAddress() const { return http_.limitedAddress; }

  // The first JSON value of the body; anything that does not decode (an
  // empty body included) ends the request with 400 "invalid body".
  template <class T>
  T decode() const {
    T out{};
    if (!tryDecode(out)) throw InvalidBody();
    return out;
  }
  // For handlers that must refuse other things before a bad body.
  template <class T>
  bool tryDecode(T& out) const {
    return !json::decodeFirst(http_.body, out);
  }
  // The same, and the body must be an object: a bare null, which would
  // decode into any record unchanged, is refused too.
  template <class T>
  bool tryDecodeObject(T& out) const {
    return !json::decodeFirstObject(http_.body, out);
  }

  // A copy that owns what it reads, for work that goes on after the request
  // has parked or ended.
  std::shared_ptr<const Request> detached() const;

  // Set on every route with Access::Session.
  const core::SessionRec* session() const { return session_ ? &*session_ : nullptr; }
  // The program's session store (sign-in and sign-out change it).
  core::SessionStore& sessions() const { return *sessions_; }

 private:
  RequestView http_;
  std::string path_;
  std::map<std::string, std::string> params_;
  std::optional<core::SessionRec> session_;
  core::SessionStore* sessions_;
};

// How every page reads the section it shows, with the section's strict read
// (`Error read(Section&)`): a section that cannot be read, for a missing file
// or a stored value that does not decode, answers 500 with the reason. The
// defaults in its place would show an empty firewall, or a VPN at its
// defaults, while the kernel and the daemons hold what is stored.
template <class Section, class Read>
std::optional<Failure> readForPage(const Read& read, Section& out) {
  if (Error err = read(out)) return internal(err.message());
  return std::nullopt;
}

// The failure of an update cycle as a reply: its refusal, or a 500 with the
// failing step's text; nothing when the cycle went through.
template <class Section>
std::optional<Failure> updateFailure(const config::UpdateResult<Section>& r) {
  if (r.error) return internal(r.error.message());
  if (r.outcome.kind == config::Outcome::Refused) {
    return Failure{r.outcome.failure, r.outcome.message};
  }
  return std::nullopt;
}

}  // namespace zyt::api
