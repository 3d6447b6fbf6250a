#pragma once
// What the kernel reports about one file of a directory while the watch
// lives: how often it was opened and how often a rename replaced it.
#include <string>

namespace zyt::test {

class FileEvents {
 public:
  FileEvents(const std::string& dir, std::string name);
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  struct Counts {
    int opens = 0;
    int replaced = 0;
    bool operator==(const Counts&) const = default;
  };
  // Since the watch began or the last call.
  Counts take();

 private:
  int fd_;
  std::string name_;
};

}  // namespace zyt::test
