#include "platform/root.h"

#include <cstdlib>

namespace zyt {

std::string sysPath(std::string_view absolutePath) {
  // Read on every call: tests switch roots while the process runs.
  const char* env = std::getenv("ZYT_ROOT");
  std::string_view root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // A relative path names no place in the system tree; it stays as given.
  if (root.empty() || absolutePath.empty() || absolutePath.front() != '/') {
    return std::string(absolutePath);
  }
  std::string out;
  out.reserve(root.size() + absolutePath.size());
  out.append(root).append(absolutePath);
  return out;
}

}  // namespace zyt
