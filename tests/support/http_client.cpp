#include "support/http_client.h"

#include <httplib.h>

#include "platform/text.h"

namespace zyt::test {

namespace {

httplib::Headers toLibrary(const HttpHeaders& headers) {
  return httplib::Headers(headers.begin(), headers.end());
}

std::optional<HttpReply> fromLibrary(const httplib::Result& r) {
  if (!r) return std::nullopt;
  HttpReply reply;
  reply.status = r->status;
  reply.body = r->body;
  reply.headers.assign(r->headers.begin(), r->headers.end());
  return reply;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalFold(k, name)) return v;
  }
  return "";
}

struct HttpClient::Impl {
  Impl(const std::string& host, int port) : client(host, port) {}
  httplib::Client client;
};

HttpClient::HttpClient(const std::string& host, int port)
    : impl_(std::make_unique<Impl>(host, port)) {}

HttpClient::~HttpClient() = default;

void HttpClient::setReadTimeout(std::chrono::milliseconds wait) {
  impl_->client.set_read_timeout(wait);
}

std::optional<HttpReply> HttpClient::get(const std::string& path, const HttpHeaders& headers) {
  return fromLibrary(impl_->client.Get(path, toLibrary(headers)));
}

std::optional<HttpReply> HttpClient::del(const std::string& path, const HttpHeaders& headers) {
  return fromLibrary(impl_->client.Delete(path, toLibrary(headers)));
}

std::optional<HttpReply> HttpClient::post(const std::string& path, const HttpHeaders& headers,
                                          const std::string& body,
                                          const std::string& contentType) {
  return fromLibrary(impl_->client.Post(path, toLibrary(headers), body, contentType));
}

std::optional<HttpReply> HttpClient::put(const std::string& path, const HttpHeaders& headers,
                                         const std::string& body,
                                         const std::string& contentType) {
  return fromLibrary(impl_->client.Put(path, toLibrary(headers), body, contentType));
}

std::optional<HttpReply> HttpClient::upload(const std::string& path, const HttpHeaders& headers,
                                            const std::vector<FormPart>& parts) {
  httplib::MultipartFormDataItems items;
  for (const FormPart& p : parts) items.push_back({p.name, p.content, p.filename, p.contentType});
  return fromLibrary(impl_->client.Post(path, toLibrary(headers), items));
}

}  // namespace zyt::test
