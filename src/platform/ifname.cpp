#include "platform/ifname.h"

namespace zyt {

bool validIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-' || c == ':' || c == '@' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zyt
