#pragma once
// A file read through a read-only mapping: its bytes stay in the page cache
// instead of being copied into the process, and nothing is read before it
// is walked.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zyt {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the whole file as it is now; an empty file gives an empty view.
  // Failures read "open PATH: reason" or "mmap PATH: reason".
  static Error open(const std::string& path, MappedFile& out);
  // The same over a descriptor open for reading, which stays the caller's;
  // `path` names it in errors.
  static Error map(int fd, const std::string& path, MappedFile& out);

  std::string_view view() const { return {data_, size_}; }

 private:
  void release();

  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zyt
