#include "support/api_call.h"

#include <gtest/gtest.h>

#include "core/http_helpers.h"
#include "core/router.h"
#include "main/routes.h"
#include "platform/json_value.h"
#include "platform/text.h"

namespace zyt::test {

core::SessionStore& apiSessions() {
  static core::SessionStore store;
  return store;
}

std::string sessionCookie(const std::string& username) {
  return std::string(core::kSessionCookie) + "=" + apiSessions().create(username, "superadmin");
}

namespace {

const core::Router& apiRouter() {
  static const core::Router& router = *[] {
    auto* r = new core::Router(apiSessions());
    r->add(apiRoutes());
    return r;
  }();
  return router;
}

const std::pair<std::string, std::string>* findHeader(const Headers& headers,
                                                      std::string_view name) {
  for (const auto& h : headers) {
    if (text::equalFold(h.first, name)) return &h;
  }
  return nullptr;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  const auto* h = findHeader(headers, name);
  return h ? h->second : std::string();
}

bool Response::hasHeader(std::string_view name) const { return findHeader(headers, name); }

Response callApi(const std::string& method, const std::string& target, const std::string& body,
                 const Headers& headers) {
  httplib::Response res;
  apiRouter().serve(makeRequest(method, target, body, headers), res);
  // A body of fixed length given by its provider, as the server would send it.
  if (res.content_provider_ && !res.is_chunked_content_provider_) {
    httplib::DataSink sink;
    sink.write = [&res](const char* d, size_t n) {
      res.body.append(d, n);
      return true;
    };
    while (res.body.size() < res.content_length_ &&
           res.content_provider_(res.body.size(), res.content_length_ - res.body.size(), sink)) {
    }
  }
  Response out{res.status, std::move(res.body), {}};
  for (auto& [name, value] : res.headers) out.headers.emplace_back(name, value);
  return out;
}

Response SignedInCaller::call(const std::string& method, const std::string& target,
                                       const std::string& body, bool signedIn) const {
  Headers headers;
  if (signedIn) headers.emplace_back("Cookie", cookie_);
  return callApi(method, target, body, headers);
}

std::string errorReply(const std::string& message) {
  return json::marshal(json::Value{{"error", message}}) + "\n";
}

void expectRefusals(const SignedInCaller& api, const std::vector<RefusalCase>& cases,
                    const std::function<void()>& afterEach) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = api.call(c.method, c.target, c.body, c.signedIn);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, errorReply(c.message));
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    afterEach();
  }
}

size_t apiBodyLimit(const std::string& method, const std::string& target,
                    const Headers& headers) {
  return apiRouter().bodyLimitFor(makeRequest(method, target, "", headers));
}

}  // namespace zyt::test
