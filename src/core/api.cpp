#include "core/api.h"

#include <cctype>

namespace zyt::api {

namespace {

// Header names compare as the server's header table compares them.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<const Request> Request::detached() const {
  struct Owned {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Request> request;
  };
  auto owned = std::make_shared<Owned>();
  owned->method = http_.method;
  owned->target = http_.target;
  owned->body = http_.body;
  owned->headers.reserve(http_.headers.size());
  for (const auto& [k, v] : http_.headers) owned->headers.emplace_back(k, v);
  RequestView view{owned->method, owned->target, owned->body, {}, http_.clientAddress,
                   http_.limitedAddress};
  view.headers.reserve(owned->headers.size());
  for (const auto& [k, v] : owned->headers) view.headers.emplace_back(k, v);
  owned->request.emplace(std::move(view), path_, params_, session_, sessions_);
  return std::shared_ptr<const Request>(owned, &*owned->request);
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : http_.headers) {
    if (sameName(k, name)) return std::string(v.substr(0, v.find('\0')));
  }
  return {};
}

std::vector<std::string> Request::cookies(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : http_.headers) {
    if (!sameName(k, "Cookie")) continue;
    core::forEachCookieValue(v, name, [&](std::string_view value) {
      values.emplace_back(value);
      return true;
    });
  }
  return values;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : http_.headers) {
    if (!sameName(k, "Cookie")) continue;
    if (auto value = core::cookieValue(v, name)) return value;
  }
  return std::nullopt;
}

}  // namespace zyt::api
