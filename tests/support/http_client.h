#pragma once
// Requests to a loopback server through the HTTP library's client, compiled
// once here so that the tests which only send requests do not each compile
// it. Each request opens a connection of its own.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyt::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::string body;
  HttpHeaders headers;
  // The first value of the header `name` (in any case), or "".
  std::string header(std::string_view name) const;
};

// One part of a multipart/form-data upload.
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;
  std::string contentType;
};

class HttpClient {
 public:
  HttpClient(const std::string& host, int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void setReadTimeout(std::chrono::milliseconds wait);

  // Empty when no reply came (refused, reset, timed out).
  std::optional<HttpReply> get(const std::string& path, const HttpHeaders& headers = {});
  std::optional<HttpReply> del(const std::string& path, const HttpHeaders& headers = {});
  std::optional<HttpReply> post(const std::string& path, const HttpHeaders& headers,
                                const std::string& body, const std::string& contentType);
  std::optional<HttpReply> post(const std::string& path, const std::string& body,
                                const std::string& contentType) {
    return post(path, {}, body, contentType);
  }
  std::optional<HttpReply> put(const std::string& path, const HttpHeaders& headers,
                               const std::string& body, const std::string& contentType);
  std::optional<HttpReply> upload(const std::string& path, const HttpHeaders& headers,
                                  const std::vector<FormPart>& parts);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zyt::test
