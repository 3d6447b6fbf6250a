#include "model/interface_roles.h"

#include "platform/config_file.h"
#include "platform/files.h"
#include "platform/root.h"

namespace zyt::appliance {

namespace {

struct RolesView {
  std::map<std::string, IfaceConfig> interfaces;
  static constexpr std::string_view jsonName = "rolesView";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("interfaces", &RolesView::interfaces)};
  }
};

}  // namespace

std::map<std::string, IfaceConfig> readInterfaceRoles() {
  std::string text;
  if (readFile(sysPath(config::kConfigPath), text)) return {};
  RolesView view;
  if (json::unmarshal(text, view)) return {};
  return std::move(view.interfaces);
}

}  // namespace zyt::appliance
