#pragma once
// Making the TLS-inspection authority: its key and certificate, Squid's
// bundle and a fresh certificate database, the stored certificate state,
// and a reload of a running Squid. An existing authority is kept.
#include "model/ssl_inspect_config.h"
#include "platform/error.h"
#include "platform/outcome.h"

namespace zyt::inspection {

struct GeneratedCA {
  bool existed = false;          // nothing was made
  bool reloaded = false;         // an existing authority that Squid had not taken was reloaded
  SSLInspectConfig presented{};  // the section as stored after the new certificate
  Steps warnings;                // the DER form or the stored state not written
};

// Takes sslLock. Squid must be able to sign with what is made: a failure to
// make the directory, key, certificate, Squid's bundle or its certificate
// database is returned, and for the last two the new key and certificate go
// again, so that the next request starts over. A Squid that inspects and
// does not reload is an error too (it goes on signing with the old key);
// the authority then stands, Squid takes it at its next start, and the next
// request with inspection on tries the reload again.
Error generateCA(GeneratedCA& out);

}  // namespace zyt::inspection
