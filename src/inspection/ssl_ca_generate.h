#pragma once
// Making the TLS-inspection authority: its key and certificate, Squid's
// bundle and a fresh certificate database, the stored certificate state,
// and a reload of a running Squid. An existing authority is kept.
#include "model/ssl_inspect_config.h"
#include "platform/error.h"

namespace zyt::inspection {

struct GeneratedCA {
  bool existed = false;          // nothing was made
  SSLInspectConfig presented{};  // the section as stored after the new certificate
};

// Takes sslLock. A failure to make the directory, key or certificate is
// returned; later steps log their failures and go on.
Error generateCA(GeneratedCA& out);

}  // namespace zyt::inspection
