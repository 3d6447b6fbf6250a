#pragma once
// The inspection settings' effects: the start-up seeds, the antivirus units
// with c-icap's include, the presence probes of the inspection programs and
// a trial bind against a directory.
#include <map>
#include <string>
#include <vector>

#include "model/inspection_config.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::inspection {

inline constexpr const char* kCIcapConf = "/etc/c-icap/c-icap.conf";
inline constexpr const char* kCIcapExtras = "/etc/c-icap/zyt-extras.conf";
inline constexpr const char* kSSLCACert = "/var/lib/zyt/ssl-ca/zyt-ca.crt";

std::vector<DLPPattern> builtinDLPPatterns();
Error seedBuiltinDLPPatterns();
Error seedDefaultInspectionConfig();

bool clamavDBPresent();
// Appends c-icap's include of the image's extras file once.
Error ensureCIcapInclude();
// The antivirus status object of an inspection save.
json::Value applyAVScanning(bool enabled);

struct ServiceProbe {
  bool installed = false;
  bool running = false;
  std::string binary;

  static constexpr std::string_view jsonName = "ServiceProbe";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("installed", &ServiceProbe::installed),
                      field("running", &ServiceProbe::running),
                      field("binary", &ServiceProbe::binary)};
  }
};
ServiceProbe probeService(const std::string& unit, const std::vector<std::string>& programs);
// The nine keys of the subsystems route.
std::map<std::string, ServiceProbe> subsystemStatus();

struct TestBindResult {
  bool haveTool = false;
  bool ok = false;
  std::string output;
};
// ldapsearch with the password in a private file named after "-y", removed
// again whatever the outcome.
TestBindResult ldapTestBind(const std::string& url, const std::string& bindDN,
                            const std::string& password);

}  // namespace zyt::inspection

ZYT_JSON_EXTERN(zyt::inspection::ServiceProbe);
