#pragma once
// The HTTP server of both programs. One loop accepts connections and moves
// their bytes without ever blocking; a fixed pool of workers runs the handler
// of each request once it has arrived whole, so a connection costs no thread.
// Every state of a connection has a deadline: 5 seconds for a request's
// header, a longer one for the whole request, one for writing the whole
// reply, and the idle limit between requests. SO_REUSEADDR without
// SO_REUSEPORT makes a second instance on the same address fail to listen, and
// a handler fault ends only its own connection. Every head is judged by
// core/request_parser before anything else reads it, a refused one answered
// and closed on the loop; bodies are framed strictly (no length means no
// body) and capped before they are read. At the connection
// cap, or at a client address's own limit, a newcomer closes the connection
// that has made the least progress, so no client that stalls can keep others
// out. Beside the loop, each in a file of its own: the connections, the head's
// parser, the workers' pool, the workers' side of serving (serve_request),
// the request as the library reads it (request_stream), the lanes and the
// memory budget, parking, the linger after a refusal, keep-alive, the
// headers of every reply, the refusal replies and the counts.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/body_limit.h"
#include "core/budgets.h"
#include "core/connections.h"
#include "core/linger.h"
#include "core/parking.h"
#include "core/server_counts.h"
#include "core/worker_pool.h"
#include "platform/error.h"

namespace zyt::core {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct HttpServerOptions {
  // From a connection's accept, or from the first byte of a later request,
  // until the blank line that ends the header; past it the connection is
  // dropped without a reply.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
  // From the same start until the body has arrived whole; past it the request
  // is answered 408 and the connection closed. A route whose body limit is n
  // times kDefaultBodyLimit gets n times this, so only the routes that take
  // bigger uploads wait longer for them.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  // The largest body a request may carry, asked with the parsed request line
  // and headers before any body byte is read, and only for requests that
  // declare a body. Larger: 413 and the connection closed. Empty: every
  // request gets kDefaultBodyLimit.
  std::function<size_t(const httplib::Request&)> bodyLimit;
  // Connections served at once. One more closes the connection that has
  // waited longest for a request, else the one inside a request that has gone
  // longest without moving a byte, one only just accepted (and so about to
  // be served) last of all; only when every connection is being
  // answered or is kept (`privileged`) is it answered 503 and closed. The
  // descriptor limit less room for files and children caps it as well.
  size_t maxConnections = 4096;
  // Connections from one client address at once (an IPv6 client counted by
  // its /64); one more closes that address's own connection chosen as above.
  // 0: no limit.
  size_t maxPerAddress = 0;
  // Loopback peers are not limited per address: behind a local reverse proxy
  // every client is one.
  bool loopbackUnlimited = false;
  // Asked once each request's header is in, with a request that holds only
  // its method, target, path and Cookie headers as sent: whether it carries
  // credentials. Such a request is served ahead of others, and its
  // connection is not closed to make room.
  std::function<bool(const httplib::Request&)> privileged;
  // Asked with the same request: whether its handler answers at once,
  // waiting on no lock held for long, no process and no network. One worker
  // is kept for such requests, so that the others can never hold them all.
  std::function<bool(const httplib::Request&)> quick;
  // What a request that is not quick may hold while its handler runs, asked
  // with the same request as `quick`. Those with a cost run while their costs
  // together fit in `memoryBudget` (one always runs), the others waiting off
  // the workers until one ends. Empty: no bound.
  std::function<size_t(const httplib::Request&)> slowCost;
  size_t memoryBudget = size_t{512} << 20;
  // A keep-alive connection that waits this long for its next request is
  // closed without a reply.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(2);
  // The whole reply must be written within this, and a second more for every
  // `replyRate` bytes of it; past it the connection is closed.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(5);
  size_t replyRate = 256 * 1024;
  // A body too large is answered {"error": "request body too large"} as JSON
  // in place of the plain status line.
  bool jsonTooLarge = false;
  // Whether the reply to a request, when it sets no Cache-Control of its
  // own, carries "no-store"; empty: none does. Whatever this says, every
  // reply carries "X-Content-Type-Options: nosniff", and every HTML page
  // forbids framing.
  std::function<bool(const httplib::Request&)> noStore;
};


// The per-address limit both programs serve with: a browser opens a handful.
inline constexpr size_t kConnectionsPerAddress = 64;

// The whole-request limit of a request whose body may be `bodyLimit` bytes.
std::chrono::milliseconds requestTimeoutFor(const HttpServerOptions& options, size_t bodyLimit);

// ZYT_REQUEST_TIMEOUT_MS, for tests only: a shorter whole-request limit, and
// a header limit no longer than it.
void applyRequestTimeoutSetting(HttpServerOptions& options);

// Raises the soft limit on open descriptors to the hard limit and returns the
// soft limit in force afterwards. bind() calls it once per process.
size_t raiseOpenFileLimit();

class HttpServer : private httplib::Server {
 public:
  using Options = HttpServerOptions;

  explicit HttpServer(Handler handler,
                      std::chrono::milliseconds headerTimeout = std::chrono::seconds(5));
  HttpServer(Handler handler, Options options);
  ~HttpServer() override;

  // Binds and listens on "host:port"; the error reads like
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  Error bind(const std::string& address);
  int boundPort() const { return port_; }
  // Serves until stop(); returns when the listener is closed and every
  // connection has ended.
  Error serve();
  void stop();
  // Asks the loop and waits for its answer, given between two rounds of
  // events; all zero while it does not serve.
  HttpServerCounts counts();

 private:
  // The loop's side: everything a connection does without a handler.
  void acceptReady(int lfd);
  bool admit(Conn& c);
  Conn* victim(const std::vector<Conn*>& among, const std::string* key);
  void pump(Conn& c);
  bool readMore(Conn& c);
  void startRequest(Conn& c);
  void dispatch(Conn& c);
  void closeConn(Conn& c);
  void sweep();
  void takeReturned();
  void takeWoken();
  void drainSlices();
  void resume(Conn& c);
  // A worker takes a connection from the pool and hands it back.
  void workerLoop(bool extra);
  void release(Conn& c);
  void handBack(Conn& c, bool closeIt = false);
  // The workers' side (core/serve_request.cpp).
  void routeThroughLibrary();
  void work(Conn& c);
  void refuseParking(Conn& c);
  void judge(Conn& c);
  void answer(Conn& c);
  void serveRequest(const httplib::Request& req, httplib::Response& res);
  void callHandler(const httplib::Request& req, httplib::Response& res);

  Handler handler_;
  Options options_;
  int port_ = 0;
  size_t connectionCap_ = 0;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  bool serving_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // listenFd_, serving_

  // Owned by the loop.
  Connections conns_;
  Parking parking_;
  bool acceptPaused_ = false;
  Lingering lingering_;
  uint64_t bytesRead_ = 0;

  CountsDesk counts_;
  MemoryBudget budget_;
  WorkerPool pool_;
};

}  // namespace zyt::core
