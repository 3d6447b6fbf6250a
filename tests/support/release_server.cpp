#include "support/release_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_root.h"
#include "support/traffic.h"
#include "support/wait.h"

namespace zyt::test {

namespace {

void run(std::vector<std::string> argv) {
  const RunResult r = runTool(std::move(argv));
  ASSERT_FALSE(r.error) << describe(r);
}

}  // namespace

struct ReleaseServer::State {
  std::string dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::optional<std::string> savedCA, savedURL;
};

ReleaseServer::ReleaseServer() : s_(std::make_unique<State>()) {
  State* s = s_.get();
  const std::string& dir = s->dir = makeTempDir("zyt-release-ca");
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
       "/CN=zyt test release CA"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", dir + "/key.pem", "-out", dir + "/srv.csr", "-subj", "/CN=127.0.0.1"});
  EXPECT_FALSE(writeFile(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n", 0644));
  run({"openssl", "x509", "-req", "-in", dir + "/srv.csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/cert.pem", "-days", "2", "-extfile",
       dir + "/ext.cnf"});
  s->server = std::make_unique<httplib::SSLServer>((dir + "/cert.pem").c_str(),
                                                   (dir + "/key.pem").c_str());
  s->server->Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s->mu);
    const auto it = s->answers.find(req.path);
    if (it == s->answers.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    if (!it->second.location.empty()) res.set_header("Location", it->second.location);
    res.set_content(it->second.body, "application/octet-stream");
  });
  s->port = s->server->bind_to_any_port("127.0.0.1");
  s->thread = std::thread([s] { s->server->listen_after_bind(); });
  (void)waitUntil([&] { return s->server->is_running(); });
  s->savedCA = getEnv("ZYT_UPDATE_CA_FILE");
  s->savedURL = getEnv("ZYT_UPDATE_MANIFEST_URL");
  setEnv("ZYT_UPDATE_CA_FILE", dir + "/ca.pem");
  setEnv("ZYT_UPDATE_MANIFEST_URL", url("/manifest.json"));
}

ReleaseServer::~ReleaseServer() {
  s_->server->stop();
  s_->thread.join();
  setEnv("ZYT_UPDATE_CA_FILE", s_->savedCA);
  setEnv("ZYT_UPDATE_MANIFEST_URL", s_->savedURL);
  std::filesystem::remove_all(s_->dir);
}

std::string ReleaseServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(s_->port) + path;
}

void ReleaseServer::serve(const std::string& path, Answer a) {
  std::lock_guard lock(s_->mu);
  s_->answers[path] = std::move(a);
}

void ReleaseServer::remove(const std::string& path) {
  std::lock_guard lock(s_->mu);
  s_->answers.erase(path);
}

}  // namespace zyt::test
