#pragma once
// File operations with the error texts stored files and replies carry:
// "open PATH: no such file or directory", "rename OLD NEW: ...".
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zyt {

Error readFile(const std::string& path, std::string& out);

// Writes all of `data` to an open descriptor, retrying short writes and
// EINTR; a failure reads "write PATH: reason".
Error writeAll(int fd, const std::string& path, std::string_view data);
// The same, giving 0 or the errno of the failed write.
int writeFully(int fd, std::string_view data);

// A file's text written out as it is made, so that a large file is never
// held whole: pieces gather in a buffer of 256 KiB that goes out whenever it
// fills, and a piece that large or larger goes out directly. After a failed
// write the rest is dropped; the writer that made the sink reports it.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void append(std::string_view piece);
  // Writes out what is held; 0 or the errno of the first failed write.
  int finish();

 private:
  static constexpr size_t kBuffer = 256 << 10;
  int fd_;
  int err_ = 0;
  std::string held_;
};
// Gives a file its text, piece by piece.
using TextProducer = std::function<void(FileSink&)>;
// Runs `produce` into an open descriptor; 0 or the errno of the failed write.
int produceInto(int fd, const TextProducer& produce);

// os.WriteFile: create with `mode` (before the umask) or truncate an existing
// file, which keeps its mode. Not atomic.
Error writeFile(const std::string& path, std::string_view data, mode_t mode);
Error writeFile(const std::string& path, const TextProducer& produce, mode_t mode);

struct ReplaceOptions {
  mode_t mode = 0644;  // set exactly, without the umask
  // The sibling written first; empty means path + ".tmp".
  std::string tmpPath;
  // An existing target whose mode is stricter keeps its stricter bits
  // (a writer never makes a secret more readable than it was).
  bool keepStricterMode = false;
};
// Write the sibling, fsync it, rename it over `path`, fsync the directory.
// A crash at any instant leaves either the old or the new file. Run as root,
// the new file keeps the owner and group of the one it replaces.
Error replaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts = {});
// The two halves of replaceFile, for a caller that checks the written
// sibling before it goes live or must tell the failing half apart. A failed
// half removes the sibling.
std::string siblingPath(const std::string& path, const ReplaceOptions& opts);
Error writeSibling(const std::string& path, std::string_view data, const ReplaceOptions& opts);
Error writeSibling(const std::string& path, const TextProducer& produce, const ReplaceOptions& opts);
Error renameSibling(const std::string& path, const ReplaceOptions& opts);

// os.MkdirAll: existing directories are left as they are.
Error mkdirAll(const std::string& path, mode_t mode);
Error removeFile(const std::string& path);  // "remove PATH: ..."
Error renameFile(const std::string& from, const std::string& to);
Error chmodFile(const std::string& path, mode_t mode);
bool fileExists(const std::string& path);
// Entries of a directory sorted by name, without "." and "..".
Error readDir(const std::string& path, std::vector<std::string>& names);

// The Go form of a failed system call on a path: "OP PATH: reason" with the
// errno text in lower case.
Error pathError(std::string_view op, std::string_view path, int err);
std::string errnoText(int err);

}  // namespace zyt
