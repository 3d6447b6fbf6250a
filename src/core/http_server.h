#pragma once
// The HTTP server of both programs: one task per connection, a 5-second limit
// on reading each request's header and a longer one on the whole request,
// SO_REUSEADDR without SO_REUSEPORT so a second instance on the same address
// fails to listen, and a handler fault that ends only its own connection.
// Bodies are framed strictly (no length means no body) and capped before they
// are read. The connections served at once are capped: idle ones make room for
// new ones, so neither idle nor slow clients can keep others out.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/body_limit.h"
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
  // waited longest for a request, or is answered 503 and closed when every
  // connection is inside a request. The descriptor limit less room for files
  // and children caps it as well.
  size_t maxConnections = 4096;
  // A keep-alive connection that waits this long for its next request is
  // closed without a reply.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(2);
  // How long one send of a reply may wait for the peer to take bytes.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(5);
};

// The whole-request limit of a request whose body may be `bodyLimit` bytes.
std::chrono::milliseconds requestTimeoutFor(const HttpServerOptions& options, size_t bodyLimit);

// ZYT_REQUEST_TIMEOUT_MS, for tests only: a shorter whole-request limit, and
// a header limit no longer than it.
void applyRequestTimeoutSetting(HttpServerOptions& options);

// Whether a connection waits for a request, and since when; shared by its
// task and the accept loop, which closes the longest-waiting one at the cap.
struct ConnSlot;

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

  // Called from a handler that failed unexpectedly: the reply is abandoned and
  // the connection closed once the handler returns.
  static void abortCurrentConnection();

 private:
  void serveConnection(int fd, std::shared_ptr<ConnSlot> slot);
  // With the lock held: whether a new connection may be served, closing the
  // longest-idle one when the cap is reached.
  bool admitLocked();
  void serveRequest(const httplib::Request& req, httplib::Response& res);
  void callHandler(const httplib::Request& req, httplib::Response& res);

  Handler handler_;
  Options options_;
  int port_ = 0;
  size_t connectionCap_ = 0;
  std::mutex connMu_;
  std::condition_variable connCv_;
  std::unordered_map<int, std::shared_ptr<ConnSlot>> conns_;
  // Closed to make room, their tasks not yet ended: not counted against the cap.
  size_t evicted_ = 0;
  int listenFd_ = -1;
  bool serving_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace zyt::core
