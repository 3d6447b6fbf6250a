// The built zyt-api behind a real nginx, buffered as the appliance's reverse
// proxy is, with room for a restore upload: what the service refuses reaches
// the client as the service's own reply.
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/body_limit.h"
#include "service/service_fixture.h"
#include "support/program_process.h"
#include "support/raw_client.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr uid_t kNobody = 65534;

// nginx as an unprivileged process on a loopback port of the test's own
// namespace, everything it writes under a temporary prefix.
class Nginx {
 public:
  explicit Nginx(int upstream) : prefix_(test::makeTempDir("zyt-nginx")) {
    const std::string conf = fmt::format(R"(pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  client_max_body_size 100m;
  proxy_request_buffering on;
  proxy_buffering on;
  server {{
    listen 127.0.0.1:{1};
    location / {{
      proxy_pass http://127.0.0.1:{2};
      proxy_set_header Host $host;
      proxy_set_header X-Real-IP $remote_addr;
    }}
  }}
}}
)",
                                         prefix_, port_, upstream);
    std::ofstream(prefix_ + "/nginx.conf") << conf;
    ::chmod(prefix_.c_str(), 0755);
    [[maybe_unused]] int r = ::chown(prefix_.c_str(), kNobody, kNobody);
    process_.emplace(test::Program{"/usr/bin/setpriv", nullptr, ""},
                     std::map<std::string, std::string>{}, port_,
                     std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups",
                                              kNginx, "-p", prefix_, "-c", prefix_ + "/nginx.conf",
                                              "-e", prefix_ + "/error.log", "-g", "daemon off;"});
  }
  ~Nginx() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
  bool start() { return process_->start(); }
  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(prefix_ + "/error.log");
    return process_->log() + std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string prefix_;
  int port_ = test::freeLoopbackPort();
  std::optional<test::ProgramProcess> process_;
};

class BehindTheProxy : public test::SystemTest {
 protected:
  BehindTheProxy() : SystemTest("{}", "90", "zyt-proxy") {}
};

// Each too large a body, on every try, gets the service's 413 through the
// proxy: the service reads the refused body away rather than resetting the
// proxy while it still sends.
TEST_F(BehindTheProxy, RefusedBodiesGetTheServicesReply) {
  ASSERT_TRUE(std::filesystem::exists(kNginx)) << "scripts/setup installs nginx-light";
  test::ApiProcess api(env_);
  ASSERT_TRUE(api.start()) << api.log();
  Nginx nginx(api.port());
  ASSERT_TRUE(nginx.start()) << nginx.log();

  const std::string session = signIn(nginx.port());
  ASSERT_FALSE(session.empty());

  constexpr size_t MiB = size_t{1} << 20;
  const struct {
    const char* method;
    const char* path;
    size_t size;
  } cases[] = {
      {"PUT", "/api/firewall/rules", core::kDefaultBodyLimit + 1},
      {"PUT", "/api/firewall/rules", 17 * MiB},
      {"PUT", "/api/firewall/rules", 40 * MiB},
      {"POST", "/api/system/restore", 64 * MiB + 1},
  };
  for (const auto& k : cases) {
    const std::string body(k.size, 'x');
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(fmt::format("{} {} of {} bytes, try {}", k.method, k.path, k.size, attempt));
      const int fd = test::dialLoopback(nginx.port());
      ASSERT_GE(fd, 0);
      test::sendText(fd, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\n"
                                     "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\n\r\n",
                                     k.method, k.path, session, k.size));
      test::sendText(fd, body);
      const test::Received r = test::receive(fd, 20s);
      ::close(fd);
      EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 413 ")) << r.bytes.substr(0, 300);
      EXPECT_TRUE(r.bytes.ends_with("\r\n\r\n{\"error\":\"request body too large\"}\n"))
          << r.bytes.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace zyt
