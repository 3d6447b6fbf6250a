#pragma once
// Outbound HTTP(S) downloads: feeds, URL tables, releases. Only http and
// https are followed, also on redirects (at most 9), TLS is verified, a gzip
// reply is decoded, the decoded body is size-limited and the whole exchange
// has one deadline.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zyt {

struct DownloadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};  // sent as given
  // Decoded body bytes; a longer body is an error and nothing of it is kept,
  // unless cutAtLimit: then the first maxBytes are kept, the rest is never
  // read and the result says it was cut.
  size_t maxBytes = 16 << 20;
  bool cutAtLimit = false;
  // When set, the decoded body goes to this descriptor as it arrives (the
  // limits count what was written) and the result's body stays empty, so a
  // large body is never held in memory.
  int bodyFd = -1;
  // Connection, TLS, every redirect, headers and body together.
  std::chrono::milliseconds deadline{30000};
  std::string userAgent = "Go-http-client/1.1";
  // Trusted roots in place of the system's (tests with their own CA).
  std::string caFile{};
  // Only https, on the first request and on every redirect.
  bool httpsOnly = false;
};

struct DownloadResult {
  long status = 0;  // of the last response; a non-2xx status is not an error
  // The last response's header lines in order, names as sent. A decoded gzip
  // reply has no Content-Encoding or Content-Length left.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t bodyBytes = 0;  // decoded bytes kept, in `body` or at bodyFd
  std::string finalUrl;
  bool truncated = false;  // cutAtLimit stopped the body at maxBytes
};

// GET of request.url. Failures read as the Go client words them:
//   Get "URL": unsupported protocol scheme "ftp"
//   Get "URL": stopped after 10 redirects
//   Get "URL": context deadline exceeded (Client.Timeout exceeded while awaiting headers)
//   context deadline exceeded (Client.Timeout or context cancellation while reading body)
//   Get "URL": dial tcp 127.0.0.1:1: connect: connection refused
// and, for the size limit, Get "URL": response body exceeds N bytes.
// On any failure `result` is left empty.
Error download(const DownloadRequest& request, DownloadResult& result);

}  // namespace zyt
