#include "platform/config_file.h"
#include "platform/download.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/files.h"
#include "platform/libcurl.h"
#include "platform/text.h"

namespace zyt {
namespace {

// Loopback never goes through a proxy.
constexpr std::string_view kNoProxy = "localhost,127.0.0.1,::1";

struct Transfer {
  size_t maxBytes = 0;
  bool cutAtLimit = false;
  bool tooBig = false;
  bool headersDone = false;  // of the response being received
  int fd = -1;
  int writeErr = 0;
  size_t bytes = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Keeps body bytes in memory or at the descriptor; false on a failed write.
bool keep(Transfer& t, const char* data, size_t len) {
  t.bytes += len;
  if (t.fd < 0) {
    t.body.append(data, len);
    return true;
  }
  while (len > 0) {
    const ssize_t n = ::write(t.fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.writeErr = errno;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t.bytes + len > t.maxBytes) {
    t.tooBig = true;
    if (t.cutAtLimit && !keep(t, data, t.maxBytes - t.bytes)) t.tooBig = false;
    return CURL_WRITEFUNC_ERROR;  // ends the transfer
  }
  if (!keep(t, data, len)) return CURL_WRITEFUNC_ERROR;
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // each response of a redirect chain starts afresh
    t.headers.clear();
    t.headersDone = false;
  } else if (text::trimSpace(line).empty()) {
    t.headersDone = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(std::string(text::trimSpace(line.substr(0, colon))),
                           std::string(text::trimSpace(line.substr(colon + 1))));
  }
  return len;
}

// The first of the two variables that is set and not empty.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string schemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  const std::string_view s = url.substr(0, colon);
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return "";
  }
  return text::toLower(s);
}

// Host and port of a URL as the dialer names them: "host:port", "[v6]:port".
std::string hostPortOf(const curl::Library& cl, const std::string& url, std::string* hostOnly = nullptr) {
  CURLU* u = cl.url();
  std::string out;
  if (cl.urlSet(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    cl.urlGet(u, CURLUPART_HOST, &host, 0);
    cl.urlGet(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (host) {
      if (hostOnly) *hostOnly = host;
      out = std::string(host) + ":" + (port ? port : "");
    }
    cl.free(host);
    cl.free(port);
  }
  cl.urlCleanup(u);
  return out;
}

std::string infoString(const curl::Library& cl, CURL* c, CURLINFO what) {
  char* s = nullptr;
  if (cl.easyGetinfo(c, what, &s) != CURLE_OK || s == nullptr) return "";
  return s;
}

Error urlError(const std::string& url, std::string_view what) {
  return errorf("Get {}: {}", text::quote(url), what);
}

Error failure(const curl::Library& cl, CURL* c, CURLcode code, const Transfer& t, const DownloadRequest& req,
              const char* errbuf) {
  std::string current = infoString(cl, c, CURLINFO_EFFECTIVE_URL);
  if (current.empty()) current = req.url;
  switch (code) {
    case CURLE_WRITE_ERROR:
      if (t.writeErr != 0) return urlError(current, "write body: " + errnoText(t.writeErr));
      if (t.tooBig) {
        return urlError(current, fmt::format("response body exceeds {} bytes", req.maxBytes));
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      if (t.headersDone) {
        return Error(
            "context deadline exceeded (Client.Timeout or context cancellation while reading "
            "body)");
      }
      return urlError(current,
                      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    case CURLE_TOO_MANY_REDIRECTS: {
      const std::string next = infoString(cl, c, CURLINFO_REDIRECT_URL);
      return urlError(next.empty() ? current : next, "stopped after 10 redirects");
    }
    case CURLE_UNSUPPORTED_PROTOCOL: {
      std::string next = infoString(cl, c, CURLINFO_REDIRECT_URL);
      if (next.empty()) next = current;
      return urlError(next,
                      fmt::format("unsupported protocol scheme {}", text::quote(schemeOf(next))));
    }
    case CURLE_COULDNT_RESOLVE_HOST: {
      std::string host;
      hostPortOf(cl, current, &host);
      return urlError(current, fmt::format("dial tcp: lookup {}: no such host", host));
    }
    case CURLE_COULDNT_CONNECT: {
      long osErr = 0;
      cl.easyGetinfo(c, CURLINFO_OS_ERRNO, &osErr);
      const std::string target = hostPortOf(cl, current);
      if (osErr != 0) {
        return urlError(current, fmt::format("dial tcp {}: connect: {}", target,
                                             errnoText(static_cast<int>(osErr))));
      }
      break;
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return urlError(current, fmt::format("tls: failed to verify certificate: {}", errbuf));
    default:
      break;
  }
  return urlError(current, *errbuf ? std::string_view(errbuf) : cl.easyStrerror(code));
}

bool hasHeader(const DownloadRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (text::equalFold(k, name)) return true;
  }
  return false;
}

}  // namespace

Error download(const DownloadRequest& req, DownloadResult& result) {
  config::assertOutsideUpdateCycle("download");
  result = {};
  const std::string scheme = schemeOf(req.url);
  if ((scheme != "http" || req.httpsOnly) && scheme != "https") {
    return urlError(req.url, fmt::format("unsupported protocol scheme {}", text::quote(scheme)));
  }
  std::string why;
  const curl::Library* lib = curl::library(&why);
  if (!lib) return urlError(req.url, why);
  const curl::Library& cl = *lib;

  std::unique_ptr<CURL, decltype(cl.easyCleanup)> handle(cl.easyInit(), cl.easyCleanup);
  if (!handle) return urlError(req.url, "cannot start a transfer");
  CURL* c = handle.get();
  Transfer t;
  t.maxBytes = req.maxBytes;
  t.cutAtLimit = req.cutAtLimit;
  t.fd = req.bodyFd;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw = nullptr;
  for (const auto& [k, v] : req.headers) raw = cl.slistAppend(raw, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(cl.slistFreeAll)> headers(raw, cl.slistFreeAll);

  // The proxy the Go client would take for this scheme, upper case first;
  // libcurl's own reading differs (no HTTP_PROXY, but ALL_PROXY).
  const std::string proxy = scheme == "http" ? envAny("HTTP_PROXY", "http_proxy")
                                             : envAny("HTTPS_PROXY", "https_proxy");
  std::string noProxy(kNoProxy);
  if (const std::string v = envAny("NO_PROXY", "no_proxy"); !v.empty()) noProxy += "," + v;

  cl.easySetopt(c, CURLOPT_URL, req.url.c_str());
  cl.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  cl.easySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const char* protocols = req.httpsOnly ? "https" : "http,https";
  cl.easySetopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  cl.easySetopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  cl.easySetopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // libcurl counts followed redirects; the tenth redirect reply is refused.
  cl.easySetopt(c, CURLOPT_MAXREDIRS, 9L);
  cl.easySetopt(c, CURLOPT_POSTREDIR, 0L);
  cl.easySetopt(c, CURLOPT_AUTOREFERER, 1L);
  cl.easySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.deadline.count()));
  cl.easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  cl.easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) cl.easySetopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  cl.easySetopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Offered only when the caller asks for no encoding itself; then decoded.
  if (!hasHeader(req, "Accept-Encoding")) cl.easySetopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  cl.easySetopt(c, CURLOPT_USERAGENT, req.userAgent.c_str());
  cl.easySetopt(c, CURLOPT_HTTPHEADER, headers.get());
  cl.easySetopt(c, CURLOPT_PROXY, proxy.c_str());  // "": none
  cl.easySetopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  cl.easySetopt(c, CURLOPT_WRITEFUNCTION, onBody);
  cl.easySetopt(c, CURLOPT_WRITEDATA, &t);
  cl.easySetopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  cl.easySetopt(c, CURLOPT_HEADERDATA, &t);

  const CURLcode code = cl.easyPerform(c);
  const bool cut = code == CURLE_WRITE_ERROR && t.tooBig && t.cutAtLimit;
  if (code != CURLE_OK && !cut) return failure(cl, c, code, t, req, errbuf);

  cl.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  result.finalUrl = infoString(cl, c, CURLINFO_EFFECTIVE_URL);
  bool decoded = false;
  if (!hasHeader(req, "Accept-Encoding")) {
    for (const auto& [k, v] : t.headers) {
      if (text::equalFold(k, "Content-Encoding") && text::equalFold(v, "gzip")) decoded = true;
    }
  }
  for (auto& [k, v] : t.headers) {
    if (decoded && (text::equalFold(k, "Content-Encoding") || text::equalFold(k, "Content-Length"))) {
      continue;
    }
    result.headers.emplace_back(std::move(k), std::move(v));
  }
  result.body = std::move(t.body);
  result.bodyBytes = t.bytes;
  result.truncated = cut;
  return {};
}

}  // namespace zyt
