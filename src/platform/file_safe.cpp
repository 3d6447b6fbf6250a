#include "platform/file_safe.h"

#include "platform/files.h"

namespace zyt {

Error writeFileSafe(const std::string& path, std::string_view data, mode_t mode) {
  ReplaceOptions opts;
  opts.mode = mode;
  return replaceFile(path, data, opts);
}

}  // namespace zyt
