#pragma once
// The route table: exact routes, and prefix routes (ending in "/") that serve
// every path below them; the longest prefix wins. Unclean paths and a prefix
// route asked for without its final slash are redirected (301); anything else
// answers the plain-text 404.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/http_server.h"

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

class Router {
 public:
  void add(std::string pattern, Handler handler);
  void serve(const httplib::Request& req, httplib::Response& res) const;
  size_t size() const { return exact_.size() + prefixes_.size(); }

 private:
  const Handler* match(const std::string& path) const;

  std::unordered_map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;  // longest first
};

void replyNotFound(httplib::Response& res);
void replyRedirect(const httplib::Request& req, httplib::Response& res, const std::string& url,
                   int code);

}  // namespace zyt::core
