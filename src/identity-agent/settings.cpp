#include "identity-agent/settings.h"

#include "platform/files.h"
#include "platform/json.h"
#include "platform/root.h"

namespace zyt::agent {

namespace {

// The way from the top of the file down to the settings: nothing else of the
// file is decoded, so a mistake elsewhere in it cannot stop sign-ins.
struct InspectionPart {
  inspection::Identity identity;
  static constexpr std::string_view jsonName = "InspectionConfig";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("identity", &InspectionPart::identity)};
  }
};

struct FirewallPart {
  InspectionPart inspection;
  static constexpr std::string_view jsonName = "FirewallConfigV2";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("inspection", &FirewallPart::inspection)};
  }
};

struct FilePart {
  FirewallPart firewall;
  static constexpr std::string_view jsonName = "configFile";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("firewall", &FilePart::firewall)};
  }
};

}  // namespace

inspection::Identity parseConfig(std::string_view text) {
  FilePart file;
  // The decoder skips a mistyped key and goes on with the rest, which is the
  // leniency wanted here; a text that does not parse leaves the defaults.
  static_cast<void>(json::unmarshal(text, file));
  inspection::Identity cfg = std::move(file.firewall.inspection.identity);
  if (cfg.group_attr.empty()) cfg.group_attr = "memberOf";
  return cfg;
}

inspection::Identity loadConfig() {
  std::string text;
  // An unreadable file reads as an empty one: disabled.
  if (readFile(sysPath("/etc/zyt/config.json"), text)) text.clear();
  return parseConfig(text);
}

}  // namespace zyt::agent
