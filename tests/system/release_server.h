#pragma once
// A release server on 127.0.0.1 over HTTPS, with a CA of its own made by
// openssl; ZYT_UPDATE_CA_FILE and ZYT_UPDATE_MANIFEST_URL point at it for the
// object's lifetime.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/temp_root.h"

namespace zyt::test {

class ReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // a redirect when set
  };

  ReleaseServer() : dir_(makeTempDir("zyt-release-ca")) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.pem", "-days", "2", "-subj",
         "/CN=zyt test release CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", dir_ + "/key.pem", "-out", dir_ + "/srv.csr", "-subj", "/CN=127.0.0.1"});
    writeExt();
    run({"openssl", "x509", "-req", "-in", dir_ + "/srv.csr", "-CA", dir_ + "/ca.pem", "-CAkey",
         dir_ + "/ca.key", "-CAcreateserial", "-out", dir_ + "/cert.pem", "-days", "2", "-extfile",
         dir_ + "/ext.cnf"});
    server_ = std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(),
                                                   (dir_ + "/key.pem").c_str());
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 400 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    savedCA_ = getEnv("ZYT_UPDATE_CA_FILE");
    savedURL_ = getEnv("ZYT_UPDATE_MANIFEST_URL");
    setEnv("ZYT_UPDATE_CA_FILE", dir_ + "/ca.pem");
    setEnv("ZYT_UPDATE_MANIFEST_URL", url("/manifest.json"));
  }
  ~ReleaseServer() {
    server_->stop();
    thread_.join();
    setEnv("ZYT_UPDATE_CA_FILE", savedCA_);
    setEnv("ZYT_UPDATE_MANIFEST_URL", savedURL_);
    std::filesystem::remove_all(dir_);
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  void serve(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    answers_.erase(path);
  }

 private:
  void run(std::vector<std::string> argv) {
    RunOptions o;
    o.argv = std::move(argv);
    o.combinedOutput = true;
    const RunResult r = runProcess(o);
    ASSERT_FALSE(r.error) << r.out;
  }
  void writeExt() {
    FILE* f = std::fopen((dir_ + "/ext.cnf").c_str(), "w");
    std::fputs("subjectAltName=IP:127.0.0.1\n", f);
    std::fclose(f);
  }

  std::string dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::optional<std::string> savedCA_, savedURL_;
};

}  // namespace zyt::test
