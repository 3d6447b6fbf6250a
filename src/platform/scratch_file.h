#pragma once
// Scratch directories in places others may write to (/tmp): made new by us,
// never reached through a link that stood there before.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zyt {

// A new private directory (mode 0700) in the temporary directory, named
// `prefix` and a random number; removed with all it holds when this ends.
class ScratchDir {
 public:
  ScratchDir() = default;
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  static Error create(std::string_view prefix, ScratchDir& out);
  const std::string& path() const { return path_; }

 private:
  void remove();
  std::string path_;
};

}  // namespace zyt
