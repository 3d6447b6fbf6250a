#pragma once
// Scratch files the service writes for other programs to read (nft scripts
// above all): always a file made new by us, never one that stood there
// before, never reached through a link, and gone again when it is no longer
// needed unless it is meant to stay.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"

namespace zyt {

class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // os.CreateTemp: a new file in `dir` ("" means $TMPDIR, or /tmp) whose name
  // is `pattern` with its last "*" (or its end) replaced by a random decimal
  // number; created exclusively with mode 0600, retried on a name clash.
  // Removed when this object ends. A failure reads "open PATH: reason".
  static Error create(const std::string& dir, std::string_view pattern, TempFile& out);

  // A file of a fixed name in a directory others may write to: whatever
  // stands at the name is removed and the file is created exclusively
  // without following links, with exactly `mode`. It stays after this object
  // ends.
  static Error createAt(const std::string& path, mode_t mode, TempFile& out);

  // Writes all of `data` at the current end.
  Error write(std::string_view data);
  Error write(const TextProducer& produce);
  // Closes the descriptor; the file stays until this object ends.
  Error close();

  const std::string& path() const { return path_; }
  // The open descriptor, for a writer of its own (a download); -1 once closed.
  int fd() const { return fd_; }

 private:
  void release();

  std::string path_;
  int fd_ = -1;
  bool removeAtEnd_ = false;
};

// The directory os.TempDir names: $TMPDIR, or /tmp when unset or empty.
std::string tempDir();

}  // namespace zyt
