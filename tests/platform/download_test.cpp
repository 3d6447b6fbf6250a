#include "platform/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

// What /gz sends, compressed: about 100 KB of text.
std::string gzBody() {
  std::string s(100000, 'a');
  s.append("end");
  return s;
}

std::string gzipped(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A small server on loopback in the test's namespace: redirect chains,
// redirects to other schemes, a gzip reply, a large body and stalls.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
        return;
      }
      res.status = 302;
      res.set_header("Location", "/r/" + std::to_string(left - 1));
    });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "file:///etc/passwd");
    });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/list.txt");
    });
    server_.Get("/gz", [this](const httplib::Request& req, httplib::Response& res) {
      acceptEncoding_ = req.get_header_value("Accept-Encoding");
      userAgent_ = req.get_header_value("User-Agent");
      custom_ = req.get_header_value("X-Feed");
      res.set_header("Content-Encoding", "gzip");
      res.set_header("X-Served", "yes");
      res.set_content(gzipped(gzBody()), "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2000, 'b'), "text/plain");
    });
    server_.Get("/teapot", [this](const httplib::Request& req, httplib::Response& res) {
      userAgent_ = req.get_header_value("User-Agent");
      res.status = 418;
      res.set_content("short and stout", "text/plain");
    });
    server_.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      stall();
      res.set_content("late", "text/plain");
    });
    server_.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write("first part", 10);
                                           return true;
                                         }
                                         stall();
                                         sink.done();
                                         return true;
                                       });
    });
    // Asked as a proxy: the request names the whole URL.
    server_.Get("http://feeds.example/list", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("via proxy", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(test::waitUntil([&] { return server_.is_running(); }));
  }
  void TearDown() override {
    stop_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Up to a minute, cut short when the test ends.
  void stall() {
    for (int i = 0; i < 1200 && !stop_; ++i) std::this_thread::sleep_for(50ms);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string acceptEncoding_, userAgent_, custom_;
};

TEST_F(DownloadTest, RedirectsAndSchemes) {
  const struct {
    std::string url;
    std::string error;  // "" for success
    std::string finalPath;
  } cases[] = {
      {url("/r/9"), "", "/r/0"},
      {url("/r/10"), "Get \"" + url("/r/0") + "\": stopped after 10 redirects", ""},
      {url("/to-file"), R"(Get "file:///etc/passwd": unsupported protocol scheme "file")", ""},
      {url("/to-ftp"), R"(Get "ftp://127.0.0.1/list.txt": unsupported protocol scheme "ftp")", ""},
      {"ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")", ""},
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")", ""},
      {"127.0.0.1/x", R"(Get "127.0.0.1/x": unsupported protocol scheme "")", ""},
      {"http://127.0.0.1:1/", R"(Get "http://127.0.0.1:1/": dial tcp 127.0.0.1:1: connect: )"
                              "connection refused", ""},
  };
  for (const auto& c : cases) {
    DownloadResult r;
    r.body = "stale";
    const Error err = download(DownloadRequest{.url = c.url}, r);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.url << ": " << err.message();
      EXPECT_EQ(r.status, 200) << c.url;
      EXPECT_EQ(r.body, "arrived") << c.url;
      EXPECT_EQ(r.finalUrl, url(c.finalPath)) << c.url;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.url;
      EXPECT_EQ(r.body, "") << c.url;
      EXPECT_EQ(r.status, 0) << c.url;
    }
  }
}

TEST_F(DownloadTest, GzipIsOfferedAndDecodedAndHeadersGoBothWays) {
  DownloadResult r;
  ASSERT_FALSE(download(DownloadRequest{.url = url("/gz"), .headers = {{"X-Feed", "abuse.list"}}},
                        r));
  EXPECT_EQ(acceptEncoding_, "gzip");  // gzip alone, nothing else offered
  EXPECT_EQ(userAgent_, "Go-http-client/1.1");
  EXPECT_EQ(custom_, "abuse.list");
  EXPECT_EQ(r.body, gzBody());
  bool served = false;
  for (const auto& [k, v] : r.headers) {
    EXPECT_NE(k, "Content-Encoding");
    EXPECT_NE(k, "Content-Length");
    served = served || (k == "X-Served" && v == "yes");
  }
  EXPECT_TRUE(served);

  // A status that is not 2xx is the caller's to judge.
  ASSERT_FALSE(download(DownloadRequest{.url = url("/teapot"), .userAgent = "zyt-test"}, r));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "short and stout");
  EXPECT_EQ(userAgent_, "zyt-test");
}

TEST_F(DownloadTest, TheLimitCountsDecodedBytesAndKeepsNothingPartial) {
  DownloadResult r;
  ASSERT_FALSE(download(DownloadRequest{.url = url("/big"), .maxBytes = 2000}, r));
  EXPECT_EQ(r.body.size(), 2000u);
  EXPECT_EQ(download(DownloadRequest{.url = url("/big"), .maxBytes = 1999}, r).message(),
            "Get \"" + url("/big") + "\": response body exceeds 1999 bytes");
  EXPECT_EQ(r.body, "");
  // The compressed reply is small; what it decodes to is not.
  EXPECT_EQ(download(DownloadRequest{.url = url("/gz"), .maxBytes = 50000}, r).message(),
            "Get \"" + url("/gz") + "\": response body exceeds 50000 bytes");
}

// A body sent to a descriptor lands there decoded and is never kept; the
// limit counts what was written, and a failed write is the error.
TEST_F(DownloadTest, ABodyCanGoToADescriptor) {
  test::TempRoot root;
  const std::string path = root.path("/body");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  DownloadResult r;
  ASSERT_FALSE(download(DownloadRequest{.url = url("/gz"), .bodyFd = fd}, r));
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.bodyBytes, gzBody().size());
  EXPECT_EQ(root.read("/body"), gzBody());

  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ASSERT_FALSE(download(
      DownloadRequest{.url = url("/gz"), .maxBytes = 4096, .cutAtLimit = true, .bodyFd = fd}, r));
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.bodyBytes, 4096u);
  EXPECT_EQ(root.read("/body"), gzBody().substr(0, 4096));
  ::close(fd);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(download(DownloadRequest{.url = url("/big"), .bodyFd = full}, r).message(),
            "Get \"" + url("/big") + "\": write body: no space left on device");
  ::close(full);
}

TEST_F(DownloadTest, TheDeadlineBoundsTheWholeExchange) {
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/stall-headers", "Get \"" + url("/stall-headers") +
                             "\": context deadline exceeded (Client.Timeout exceeded while "
                             "awaiting headers)"},
      {"/stall-body",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const auto& c : cases) {
    DownloadResult r;
    const auto start = std::chrono::steady_clock::now();
    const Error err = download(DownloadRequest{.url = url(c.path), .deadline = 500ms}, r);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.message(), c.error) << c.path;
    EXPECT_GE(took, 450ms) << c.path;
    EXPECT_LT(took, 20s) << c.path;  // well before the stall would end
    EXPECT_EQ(r.body, "") << c.path;
  }
}

TEST_F(DownloadTest, ProxiesComeFromTheEnvironmentButNeverForLoopback) {
  const auto saved = test::getEnv("HTTP_PROXY");
  test::setEnv("HTTP_PROXY", url(""));
  DownloadResult r;
  const Error viaProxy = download(DownloadRequest{.url = "http://feeds.example/list"}, r);
  EXPECT_FALSE(viaProxy) << viaProxy.message();
  EXPECT_EQ(r.body, "via proxy");
  test::setEnv("HTTP_PROXY", "http://127.0.0.1:1");  // nothing listens there
  const Error direct = download(DownloadRequest{.url = url("/teapot")}, r);
  EXPECT_FALSE(direct) << direct.message();
  EXPECT_EQ(r.status, 418);
  test::setEnv("HTTP_PROXY", saved);
}

TEST(DownloadTls, AnUntrustedCertificateIsRefused) {
  const std::string dir = test::makeTempDir("zyt-tls");
  RunOptions gen;
  gen.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1",
              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  gen.combinedOutput = true;
  gen.timeout = 30s;
  const RunResult made = runProcess(gen);
  ASSERT_FALSE(made.error) << made.out;
  httplib::SSLServer server((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  ASSERT_TRUE(test::waitUntil([&] { return server.is_running(); }));
  DownloadResult r;
  const std::string u = "https://127.0.0.1:" + std::to_string(port) + "/";
  const Error err = download(DownloadRequest{.url = u, .deadline = 5s}, r);
  server.stop();
  t.join();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(err.message().starts_with("Get \"" + u + "\": tls: failed to verify certificate: "))
      << err.message();
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace zyt
