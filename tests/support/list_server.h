#pragma once
// A list server on loopback for the URL-table tests: plain HTTP, or HTTPS
// with a certificate made by `openssl req -x509` whose file serves as the
// test's CA bundle. Pages are set per path while it runs; fixed paths give
// redirect chains ("/r/N" redirects N times to "/r/0", which serves the page
// "/list"), a redirect to ftp ("/to-ftp") and a gzip-encoded copy of any page
// ("/gz/PATH").
#include <functional>
#include <memory>
#include <string>

namespace zyt::test {

struct ListPage {
  int status = 200;
  std::string body;
  std::function<void()> onServe{};  // runs before the reply is sent
};

class ListServer {
 public:
  explicit ListServer(bool tls = false);
  ~ListServer();
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;

  void page(const std::string& path, ListPage p);
  void page(const std::string& path, std::string body, int status = 200);
  std::string url(const std::string& path) const;
  // The self-signed certificate, trusted as a CA bundle.
  std::string caFile() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zyt::test
