// The workers' side of the server: a whole request judged, given its room in
// the memory budget, read by the library and answered by the handler, its
// reply left in the connection for the worker to send.
#include "core/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/keep_alive.h"
#include "core/lanes.h"
#include "core/park.h"
#include "core/refusal_replies.h"
#include "core/reply_headers.h"
#include "core/request_stream.h"
#include "platform/heap_release.h"
#include "platform/log.h"

namespace zyt::core {

namespace {

thread_local ReqStream* currentStream = nullptr;

// A fault that escapes a handler ends its connection without a complete reply.
void panicked(const httplib::Request& req, std::string_view what) {
  const bool v6 = req.remote_addr.find(':') != std::string::npos;
  logf("http: panic serving {}{}{}:{}: {}", v6 ? "[" : "", req.remote_addr, v6 ? "]" : "",
       req.remote_port, what);
  if (currentStream) currentStream->abort();
}

}  // namespace

void HttpServer::routeThroughLibrary() {
  // One catch-all route per method; our own router does the matching. The
  // content-reader form keeps the library from reading bodies itself.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    serveRequest(req, res);
  };
  auto withReader = httplib::Server::HandlerWithContentReader(
      [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
        serveRequest(req, res);
      });
  httplib::Server::Get(".*", plain);
  httplib::Server::Options(".*", plain);
  httplib::Server::Post(".*", withReader);
  httplib::Server::Put(".*", withReader);
  httplib::Server::Patch(".*", withReader);
  httplib::Server::Delete(".*", withReader);

  // A body refused on its size is answered before any of it is read.
  const bool json = options_.jsonTooLarge;
  set_pre_routing_handler([json](const httplib::Request&, httplib::Response& res) {
    if (!currentStream || !currentStream->conn().parsed.refusal) return HandlerResponse::Unhandled;
    refuse(res, currentStream->conn().parsed.refusal, json);
    return HandlerResponse::Handled;
  });
  set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    finishHeaders(res, options_.noStore && options_.noStore(req),
                  currentStream ? &currentStream->conn() : nullptr,
                  currentStream && currentStream->closing());
  });
}

void HttpServer::refuseParking(Conn& c) {
  parking_.returnSlot(c);
  refuseParked(c);
}

void HttpServer::work(Conn& c) {
  if (!c.judged && c.parsed.body != RequestHead::Body::None && !c.parsed.refusal &&
      !c.bodyStatus) {
    judge(c);
    if (c.aborted || c.state == Conn::Body) return;
  }
  const size_t cost = costOf(c, options_.slowCost);
  if (cost) {
    const MemoryBudget::Room room = budget_.take(c, cost, options_.memoryBudget, parking_);
    if (room == MemoryBudget::Room::Refused) return refuseParking(c);
    if (room == MemoryBudget::Room::Parked) return;
  }
  answer(c);
  if (cost) budget_.give(cost);
}

// With the header in: the body's limit, asked of the request as its handler
// will see it, and whatever of the body has arrived with the header.
void HttpServer::judge(Conn& c) {
  c.judged = true;
  const httplib::Request req = limitRequest(c);
  size_t limit = kDefaultBodyLimit;
  try {
    if (options_.bodyLimit) limit = options_.bodyLimit(req);
  } catch (const std::exception& e) {
    panicked(req, e.what());
    c.aborted = true;
    return;
  }
  c.limit = limit;
  if (c.parsed.body == RequestHead::Body::Length && c.parsed.length > limit) {
    c.parsed.refusal = 413;
    c.parsed.reason = kTooLarge;
    return;
  }
  if (c.takeBody()) return;
  if (c.parsed.expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    [[maybe_unused]] auto n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  }
  c.state = Conn::Body;
}

void HttpServer::answer(Conn& c) {
  // A large body or reply, or what the handler decoded, goes back at the end.
  heap::ReleaseScope release;
  heap::noteLarge(c.body.size());
  {
    // The library reads a second "?" of the target spelled "%3F"; the
    // handler is handed the target as sent.
    const std::string head = libraryHead(c);
    ReqStream strm(c, head);
    currentStream = &strm;
    const std::function<void(httplib::Request&)> setup = [&c](httplib::Request& req) {
      asSent(c, req);
    };
    std::shared_ptr<ParkTicket> ticket;
    if (!c.servedAgain) c.servedAt = Clock::now();
    park::detail::Scope parking(
        [&]() -> park::Wake {
          ticket = parking_.ticket(c);
          return [t = ticket] { wakeParked(t); };
        },
        std::move(c.kept), c.servedAt);
    // Whether the connection stays is the head's to say (keepAlive), not
    // the library's reading of one Connection line.
    bool libraryClosed = false;
    const bool ok = process_request(strm, false, libraryClosed, setup);
    currentStream = nullptr;
    park::detail::Parked parked = parking.take();
    if (strm.aborted()) {
      c.aborted = true;
      return;
    }
    c.servedAgain = parked.asked;
    if (parked.asked && !parking_.takeSlot(c)) {
      // Past the parked share: its wake-up finds nothing, and it is asked
      // to come back, so that what waits never fills the connection cap.
      if (ticket) ticket->conn = nullptr;
      parked = {};
      refuseParking(c);
      return;
    }
    if (parked.asked) {
      // Its reply is dropped: the request is served again once woken.
      c.out.clear();
      c.shared.clear();
      c.kept = std::move(parked.keep);
      c.ticket = parked.timed ? nullptr : std::move(ticket);
      c.wakeAt = parked.timed ? parked.when : Clock::time_point{};
      c.state = Conn::Parked;
      return;
    }
    parking_.returnSlot(c);
    if (c.parsed.refusal || c.bodyStatus) {
      logRefusal(c, c.parsed.refusal ? c.parsed.refusal : c.bodyStatus);
    }
    c.lingerAfter = lingersAfterReply(c);
    c.closeAfter = !ok || closesAfterReply(c) || strm.closing();
  }
  c.state = Conn::Writing;
  c.outPos = 0;
  heap::noteLarge(c.out.size());
  // Most replies go out whole at once, without the loop.
  if (c.flush() == Conn::Sent::Failed) c.aborted = true;
}

void HttpServer::serveRequest(const httplib::Request& req, httplib::Response& res) {
  ReqStream* strm = currentStream;
  if (!strm || strm->conn().parsed.body == RequestHead::Body::None) return callHandler(req, res);
  Conn& c = strm->conn();
  if (c.bodyStatus || !c.bodyRead) {
    strm->closeAfterReply();
    return refuse(res, c.bodyStatus ? c.bodyStatus : 400, options_.jsonTooLarge);
  }
  httplib::Request withBody = req;
  withBody.body = std::move(c.body);
  callHandler(withBody, res);
  // Read again when it is served again.
  if (park::requested()) c.body = std::move(withBody.body);
}

void HttpServer::callHandler(const httplib::Request& req, httplib::Response& res) {
  try {
    handler_(req, res);
  } catch (const std::exception& e) {
    panicked(req, e.what());
  } catch (...) {
    panicked(req, "unknown failure");
  }
}

}  // namespace zyt::core
