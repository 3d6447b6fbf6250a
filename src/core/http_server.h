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
// out. Beside the loop, each in a file of its own: the options and the
// deadlines they give, the connections, the head's parser, the workers' pool,
// the workers' side of serving (serve_request), the request as the library
// reads it (request_stream), the lanes and the memory budget, parking, the
// linger after a refusal, keep-alive, the headers of every reply, the
// refusal replies and the counts.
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

#include "core/budgets.h"
#include "core/connections.h"
#include "core/linger.h"
#include "core/parking.h"
#include "core/server_counts.h"
#include "core/server_options.h"
#include "core/worker_pool.h"
#include "platform/error.h"

namespace zyt::core {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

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
