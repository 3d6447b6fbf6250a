#include "platform/written_files.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/root.h"

namespace zyt {

namespace {

struct Table {
  std::mutex mu;
  // Node-based: a declaration stays where it is while others are added.
  std::map<std::string, std::unique_ptr<WrittenFile>, std::less<>> files;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

const WrittenFile& declareWrittenFile(std::string path, mode_t mode, std::vector<std::string> scratch,
                                      std::string group) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto& slot = t.files[path];
  if (!slot) slot = std::make_unique<WrittenFile>();
  *slot = WrittenFile{std::move(path), mode, std::move(scratch), std::move(group)};
  return *slot;
}

std::vector<WrittenFile> writtenFiles() {
  Table& t = table();
  std::lock_guard lk(t.mu);
  std::vector<WrittenFile> out;
  for (const auto& [path, f] : t.files) out.push_back(*f);
  return out;
}

bool findWrittenFile(std::string_view path, WrittenFile& out) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  const auto it = t.files.find(path);
  if (it == t.files.end()) return false;
  out = *it->second;
  return true;
}

std::vector<std::string> scratchSiblings(const WrittenFile& f) {
  std::vector<std::string> out = {f.path + ".tmp", f.path + ".zyt-new", f.path + ".zyt-old",
                                   f.path + ".zyt-restore"};
  out.insert(out.end(), f.scratch.begin(), f.scratch.end());
  return out;
}

std::string serviceScratchDir() { return sysPath("/var/lib/zyt/scratch"); }

}  // namespace zyt
