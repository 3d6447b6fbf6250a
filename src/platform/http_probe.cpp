#include "platform/http_probe.h"

#include <fmt/core.h>

#include "platform/libcurl.h"

#include <memory>

namespace zyt {

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

HttpProbe::Failure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpProbe::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpProbe::Timeout;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpProbe::Read;
    case CURLE_SEND_ERROR:
      return HttpProbe::Write;
    default:
      return HttpProbe::Other;
  }
}

}  // namespace

HttpProbe probeHttp(const std::string& host, int port, const std::string& path,
                    std::chrono::milliseconds limit) {
  HttpProbe r;
  std::string why;
  const curl::Library* lib = curl::library(&why);
  if (!lib) return {HttpProbe::Other, 0, why};
  const curl::Library& cl = *lib;
  std::unique_ptr<CURL, decltype(cl.easyCleanup)> c(cl.easyInit(), cl.easyCleanup);
  if (!c) return {HttpProbe::Other, 0, "curl_easy_init failed"};
  const std::string url = host.find(':') != std::string::npos
                              ? fmt::format("http://[{}]:{}{}", host, port, path)
                              : fmt::format("http://{}:{}{}", host, port, path);
  cl.easySetopt(c.get(), CURLOPT_URL, url.c_str());
  cl.easySetopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  cl.easySetopt(c.get(), CURLOPT_PROTOCOLS_STR, "http");
  cl.easySetopt(c.get(), CURLOPT_PROXY, "");
  cl.easySetopt(c.get(), CURLOPT_NOPROXY, "*");
  cl.easySetopt(c.get(), CURLOPT_FORBID_REUSE, 1L);
  cl.easySetopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  cl.easySetopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  cl.easySetopt(c.get(), CURLOPT_WRITEFUNCTION, discard);
  const CURLcode code = cl.easyPerform(c.get());
  if (code != CURLE_OK) return {failureOf(code), 0, cl.easyStrerror(code)};
  long status = 0;
  cl.easyGetinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  return r;
}

}  // namespace zyt
