#pragma once
// A list server on loopback for the URL-table tests: plain HTTP, or HTTPS
// with a certificate made by `openssl req -x509` whose file serves as the
// test's CA bundle. Pages are set per path while it runs; fixed paths give
// redirect chains ("/r/N" redirects N times to "/r/0", which serves the page
// "/list"), a redirect to ftp ("/to-ftp") and a gzip-encoded copy of any page
// ("/gz/PATH").
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/temp_root.h"

namespace zyt::test {

struct ListPage {
  int status = 200;
  std::string body;
  std::function<void()> onServe{};  // runs before the reply is sent
};

inline std::string gzipText(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ListServer {
 public:
  explicit ListServer(bool tls = false) {
    using namespace std::chrono_literals;
    if (tls) {
      dir_ = makeTempDir("zyt-url-table-tls");
      RunOptions gen;
      gen.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir_ + "/key.pem", "-out",
                  caFile(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1"};
      gen.combinedOutput = true;
      gen.timeout = 30s;
      const RunResult made = runProcess(gen);
      EXPECT_FALSE(made.error) << made.out;
      server_ = std::make_unique<httplib::SSLServer>(caFile().c_str(),
                                                     (dir_ + "/key.pem").c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    scheme_ = tls ? "https" : "http";
    server_->Get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) return answer("/list", res);
      res.status = 302;
      res.set_header("Location", "/r/" + std::to_string(left - 1));
    });
    server_->Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/list.txt");
    });
    server_->Get(R"(/gz(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req.matches[1], res);
      res.set_header("Content-Encoding", "gzip");
      // A type the server would not compress again.
      res.set_content(gzipText(res.body), "application/octet-stream");
    });
    server_->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 200 && !stop_; ++i) std::this_thread::sleep_for(25ms);
      res.set_content("203.0.113.9\n", "text/plain");
    });
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req.path, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 400 && !server_->is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~ListServer() {
    stop_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;

  void page(const std::string& path, ListPage p) {
    std::lock_guard lk(mu_);
    pages_[path] = std::move(p);
  }
  void page(const std::string& path, std::string body, int status = 200) {
    page(path, ListPage{status, std::move(body)});
  }
  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The self-signed certificate, trusted as a CA bundle.
  std::string caFile() const { return dir_ + "/cert.pem"; }

 private:
  void answer(const std::string& path, httplib::Response& res) {
    ListPage p;
    {
      std::lock_guard lk(mu_);
      const auto it = pages_.find(path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      p = it->second;
    }
    if (p.onServe) p.onServe();
    res.status = p.status;
    res.set_content(p.body, "text/plain");
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string scheme_;
  std::string dir_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, ListPage> pages_;
};

}  // namespace zyt::test
