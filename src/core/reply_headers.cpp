#include "core/reply_headers.h"

#include <httplib.h>

#include <chrono>

#include "core/keep_alive.h"
#include "platform/text.h"

namespace zyt::core {

std::string dateNow() {
  return text::httpDate(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

void browserGuards(httplib::Response& res, bool noStore) {
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  if (noStore && !res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  if (res.get_header_value("Content-Type").starts_with("text/html")) {
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  }
}

void finishHeaders(httplib::Response& res, bool noStore, const Conn* c, bool closing) {
  res.headers.erase("Keep-Alive");
  res.headers.erase("Connection");
  res.set_header("Date", dateNow());
  browserGuards(res, noStore);
  if (!c) return;
  if (closesAfterReply(*c) || closing) {
    res.set_header("Connection", "close");
  } else if (c->parsed.version == "HTTP/1.0") {
    res.set_header("Connection", "keep-alive");
  }
}

}  // namespace zyt::core
