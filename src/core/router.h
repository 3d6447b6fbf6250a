#pragma once
// The route table: one entry per method and path pattern, each with its
// access rule and body limit, all served through one wrapper. A pattern is
// an exact path, or a prefix that ends in "/" or in "/<name>" and serves
// every path below it (the parameter takes the rest of the path, slashes and
// all, possibly empty); the longest prefix wins. Unclean paths and a prefix
// asked for without its final slash are redirected (301); a path no pattern
// serves answers the plain-text 404.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/api.h"
#include "core/body_limit.h"
#include "core/sessions.h"
#include "platform/waking_mutex.h"
#include "platform/write_precondition.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zyt::core {

struct RequestUrl {
  std::string path;      // decoded
  std::string rawQuery;  // as sent, without "?"
  bool valid = true;     // false for a bad %-escape
};
RequestUrl parseRequestTarget(std::string_view target);

// Lexical cleaning of a slash path: "//" collapsed, "." and ".." resolved.
std::string cleanPath(std::string_view p);
std::string escapePath(std::string_view p);
std::string htmlEscape(std::string_view s);

enum class Access {
  Public,   // sign-in, sign-out
  Session,  // 401 {"error":"not authenticated"} without a valid session
};

// The method of a route that answers every method (read and status routes).
inline constexpr std::string_view kAnyMethod = "*";
// For a request that no handler will read: no route serves it, or its route
// needs a session that the request lacks.
inline constexpr size_t kUnservedBodyLimit = size_t{64} << 10;

using ApiHandler = std::function<api::Result(const api::Request&)>;

struct Route {
  std::string method;   // "GET", "PUT", ... or kAnyMethod
  std::string pattern;  // "/api/firewall/zones", "/api/firewall/zones/<id>"
  ApiHandler handler;
  Access access = Access::Session;
  size_t bodyLimit = kDefaultBodyLimit;
  // Set on the GET and the PUT of a list that a PUT replaces whole: the
  // GET's reply carries the "ETag" of the stored state it read, and a PUT
  // with "If-Match" is written only while the state still carries that tag
  // (else 412 and nothing is written). A PUT without it is written as ever.
  StoredState wholeList{};
  // On such a GET: its handler sets the "ETag" itself, of the state read for
  // the very reply it gives (a page kept per version of the file), so the
  // router takes no tag of its own.
  bool tagsItself = false;
  // Its handler answers at once: it waits on no process, no network and no
  // lock held for long. Such requests keep a worker of their own, so that
  // slow ones in any number never hold them up (HttpServerOptions::quick).
  bool quick = false;
  // Its handler is a sharedRun whose reply is one buffer every caller sends
  // from: a caller holds no memory of its own, however many call.
  bool sharesOneReply = false;
  // Its replies may stay in a browser's cache as they say (a public asset);
  // every other route's reply that says nothing is sent "no-store".
  bool cacheable = false;
};

// The wrapper around every route, in this order: 403 {"error":"cross-origin
// request refused"} for a write a browser sent from another origin (before
// anything else, on every path); 403 {"error":"request for another host
// refused"} for any request to an Access::Public route under a host name not the
// appliance's (see foreignHost); the session check of an
// Access::Session route (also when the path has no route for the method);
// 405 {"error":"method not allowed"}, with the path's methods in "Allow",
// for a method the path does not serve;
// the handler, whose Failure becomes the reply and whose undecodable body
// becomes 400 {"error":"invalid body"}; for a whole list, its "ETag" and
// "If-Match" (see Route::wholeList). Anything else a handler throws goes
// on to the server, which logs it and drops the connection.
class Router {
 public:
  explicit Router(SessionStore& sessions) : sessions_(&sessions) {}

  void add(Route route);
  void add(std::vector<Route> routes);

  void serve(const httplib::Request& req, httplib::Response& res) const;
  // How much body the request may carry, from its header alone: the limit of
  // the route that will serve it, else kUnservedBodyLimit. A stranger can
  // post no more than that anywhere.
  size_t bodyLimitFor(const httplib::Request& req) const;
  // Whether the request will be answered at once, from its request line
  // alone: its route is quick, or no handler serves it (not found,
  // redirected, a method its path does not serve).
  bool quick(const httplib::Request& req) const;
  // Whether it reads a page kept per version of the file (Route::tagsItself)
  // or one reply of a run it joins (Route::sharesOneReply), which holds no
  // more memory however many read it.
  bool readsSharedPage(const httplib::Request& req) const;
  // Whether its route is Route::cacheable.
  bool cacheable(const httplib::Request& req) const;
  // Distinct patterns.
  size_t size() const { return exact_.size() + prefixes_.size(); }

 private:
  struct Pattern {
    std::string prefix;     // the whole path for exact patterns
    std::string paramName;  // of a prefix pattern ending in "<name>"
    std::vector<Route> routes;
  };
  const Pattern* match(const std::string& path) const;
  // The route a handler would serve the request by; null when none would.
  const Route* routeFor(const httplib::Request& req) const;
  static const Route* pick(const Pattern& p, std::string_view method);

  SessionStore* sessions_;
  std::unordered_map<std::string, Pattern> exact_;
  std::vector<Pattern> prefixes_;  // longest first
};

// A handler whose reply depends on nothing of the request but its session,
// and that waits for a tool or a lock: requests that come while one of them
// runs it take that run's reply, so a slow tool holds one run's callers, not
// a queue of runs one behind the other. Served by the server, the run goes
// on a thread of its own and every caller waits off the workers.
ApiHandler sharedRun(ApiHandler handler);

// A handler that runs holding `lock`, which others hold across a tool's
// runs: a request served by the server that finds it held waits off the
// workers until it is let go, and is then served from the start.
ApiHandler underLock(WakingMutex& lock, ApiHandler handler);

// Ends a handler whose work is done but for a run going elsewhere (the
// change it saved must reach the kernel first). `ready` answers whether that
// run has ended or, when not, keeps the wake-up to call once it has; then
// `finish` gives the reply. A request that can park waits off the workers and
// is answered by `finish` when served again, with no second pass through the
// checks it passed; any other caller waits here.
using Ready = std::function<bool(std::function<void()> wake)>;
api::Result finishWhen(Ready ready, std::function<api::Result()> finish);

void replyNotFound(httplib::Response& res);
void replyRedirect(const httplib::Request& req, httplib::Response& res, const std::string& url,
                   int code);

}  // namespace zyt::core
