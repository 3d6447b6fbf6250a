#include "core/lanes.h"

#include <exception>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace zyt::core {

namespace {

// The head as the lane and cost checks see it: its path decoded, its
// cookies as sent.
httplib::Request headRequest(const Conn& c) {
  httplib::Request req;
  req.method = c.parsed.method;
  req.target = c.parsed.target;
  req.path = httplib::detail::decode_url(req.target.substr(0, req.target.find('?')), false);
  c.forEachCookie([&](std::string_view v) { req.headers.emplace("Cookie", std::string(v)); });
  return req;
}

}  // namespace

// Its cookies, as sent, are all that decide whether it carries credentials.
void judgeLane(Conn& c, const HeadCheck& privileged, const HeadCheck& quick) {
  c.privileged = c.quick = false;
  bool cookies = false;
  c.forEachCookie([&](std::string_view) { cookies = true; });
  const bool askPrivileged = privileged && cookies;
  if (!askPrivileged && !quick) return;
  const httplib::Request req = headRequest(c);
  try {
    if (askPrivileged) c.privileged = privileged(req);
    if (quick) c.quick = quick(req);
  } catch (const std::exception& e) {
    logf("http: request lane check failed: {}", e.what());
  }
}

size_t costOf(const Conn& c, const HeadCost& slowCost) {
  if (!slowCost || c.quick || c.parsed.refusal || c.bodyStatus) return 0;
  try {
    return slowCost(headRequest(c));
  } catch (const std::exception& e) {
    logf("http: request cost check failed: {}", e.what());
    return 0;
  }
}

}  // namespace zyt::core
