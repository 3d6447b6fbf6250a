#include "core/router.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>

#include <httplib.h>

#include "core/middleware.h"
#include "core/park.h"
#include "core/reply.h"
#include "platform/config_file.h"
#include "platform/cross_origin.h"
#include "platform/hex.h"
#include "platform/html.h"
#include "platform/tasks.h"

namespace zyt::core {

namespace {

// A reply built on a section read as its defaults because what is stored
// there cannot be read would show them as the stored state: the page
// refuses with the reason instead.
api::Result strictly(const std::function<api::Result()>& reply) {
  config::StrictReads reads;
  api::Result result;
  try {
    result = reply();
  } catch (const api::InvalidBody&) {
    result = api::invalid("invalid body");
  }
  if (reads.error()) return api::internal(reads.error().message());
  return result;
}

api::Result callHandler(const ApiHandler& handler, const api::Request& request) {
  return strictly([&] { return handler(request); });
}

}  // namespace

namespace {

bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// QueryUnescape: "+" is a blank; false on a bad escape.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] != '%') {
      out.push_back(in[i]);
    } else {
      const int high = i + 2 < in.size() ? hex::digitValue(in[i + 1]) : -1;
      const int low = i + 2 < in.size() ? hex::digitValue(in[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

// {"error": message}
void writeErr(httplib::Response& res, int status, std::string_view message) {
  api::Reply::error(api::Failure(status, std::string(message))).writeTo(res);
}

// A request for a route anyone may call (the sign-in, the wizard's state
// and completion), read or write, sent under a name that is not the
// appliance's: a page re-pointed at us, which may read what it answers.
bool rebound(const httplib::Request& req, const Route& route) {
  if (route.access != Access::Public) return false;
  return foreignHost(req, applianceHostName());
}

api::RequestView viewOf(const httplib::Request& req) {
  api::RequestView v{req.method,
                     req.target,
                     req.body,
                     {},
                     clientIPForReachability(req),
                     clientIPForLimits(req)};
  v.headers.reserve(req.headers.size());
  for (const auto& [k, value] : req.headers) v.headers.emplace_back(k, value);
  return v;
}

}  // namespace

}  // namespace zyt::core

namespace zyt::api {

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string key, value;
    if (!core::queryUnescape(pair.substr(0, eq), key)) continue;
    if (!core::queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), value)) {
      continue;
    }
    if (key == name) return value;
  }
  return {};
}

}  // namespace zyt::api

namespace zyt::core {

RequestUrl parseRequestTarget(std::string_view target) {
  RequestUrl u;
  // An absolute-form target carries the scheme and host before the path.
  if (const auto p = target.find("://"); p != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', p + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::string_view rawPath = target;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    u.rawQuery = std::string(target.substr(q + 1));
  }
  u.path.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] != '%') {
      u.path.push_back(rawPath[i]);
      continue;
    }
    const int high = i + 2 < rawPath.size() ? hex::digitValue(rawPath[i + 1]) : -1;
    const int low = i + 2 < rawPath.size() ? hex::digitValue(rawPath[i + 2]) : -1;
    if (high < 0 || low < 0) {
      u.valid = false;
      return u;
    }
    u.path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return u;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == '/') ++i;
    const size_t start = i;
    while (i < rest.size() && rest[i] != '/') ++i;
    const auto seg = rest.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto& s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) out = "/";
  // A final slash is kept: it selects prefix routes.
  if (in.size() > 1 && in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) { return zyt::htmlEscape(s); }

void replyNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void replyRedirect(const httplib::Request& req, httplib::Response& res, const std::string& url,
                   int code) {
  res.status = code;
  res.set_header("Location", url);
  if (req.method == "GET" || req.method == "HEAD") {
    const std::string body =
        req.method == "GET" ? "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n" : "";
    res.set_content(body, "text/html; charset=utf-8");
  }
}

void Router::add(Route route) {
  std::string prefix = route.pattern;
  std::string param;
  if (prefix.ends_with(">")) {
    const auto open = prefix.rfind("/<");
    if (open == std::string::npos) throw std::invalid_argument("bad route pattern " + prefix);
    param = prefix.substr(open + 2, prefix.size() - open - 3);
    prefix.resize(open + 1);
  }
  if (prefix.find('<') != std::string::npos) {
    throw std::invalid_argument("a parameter can only end a route pattern: " + route.pattern);
  }
  auto addTo = [&](Pattern& p) {
    if (!p.routes.empty() && p.paramName != param) {
      throw std::invalid_argument("one pattern, two parameter names: " + route.pattern);
    }
    for (const Route& r : p.routes) {
      if (r.method == route.method) {
        throw std::invalid_argument("route added twice: " + route.method + " " + route.pattern);
      }
    }
    p.prefix = prefix;
    p.paramName = param;
    // The GET of a whole list tags what its PUT replaces, whichever is added first.
    for (Route& r : p.routes) {
      if (r.method == "GET" && !r.wholeList && route.method == "PUT") r.wholeList = route.wholeList;
      if (r.method == "PUT" && r.wholeList && route.method == "GET" && !route.wholeList) {
        route.wholeList = r.wholeList;
      }
    }
    p.routes.push_back(std::move(route));
  };
  if (!prefix.ends_with("/")) return addTo(exact_[prefix]);
  for (Pattern& p : prefixes_) {
    if (p.prefix == prefix) return addTo(p);
  }
  prefixes_.emplace_back();
  addTo(prefixes_.back());
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
}

void Router::add(std::vector<Route> routes) {
  for (Route& r : routes) add(std::move(r));
}

const Router::Pattern* Router::match(const std::string& path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Pattern& p : prefixes_) {
    if (path.starts_with(p.prefix)) return &p;
  }
  return nullptr;
}

const Route* Router::pick(const Pattern& p, std::string_view method) {
  const Route* any = nullptr;
  for (const Route& r : p.routes) {
    if (r.method == method) return &r;
    if (r.method == kAnyMethod) any = &r;
  }
  return any;
}

const Route* Router::routeFor(const httplib::Request& req) const {
  const RequestUrl url = parseRequestTarget(req.target);
  // Redirected and refused requests reach no handler.
  if (!url.valid || cleanPath(url.path) != url.path) return nullptr;
  const Pattern* p = match(url.path);
  return p ? pick(*p, req.method) : nullptr;
}

size_t Router::bodyLimitFor(const httplib::Request& req) const {
  if (crossOriginWrite(req)) return kUnservedBodyLimit;
  const Route* r = routeFor(req);
  if (!r || rebound(req, *r)) return kUnservedBodyLimit;
  if (r->access == Access::Session && !sessions_->current(req)) return kUnservedBodyLimit;
  return r->bodyLimit;
}

bool Router::quick(const httplib::Request& req) const {
  const Route* r = routeFor(req);
  return !r || r->quick;
}

bool Router::cacheable(const httplib::Request& req) const {
  const Route* r = routeFor(req);
  return r && r->cacheable;
}

bool Router::readsSharedPage(const httplib::Request& req) const {
  const Route* r = routeFor(req);
  return r && ((r->tagsItself && req.method == "GET") || r->sharesOneReply);
}

namespace {
// The wake-up a run takes before the request parks: the run may end before
// the request has parked, so whichever of the two comes second wakes it, once.
class WakeOnce {
 public:
  std::function<void()> forRun() const {
    return [wake = wake_, arrived = arrived_] {
      if (arrived->fetch_add(1) == 1) (*wake)();
    };
  }
  template <class T>
  void park(std::shared_ptr<T> keep) {
    *wake_ = park::untilWoken(std::move(keep));
    if (arrived_->fetch_add(1) == 1) (*wake_)();
  }

 private:
  std::shared_ptr<park::Wake> wake_ = std::make_shared<park::Wake>();
  std::shared_ptr<std::atomic<int>> arrived_ = std::make_shared<std::atomic<int>>(0);
};

// What a request that parked in finishWhen kept.
struct Resume {
  Ready ready;
  std::function<api::Result()> finish;
};

void writeResult(const api::Result& result, httplib::Response& res) {
  if (const auto* f = std::get_if<api::Failure>(&result)) return api::Reply::error(*f).writeTo(res);
  std::get<api::Reply>(result).writeTo(res);
}
}  // namespace

void Router::serve(const httplib::Request& req, httplib::Response& res) const {
  // Its change is saved: the reply follows whatever became of the session or
  // the path meanwhile.
  if (auto resumed = park::keptAs<Resume>()) {
    return writeResult(strictly([&] { return finishWhen(resumed->ready, resumed->finish); }), res);
  }
  if (crossOriginWrite(req)) return writeErr(res, 403, kCrossOriginRefusal);
  const RequestUrl url = parseRequestTarget(req.target);
  if (!url.valid) {
    res.status = 400;
    res.set_content("400 Bad Request", "text/plain; charset=utf-8");
    return;
  }
  const std::string clean = cleanPath(url.path);
  const std::string query = url.rawQuery.empty() ? "" : "?" + url.rawQuery;
  // A prefix route asked for without its final slash.
  if (!exact_.contains(clean)) {
    const std::string slashed = clean + "/";
    const bool isPrefix = std::any_of(prefixes_.begin(), prefixes_.end(),
                                      [&](const Pattern& p) { return p.prefix == slashed; });
    if (isPrefix) return replyRedirect(req, res, escapePath(slashed) + query, 301);
  }
  if (clean != url.path) return replyRedirect(req, res, escapePath(clean) + query, 301);
  const Pattern* p = match(url.path);
  if (!p) return replyNotFound(res);

  const Route* route = pick(*p, req.method);
  if (route && rebound(req, *route)) return writeErr(res, 403, kForeignHostRefusal);
  // A method the path does not serve is refused after the session check of
  // the path's routes, so that 405 tells nothing to a caller without one.
  const bool needsSession =
      route ? route->access == Access::Session
            : std::any_of(p->routes.begin(), p->routes.end(),
                          [](const Route& r) { return r.access == Access::Session; });
  std::optional<SessionRec> session;
  if (needsSession) {
    session = sessions_->current(req);
    if (!session) return writeErr(res, 401, "not authenticated");
  }
  if (!route) {
    writeErr(res, 405, "method not allowed");
    std::string allow;
    for (const Route& r : p->routes) allow += (allow.empty() ? "" : ", ") + r.method;
    res.set_header("Allow", allow);
    return;
  }

  std::map<std::string, std::string> params;
  if (!p->paramName.empty()) params[p->paramName] = url.path.substr(p->prefix.size());
  const api::Request request(viewOf(req), url.path, std::move(params), std::move(session), sessions_);
  // The tag is taken before the handler reads: should a write come between,
  // the tag is older than the reply and a PUT with it is refused, never let
  // through.
  std::string tag;
  std::optional<WritePrecondition> precondition;
  std::optional<config::SharedRead> oneRead;
  if (route->wholeList) {
    std::string state;
    if (req.method == "GET") {
      // The tag and the page from one read of the configuration file.
      if (!route->tagsItself) {
        oneRead.emplace();
        if (!route->wholeList(state)) tag = stateTag(state);
      }
    } else if (req.has_header("If-Match")) {
      precondition.emplace(req.get_header_value("If-Match"), route->wholeList);
    }
  }
  api::Result result = callHandler(route->handler, request);
  if (precondition && precondition->failed()) return writeErr(res, 412, kStateChanged);
  writeResult(result, res);
  if (!tag.empty() && res.status >= 200 && res.status < 300) res.set_header("ETag", tag);
}

ApiHandler sharedRun(ApiHandler handler) {
  using Runs = SharedRun<api::Result>;
  auto runs = std::make_shared<Runs>();
  return [runs, handler = std::move(handler)](const api::Request& req) -> api::Result {
    // Judged inside the run, so that every caller gets the verdict.
    if (!park::available()) return runs->run([&] { return callHandler(handler, req); });
    // Served again once the run it joined has ended: that run's reply.
    if (auto joined = park::keptAs<Runs::Flight>()) return Runs::resultOf(*joined);
    // Every caller waits off the workers, the one that found none going too:
    // the run goes on a thread of its own, where it may wait for the tool or
    // the package lock as long as it must.
    WakeOnce wake;
    bool started = false;
    auto flight = runs->joinOrStart(wake.forRun(), started);
    if (started) {
      auto own = req.detached();
      const auto carry = [runs, flight, handler, own] {
        runs->carry(flight, [&] { return callHandler(handler, *own); });
      };
      if (!spawnTask("shared run " + req.path(), carry)) carry();
    }
    wake.park(flight);
    return api::parked();
  };
}

ApiHandler underLock(WakingMutex& lock, ApiHandler handler) {
  // What a request waiting for the lock keeps: nothing but its place.
  struct LockWait {};
  return [&lock, handler = std::move(handler)](const api::Request& req) -> api::Result {
    if (!park::available()) {
      std::lock_guard held(lock);
      return handler(req);
    }
    WakeOnce wake;
    if (!lock.lockOrWake(wake.forRun())) {
      wake.park(std::make_shared<LockWait>());
      return api::parked();
    }
    std::lock_guard held(lock, std::adopt_lock);
    return handler(req);
  };
}

api::Result finishWhen(Ready ready, std::function<api::Result()> finish) {
  if (!park::available()) {
    struct Signal {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    };
    for (;;) {
      auto signal = std::make_shared<Signal>();
      if (ready([signal] {
            {
              std::lock_guard lk(signal->mu);
              signal->woken = true;
            }
            signal->cv.notify_all();
          })) {
        return finish();
      }
      std::unique_lock lk(signal->mu);
      signal->cv.wait(lk, [&] { return signal->woken; });
    }
  }
  WakeOnce wake;
  if (ready(wake.forRun())) return finish();
  wake.park(std::make_shared<Resume>(Resume{std::move(ready), std::move(finish)}));
  return api::parked();
}

}  // namespace zyt::core
