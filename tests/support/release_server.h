#pragma once
// A release server on 127.0.0.1 over HTTPS, with a CA of its own made by
// openssl; ZYT_UPDATE_CA_FILE and ZYT_UPDATE_MANIFEST_URL point at it for the
// object's lifetime.
#include <memory>
#include <string>

namespace zyt::test {

class ReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // a redirect when set
  };

  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string url(const std::string& path) const;
  void serve(const std::string& path, Answer a);
  void remove(const std::string& path);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zyt::test
