#include "core/refusal_replies.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/reply_headers.h"
#include "platform/log.h"

namespace zyt::core {

namespace {

std::string_view statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

constexpr std::string_view kParkedRetry = "Retry-After: 5\r\n";

}  // namespace

void refuse(httplib::Response& res, int status, bool json) {
  res.status = status;
  if (json && status == 413) {
    res.set_content("{\"error\":\"request body too large\"}\n", "application/json");
    return;
  }
  res.set_content(fmt::format("{} {}", status, statusText(status)), "text/plain; charset=utf-8");
}

std::string refusalReply(int status, std::string_view extraHeaders) {
  const std::string text = fmt::format("{} {}", status, statusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: {}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nDate: {}\r\n"
      "X-Content-Type-Options: nosniff\r\n{}\r\n{}",
      text, text.size(), dateNow(), extraHeaders, text);
}

void logRefusal(const Conn& c, int status) {
  std::string_view reason = c.parsed.reason;
  if (c.bodyStatus == 408) {
    reason = "body not complete in time";
  } else if (c.bodyStatus == 413) {
    reason = kTooLarge;
  } else if (c.bodyStatus) {
    reason = "malformed chunked body";
  }
  // A refused request line gives neither word.
  const bool named = !c.parsed.method.empty();
  const std::string_view target = named ? c.parsed.target : "-";
  logf("{} {} refused: {} {}", named ? c.parsed.method : "-", target.substr(0, target.find('?')),
       status, reason);
}

void refuseHead(Conn& c) {
  logRefusal(c, c.parsed.refusal);
  c.out = refusalReply(c.parsed.refusal);
  c.outPos = 0;
  c.closeAfter = c.lingerAfter = true;
  c.state = Conn::Writing;
}

void refuseParked(Conn& c) {
  logf("{} {} refused: 503 too many requests waiting", c.parsed.method,
       c.parsed.target.substr(0, c.parsed.target.find('?')));
  c.kept.reset();
  c.servedAgain = false;
  c.out = refusalReply(503, kParkedRetry);
  c.shared.clear();
  c.closeAfter = true;
  c.lingerAfter = false;
  c.state = Conn::Writing;
  c.outPos = 0;
  if (c.flush() == Conn::Sent::Failed) c.aborted = true;
}

void refuseConnection(int fd) {
  const std::string kReply = refusalReply(503);
  auto drain = [fd] {
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, 0) > 0; ++i) {
    }
  };
  drain();
  [[maybe_unused]] auto n = ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  drain();
  ::close(fd);
}

}  // namespace zyt::core
