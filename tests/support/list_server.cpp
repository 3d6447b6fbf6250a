#include "support/list_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::test {

namespace {

std::string gzipText(const std::string& text) {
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

}  // namespace

struct ListServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::string scheme;
  std::string dir;
  int port = 0;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, ListPage> pages;

  void answer(const std::string& path, httplib::Response& res) {
    ListPage p;
    {
      std::lock_guard lk(mu);
      const auto it = pages.find(path);
      if (it == pages.end()) {
        res.status = 404;
        return;
      }
      p = it->second;
    }
    if (p.onServe) p.onServe();
    res.status = p.status;
    res.set_content(p.body, "text/plain");
  }
};

ListServer::ListServer(bool tls) : s_(std::make_unique<State>()) {
  using namespace std::chrono_literals;
  State* s = s_.get();
  if (tls) {
    s->dir = makeTempDir("zyt-url-table-tls");
    const RunResult made = runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                    s->dir + "/key.pem", "-out", caFile(), "-days", "1", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    EXPECT_FALSE(made.error) << describe(made);
    s->server = std::make_unique<httplib::SSLServer>(caFile().c_str(),
                                                     (s->dir + "/key.pem").c_str());
  } else {
    s->server = std::make_unique<httplib::Server>();
  }
  s->scheme = tls ? "https" : "http";
  s->server->Get(R"(/r/(\d+))", [s](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) return s->answer("/list", res);
    res.status = 302;
    res.set_header("Location", "/r/" + std::to_string(left - 1));
  });
  s->server->Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "ftp://127.0.0.1/list.txt");
  });
  s->server->Get(R"(/gz(/.*))", [s](const httplib::Request& req, httplib::Response& res) {
    s->answer(req.matches[1], res);
    res.set_header("Content-Encoding", "gzip");
    // A type the server would not compress again.
    res.set_content(gzipText(res.body), "application/octet-stream");
  });
  s->server->Get("/stall", [s](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 2400 && !s->stop; ++i) std::this_thread::sleep_for(25ms);
    res.set_content("203.0.113.9\n", "text/plain");
  });
  s->server->Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    s->answer(req.path, res);
  });
  s->port = s->server->bind_to_any_port("127.0.0.1");
  EXPECT_GT(s->port, 0);
  s->thread = std::thread([s] { s->server->listen_after_bind(); });
  EXPECT_TRUE(waitUntil([&] { return s->server->is_running(); }));
}

ListServer::~ListServer() {
  s_->stop = true;
  s_->server->stop();
  if (s_->thread.joinable()) s_->thread.join();
  if (!s_->dir.empty()) std::filesystem::remove_all(s_->dir);
}

void ListServer::page(const std::string& path, ListPage p) {
  std::lock_guard lk(s_->mu);
  s_->pages[path] = std::move(p);
}

void ListServer::page(const std::string& path, std::string body, int status) {
  page(path, ListPage{status, std::move(body)});
}

std::string ListServer::url(const std::string& path) const {
  return s_->scheme + "://127.0.0.1:" + std::to_string(s_->port) + path;
}

std::string ListServer::caFile() const { return s_->dir + "/cert.pem"; }

}  // namespace zyt::test
