#pragma once
// What the server of both programs is asked to keep, and the deadlines and
// limits that follow from it.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "core/body_limit.h"

namespace zyt::core {

struct HttpServerOptions {
  // From a connection's accept, or from the first byte of a later request,
  // until the blank line that ends the header; past it the connection is
  // dropped without a reply.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5);
  // From the same start until the body has arrived whole; past it the request
  // is answered 408 and the connection closed. A route whose body limit is n
  // times kDefaultBodyLimit gets n times this, so only the routes that take
  // bigger uploads wait longer for them.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  // The largest body a request may carry, asked with the parsed request line
  // and headers before any body byte is read, and only for requests that
  // declare a body. Larger: 413 and the connection closed. Empty: every
  // request gets kDefaultBodyLimit.
  std::function<size_t(const httplib::Request&)> bodyLimit;
  // Connections served at once. One more closes the connection that has
  // waited longest for a request, else the one inside a request that has gone
  // longest without moving a byte, one only just accepted (and so about to
  // be served) last of all; only when every connection is being
  // answered or is kept (`privileged`) is it answered 503 and closed. The
  // descriptor limit less room for files and children caps it as well.
  size_t maxConnections = 4096;
  // Connections from one client address at once (an IPv6 client counted by
  // its /64); one more closes that address's own connection chosen as above.
  // 0: no limit.
  size_t maxPerAddress = 0;
  // Loopback peers are not limited per address: behind a local reverse proxy
  // every client is one.
  bool loopbackUnlimited = false;
  // Asked once each request's header is in, with a request that holds only
  // its method, target, path and Cookie headers as sent: whether it carries
  // credentials. Such a request is served ahead of others, and its
  // connection is not closed to make room.
  std::function<bool(const httplib::Request&)> privileged;
  // Asked with the same request: whether its handler answers at once,
  // waiting on no lock held for long, no process and no network. One worker
  // is kept for such requests, so that the others can never hold them all.
  std::function<bool(const httplib::Request&)> quick;
  // What a request that is not quick may hold while its handler runs, asked
  // with the same request as `quick`. Those with a cost run while their costs
  // together fit in `memoryBudget` (one always runs), the others waiting off
  // the workers until one ends. Empty: no bound.
  std::function<size_t(const httplib::Request&)> slowCost;
  size_t memoryBudget = size_t{512} << 20;
  // A keep-alive connection that waits this long for its next request is
  // closed without a reply.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(2);
  // The whole reply must be written within this, and a second more for every
  // `replyRate` bytes of it; past it the connection is closed.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(5);
  size_t replyRate = 256 * 1024;
  // A body too large is answered {"error": "request body too large"} as JSON
  // in place of the plain status line.
  bool jsonTooLarge = false;
  // Whether the reply to a request, when it sets no Cache-Control of its
  // own, carries "no-store"; empty: none does. Whatever this says, every
  // reply carries "X-Content-Type-Options: nosniff", and every HTML page
  // forbids framing.
  std::function<bool(const httplib::Request&)> noStore;
};

// The per-address limit both programs serve with: a browser opens a handful.
inline constexpr size_t kConnectionsPerAddress = 64;

// The whole-request limit of a request whose body may be `bodyLimit` bytes.
std::chrono::milliseconds requestTimeoutFor(const HttpServerOptions& options, size_t bodyLimit);

// ZYT_REQUEST_TIMEOUT_MS, for tests only: a shorter whole-request limit, and
// a header limit no longer than it.
void applyRequestTimeoutSetting(HttpServerOptions& options);

// The time a reply of `bytes` may take to be written whole.
std::chrono::milliseconds replyTime(const HttpServerOptions& options, size_t bytes);

// Raises the soft limit on open descriptors to the hard limit and returns the
// soft limit in force afterwards. bind() calls it once per process.
size_t raiseOpenFileLimit();

// Connections served at once under a soft limit of `fileLimit` descriptors:
// `maxConnections`, and room kept for files, pipes to children and outbound
// sockets.
size_t connectionCapFor(const HttpServerOptions& options, size_t fileLimit);

}  // namespace zyt::core
