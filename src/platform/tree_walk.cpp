#include "platform/tree_walk.h"

#include <filesystem>

namespace zyt {

std::optional<std::string> firstIrregularEntry(const std::string& dir, std::error_code& ec) {
  namespace fs = std::filesystem;
  ec.clear();
  for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec || (!fs::is_regular_file(st) && !fs::is_directory(st))) return it->path().string();
  }
  return std::nullopt;
}

}  // namespace zyt
