#pragma once
// The HTTP server under the route table: one task per connection, a 5-second
// limit on reading each request's header (a slow body is not limited), SO_REUSEADDR
// without SO_REUSEPORT so a second instance on the same address fails to listen,
// and a handler fault that ends only its own connection. Bodies are framed
// strictly (no length means no body) and capped before they are read; the
// connections served at once are capped, and idle keep-alive ones are closed.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/error.h"

namespace zyt::core {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

inline constexpr size_t kDefaultBodyLimit = size_t{16} << 20;

struct HttpServerOptions {
  // From a connection's accept, or from the first byte of a later request,
  // until the blank line that ends the header; past it the connection is
  // dropped without a reply.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
  // The largest body a request may carry, asked with the parsed request line
  // and headers before any body byte is read, and only for requests that
  // declare a body. Larger: 413 and the connection closed. Empty: every
  // request gets kDefaultBodyLimit.
  std::function<size_t(const httplib::Request&)> bodyLimit;
  // Connections served at once; one more is answered 503 and closed. The
  // descriptor limit less room for files and children caps it as well.
  size_t maxConnections = 4096;
  // A keep-alive connection that waits this long for its next request is
  // closed without a reply.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(2);
};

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
  void serveConnection(int fd);
  void serveRequest(const httplib::Request& req, httplib::Response& res);
  void callHandler(const httplib::Request& req, httplib::Response& res);

  Handler handler_;
  Options options_;
  int port_ = 0;
  size_t connectionCap_ = 0;
  std::mutex connMu_;
  std::condition_variable connCv_;
  std::set<int> conns_;
  int listenFd_ = -1;
  bool serving_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace zyt::core
