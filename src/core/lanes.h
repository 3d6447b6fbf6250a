#pragma once
// Which lane a whole request waits in (with credentials or not, quick or
// not), and what one that is not quick may hold while its handler runs:
// asked of the server's options (HttpServerOptions::privileged, quick and
// slowCost) with the head as it was sent.
#include <httplib.h>

#include <cstddef>
#include <functional>

#include "core/connections.h"

namespace zyt::core {

using HeadCheck = std::function<bool(const httplib::Request&)>;
using HeadCost = std::function<size_t(const httplib::Request&)>;

// Asked once a request's header is in: sets `c.privileged` and `c.quick`.
void judgeLane(Conn& c, const HeadCheck& privileged, const HeadCheck& quick);

// Its share of the memory budget; 0 for one that does not count. Asked on
// the worker, not the loop: a cost may look at files.
size_t costOf(const Conn& c, const HeadCost& slowCost);

}  // namespace zyt::core
