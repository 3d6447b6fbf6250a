#pragma once
// The TLS-inspection authority's routes: its generation (POST, under
// sslLock), the certificate in PEM and DER form, and the install guide.
#include "core/api.h"

namespace zyt::inspection {

api::Result handleSSLInspectGenerateCA(const api::Request& req);
// "ca.pem" or "ca.der" by the request's path.
api::Result handleSSLInspectDownloadCert(const api::Request& req);
api::Result handleSSLInspectInstallGuide(const api::Request& req);

json::Value installGuideContent();

}  // namespace zyt::inspection
