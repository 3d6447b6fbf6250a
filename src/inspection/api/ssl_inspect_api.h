#pragma once
// The TLS-interception settings route: the record as readers see it, and a
// save that writes the bypass file and Squid's include, redirects LAN HTTPS
// and reloads Squid.
#include "core/api.h"

namespace zyt::inspection {

api::Result handleSSLInspectConfig(const api::Request& req);

}  // namespace zyt::inspection
