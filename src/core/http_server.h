#pragma once
// The HTTP server under the route table: one task per connection, a 5-second
// limit on reading each request's header (a slow body is not limited), keep-
// alive without an idle limit, SO_REUSEADDR without SO_REUSEPORT so a second
// instance on the same address fails to listen, and a handler fault that ends
// only its own connection.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/error.h"

namespace zyt::core {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class HttpServer : private httplib::Server {
 public:
  explicit HttpServer(Handler handler,
                      std::chrono::milliseconds headerTimeout = std::chrono::seconds(5));
  ~HttpServer() override;

  // Binds and listens on "host:port"; the error reads like
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  Error bind(const std::string& address);
  int boundPort() const { return port_; }
  // Serves until stop(); returns when the listener is closed.
  Error serve();
  void stop();

  // Called from a handler that failed unexpectedly: the reply is abandoned and
  // the connection closed once the handler returns.
  static void abortCurrentConnection();

 private:
  bool process_and_close_socket(socket_t sock) override;

  Handler handler_;
  std::chrono::milliseconds headerTimeout_;
  int port_ = 0;
  std::mutex connMu_;
  std::condition_variable connCv_;
  std::set<int> conns_;
  std::atomic<bool> stopping_{false};
};

}  // namespace zyt::core
