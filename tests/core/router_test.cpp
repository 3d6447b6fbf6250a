#include "core/router.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "http_helpers.h"
#include "main/routes.h"
#include "support/temp_root.h"
#include "platform/json.h"

namespace zyt::core {
namespace {

Router testRouter(std::string& hit) {
  static SessionStore sessions;
  Router r(sessions);
  for (const char* p : {"/api/me", "/api/services", "/api/services/", "/api/firewall/aliases/",
                        "/api/firewall/rules/copy/<id>", "/api/firewall/rules"}) {
    r.add(Route{std::string(kAnyMethod), p,
                [&hit, p](const api::Request&) -> api::Result {
                  hit = p;
                  return api::Reply::empty(200);
                },
                Access::Public});
  }
  return r;
}

TEST(Router, MatchesRedirectsAndNotFound) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* handler;   // pattern that served it
    const char* location;  // for redirects
  };
  const Case cases[] = {
      {"GET", "/api/me", 200, "/api/me", ""},
      {"GET", "/api/me?x=1", 200, "/api/me", ""},
      {"GET", "/api/me/", 404, "", ""},
      {"GET", "/api/services", 200, "/api/services", ""},
      {"GET", "/api/services/nginx/restart", 200, "/api/services/", ""},
      {"GET", "/api/firewall/aliases/a%2Fb", 200, "/api/firewall/aliases/", ""},
      {"GET", "/api/firewall/rules/copy", 301, "", "/api/firewall/rules/copy/"},
      {"POST", "/api/firewall/rules/copy?x=1", 301, "", "/api/firewall/rules/copy/?x=1"},
      {"GET", "/api/firewall/rules/copy/r1", 200, "/api/firewall/rules/copy/<id>", ""},
      {"GET", "/api/firewall/rules", 200, "/api/firewall/rules", ""},
      {"GET", "//api/me", 301, "", "/api/me"},
      {"GET", "/api/x/../me", 301, "", "/api/me"},
      {"GET", "/api/./services/", 301, "", "/api/services/"},
      {"GET", "/api/unknown", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/api/%zz", 400, "", ""},
  };
  for (const auto& c : cases) {
    std::string hit;
    Router r = testRouter(hit);
    httplib::Response res;
    r.serve(test::makeRequest(c.method, c.target), res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(hit, c.handler) << c.target;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.target;
  }
}

TEST(Router, ReplyBodiesOfRedirectAndNotFound) {
  std::string hit;
  Router r = testRouter(hit);
  httplib::Response get;
  r.serve(test::makeRequest("GET", "/api/firewall/rules/copy"), get);
  EXPECT_EQ(get.body, "<a href=\"/api/firewall/rules/copy/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.get_header_value("Content-Type"), "text/html; charset=utf-8");

  httplib::Response post;
  r.serve(test::makeRequest("POST", "/api/firewall/rules/copy"), post);
  EXPECT_EQ(post.body, "");

  httplib::Response nf;
  r.serve(test::makeRequest("GET", "/api/unknown"), nf);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST(Router, CleanPathKeepsFinalSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"/a//b/", "/a/b/"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"/a/..", "/"}, {"/a/../", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

struct Echo {
  std::string name;
  int64_t count = 0;
  static constexpr std::string_view jsonName = "Echo";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("name", &Echo::name), json::field("count", &Echo::count)};
  }
};

// The wrapper's order: session, method, body, the handler's failure.
class RouteWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie = std::string(kSessionCookie) + "=" + sessions.create("admin", "superadmin");
    router.add(std::vector<Route>{
        {"GET", "/items", [](const api::Request& req) -> api::Result {
           return api::Reply::json(200, Echo{req.session()->username, 0});
         }},
        {"POST", "/items", [](const api::Request& req) -> api::Result {
           const auto body = req.decode<Echo>();
           if (body.count < 0) return api::Failure(409, "negative", "hint", "count up");
           return api::Reply::json(201, body).header("X-Test", "1");
         }, Access::Session, 1024},
        {"PUT", "/items/<id>", [](const api::Request& req) -> api::Result {
           return api::Reply::json(200, Echo{req.param("id"), 0});
         }},
        {"POST", "/open", [](const api::Request& req) -> api::Result {
           return api::Reply::json(200, Echo{req.session() ? "session" : "none", 0});
         }, Access::Public},
        {std::string(kAnyMethod), "/boom", [](const api::Request&) -> api::Result {
           throw std::runtime_error("boom");
         }},
    });
  }
  httplib::Response call(const std::string& method, const std::string& target,
                         const std::string& body = "", bool signedIn = true) {
    httplib::Response res;
    std::vector<std::pair<std::string, std::string>> headers;
    if (signedIn) headers.emplace_back("Cookie", cookie);
    router.serve(test::makeRequest(method, target, body, headers), res);
    return res;
  }
  test::TempRoot root;
  SessionStore sessions;
  Router router{sessions};
  std::string cookie;
};

TEST_F(RouteWrapper, ChecksInOrder) {
  const std::string unauth = "{\"error\":\"not authenticated\"}\n";
  const std::string method = "{\"error\":\"method not allowed\"}\n";
  const std::string invalid = "{\"error\":\"invalid body\"}\n";
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    bool signedIn;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "/items", "", false, 401, unauth},
      {"DELETE", "/items", "", false, 401, unauth},  // no method leaks before the session
      {"DELETE", "/items", "", true, 405, method},
      {"GET", "/items", "", true, 200, "{\"name\":\"admin\",\"count\":0}\n"},
      {"POST", "/items", "", true, 400, invalid},
      {"POST", "/items", "{\"count\":1.5}", true, 400, invalid},
      {"POST", "/items", "{\"name\":\"a\"} more", true, 201, "{\"name\":\"a\",\"count\":0}\n"},
      {"POST", "/items", "{\"count\":-1}", true, 409,
       "{\"error\":\"negative\",\"hint\":\"count up\"}\n"},
      {"PUT", "/items/a%2Fb/c", "", true, 200, "{\"name\":\"a/b/c\",\"count\":0}\n"},
      {"PUT", "/items/", "", true, 200, "{\"name\":\"\",\"count\":0}\n"},
      {"PUT", "/items/x", "", false, 401, unauth},
      {"POST", "/open", "", false, 200, "{\"name\":\"none\",\"count\":0}\n"},
      {"GET", "/open", "", false, 405, method},
  };
  for (const auto& c : cases) {
    const auto res = call(c.method, c.target, c.body, c.signedIn);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(res.body, c.reply) << c.method << " " << c.target << " " << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "application/json") << c.target;
    }
  }
  EXPECT_EQ(call("POST", "/items", "{}").get_header_value("X-Test"), "1");
}

// An engine names the kind of its failure; the client gets that kind's
// status with the engine's message, the file's own failure answers 500, and
// a written outcome is no failure.
TEST_F(RouteWrapper, EachRefusalReachesTheClientWithItsStatus) {
  const struct {
    const char* name;
    config::UpdateResult<int> update;
    int status;  // 0: no failure
  } cases[] = {
      {"invalid", {.outcome = config::refuse(FailureKind::Invalid, "why \"so\"")}, 400},
      {"forbidden", {.outcome = config::refuse(FailureKind::Forbidden, "why \"so\"")}, 403},
      {"not found", {.outcome = config::refuse(FailureKind::NotFound, "why \"so\"")}, 404},
      {"conflict", {.outcome = config::refuse(FailureKind::Conflict, "why \"so\"")}, 409},
      {"internal", {.outcome = config::refuse(FailureKind::Internal, "why \"so\"")}, 500},
      {"a kind no engine names", {.outcome = config::refuse(FailureKind{99}, "why \"so\"")}, 500},
      {"the file failed", {.error = Error("why \"so\"")}, 500},
      {"written", {.outcome = config::write()}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/update/" + std::to_string(++n);
    router.add(Route{"POST", path, [&c](const api::Request&) -> api::Result {
      if (auto failure = api::updateFailure(c.update)) return *failure;
      return api::Reply::empty(204);
    }});
    const auto res = call("POST", path);
    if (c.status == 0) {
      EXPECT_EQ(res.status, 204);
      continue;
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "{\"error\":\"why \\\"so\\\"\"}\n");
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(RouteWrapper, StrayExceptionReachesTheServer) {
  EXPECT_THROW(call("GET", "/boom"), std::runtime_error);
  // The session check still comes first.
  EXPECT_EQ(call("GET", "/boom", "", false).status, 401);
}

TEST_F(RouteWrapper, BodyLimitByMethodPathAndSession) {
  auto limit = [&](const char* method, const char* target, bool signedIn = true) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (signedIn) headers.emplace_back("Cookie", cookie);
    return router.bodyLimitFor(test::makeRequest(method, target, "", headers));
  };
  EXPECT_EQ(kDefaultBodyLimit, size_t{16} << 20);
  EXPECT_EQ(kUnservedBodyLimit, size_t{64} << 10);
  struct Case {
    const char* method;
    const char* target;
    bool signedIn;
    size_t want;
  };
  const Case cases[] = {
      {"POST", "/items", true, 1024},
      {"POST", "/items?x=1", true, 1024},
      {"GET", "/items", true, kDefaultBodyLimit},
      {"PUT", "/items/a", true, kDefaultBodyLimit},
      {"POST", "/items", false, kUnservedBodyLimit},  // answered 401 unread
      {"POST", "/open", false, kDefaultBodyLimit},
      {"DELETE", "/items", true, kUnservedBodyLimit},  // 405
      {"POST", "/nowhere", true, kUnservedBodyLimit},  // 404
      {"POST", "//items", true, kUnservedBodyLimit},   // redirected
      {"POST", "/%zz", true, kUnservedBodyLimit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limit(c.method, c.target, c.signedIn), c.want) << c.method << " " << c.target;
  }
}

// Quick from the request line alone: a route marked so, or a request no
// handler serves.
TEST_F(RouteWrapper, QuickByMethodAndPath) {
  router.add({.method = "GET", .pattern = "/fast", .handler = [](const api::Request&) -> api::Result {
                return api::Reply::empty(204);
              }, .quick = true});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"GET /fast", true},       {"GET /fast?x=1", true}, {"GET /items", false},
      {"PUT /items/a", false},   {"POST /fast", true},    {"GET /nowhere", true},
      {"GET //items", true},     {"GET /%zz", true},      {"POST /open", false},
  };
  for (const auto& [line, want] : cases) {
    const size_t sp = line.find(' ');
    EXPECT_EQ(router.quick(test::makeRequest(line.substr(0, sp), line.substr(sp + 1))), want) << line;
  }
}

// Of the service's own routes, sign-in, sign-out and the session view.
TEST(RouteTable, TheQuickRoutesAreSignInAndTheSessionView) {
  std::set<std::string> quick;
  for (const Route& r : zyt::apiRoutes()) {
    if (r.quick) quick.insert(r.method + " " + r.pattern);
  }
  EXPECT_EQ(quick, (std::set<std::string>{"POST /api/login", "POST /api/logout", "* /api/me"}));
}

TEST(RouteTable, RefusesAmbiguousEntries) {
  SessionStore s;
  Router r(s);
  auto h = [](const api::Request&) -> api::Result { return api::Reply::empty(200); };
  r.add(Route{"GET", "/a/<id>", h});
  EXPECT_THROW(r.add(Route{"GET", "/a/<id>", h}), std::invalid_argument);
  EXPECT_THROW(r.add(Route{"PUT", "/a/<name>", h}), std::invalid_argument);
  EXPECT_THROW(r.add(Route{"GET", "/b/<id>/c", h}), std::invalid_argument);
  r.add(Route{"PUT", "/a/<id>", h});
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace zyt::core
