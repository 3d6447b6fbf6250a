#pragma once
// Which lane a whole request waits in (with credentials or not, quick or
// not), and what one that is not quick may hold while its handler runs:
// asked of the server's options with the head as it was sent.
#include <cstddef>

#include "core/connections.h"

namespace zyt::core {

struct HttpServerOptions;

// Asked once a request's header is in: sets `c.privileged` and `c.quick`.
void judgeLane(Conn& c, const HttpServerOptions& options);

// Its share of the memory budget; 0 for one that does not count. Asked on
// the worker, not the loop: a cost may look at files.
size_t costOf(const Conn& c, const HttpServerOptions& options);

}  // namespace zyt::core
