#pragma once
// The TLS-interception settings route: the record as readers see it, and a
// save that writes the bypass file and Squid's include, redirects LAN HTTPS
// and reloads Squid.
#include "core/api.h"
#include "model/firewall_v2.h"

namespace zyt::inspection {

api::Result handleSSLInspectConfigGET(const api::Request& req);
// PUT: the record replaced (the authority's state kept), then applied.
api::Result handleSSLInspectConfigPUT(const api::Request& req);

}  // namespace zyt::inspection
