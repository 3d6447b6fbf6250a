#include "platform/scratch_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/temp_file.h"

namespace zyt {

ScratchDir::~ScratchDir() { remove(); }

void ScratchDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Error ScratchDir::create(std::string_view prefix, ScratchDir& out) {
  out.remove();  // one made before for `out` goes, not left to a sweep
  const std::string base = tempDir() + "/" + std::string(prefix);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t n = 0;
    randomBytes(&n, sizeof n);
    const std::string dir = base + std::to_string(n);
    if (::mkdir(dir.c_str(), 0700) == 0) {
      out.path_ = dir;
      return {};
    }
    if (errno != EEXIST) return pathError("mkdir", dir, errno);
  }
  return pathError("mkdir", base, EEXIST);
}

}  // namespace zyt
