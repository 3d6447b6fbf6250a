#include "model/interface_roles.h"

#include "platform/config_file.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

using Roles = std::map<std::string, IfaceConfig>;

const config::Section<Roles>& section() {
  static const config::Section<Roles> s({
      .key = "interfaces",
      .defaults = [] { return Roles{}; },
      .encode =
          [](json::Writer& w, const Roles& roles) {
            if (roles.empty()) {
              w.null();
            } else {
              json::encodeTo(w, roles);
            }
          },
      // Read by every render: the large firewall key beside it is not built.
      .readAlone = true,
  });
  return s;
}

}  // namespace

// The file may hold a large firewall section beside the small map: only the
// map is built.
Roles readInterfaceRoles() { return section().read(); }

// The page replaces the whole map, so it writes without the update cycle:
// a stored value that does not decode is replaced, not refused.
Error writeInterfaceRoles(const Roles& roles) {
  json::Value doc;
  if (Error e = config::readDocument(doc)) return e;
  if (!doc.is_object()) return Error("config.json is not a JSON object");
  return section().write(roles);
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::IfaceConfig);
