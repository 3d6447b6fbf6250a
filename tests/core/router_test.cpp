#include "core/router.h"

#include <gtest/gtest.h>

#include "http_helpers.h"

namespace zyt::core {
namespace {

Router testRouter(std::string& hit) {
  Router r;
  for (const char* p : {"/api/me", "/api/services", "/api/services/", "/api/firewall/aliases/",
                        "/api/firewall/rules/copy/", "/api/firewall/rules"}) {
    r.add(p, [&hit, p](const httplib::Request&, httplib::Response& res) {
      hit = p;
      res.status = 200;
    });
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
      {"GET", "/api/firewall/rules/copy/r1", 200, "/api/firewall/rules/copy/", ""},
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

}  // namespace
}  // namespace zyt::core
