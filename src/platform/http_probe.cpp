#include "platform/http_probe.h"

#include <curl/curl.h>
#include <fmt/core.h>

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
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return {HttpProbe::Other, 0, "curl_easy_init failed"};
  const std::string url = host.find(':') != std::string::npos
                              ? fmt::format("http://[{}]:{}{}", host, port, path)
                              : fmt::format("http://{}:{}{}", host, port, path);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard);
  const CURLcode code = curl_easy_perform(c.get());
  if (code != CURLE_OK) return {failureOf(code), 0, curl_easy_strerror(code)};
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  return r;
}

}  // namespace zyt
