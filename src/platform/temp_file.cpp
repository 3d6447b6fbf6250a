#include "platform/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/written_files.h"

namespace zyt {

namespace {

constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

TempFile::~TempFile() { release(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      removeAtEnd_(std::exchange(other.removeAtEnd_, false)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    removeAtEnd_ = std::exchange(other.removeAtEnd_, false);
  }
  return *this;
}

void TempFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (removeAtEnd_ && !path_.empty()) ::unlink(path_.c_str());
  removeAtEnd_ = false;
}

Error TempFile::create(const std::string& dir, std::string_view pattern, TempFile& out) {
  if (pattern.find('/') != std::string_view::npos) {
    return Error("pattern contains path separator");
  }
  const std::string base = dir.empty() ? tempDir() : dir;
  const size_t star = pattern.rfind('*');
  const std::string_view prefix =
      star == std::string_view::npos ? pattern : pattern.substr(0, star);
  const std::string_view suffix =
      star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t n = 0;
    randomBytes(&n, sizeof n);
    std::string path = base + "/" + std::string(prefix) + std::to_string(n) + std::string(suffix);
    checkWriteDeclared(path);
    const int fd = ::open(path.c_str(), kCreateFlags, 0600);
    if (fd >= 0) {
      out.release();
      out.path_ = std::move(path);
      out.fd_ = fd;
      out.removeAtEnd_ = true;
      return {};
    }
    if (errno != EEXIST) return pathError("open", path, errno);
  }
  return pathError("createtemp", base + "/" + std::string(prefix) + "*" + std::string(suffix),
                   EEXIST);
}

Error TempFile::createAt(const std::string& path, mode_t mode, TempFile& out) {
  checkWriteDeclared(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  const int fd = ::open(path.c_str(), kCreateFlags, 0600);
  if (fd < 0) return pathError("open", path, errno);
  // Exactly the mode asked for, whatever the umask.
  if (::fchmod(fd, mode & 07777) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return pathError("chmod", path, err);
  }
  out.release();
  out.path_ = path;
  out.fd_ = fd;
  out.removeAtEnd_ = false;
  return {};
}

Error TempFile::write(std::string_view data) {
  if (fd_ < 0) return pathError("write", path_, EBADF);
  return writeAll(fd_, path_, data);
}

Error TempFile::write(const TextProducer& produce) {
  if (fd_ < 0) return pathError("write", path_, EBADF);
  if (const int err = produceInto(fd_, produce); err != 0) return pathError("write", path_, err);
  return {};
}

Error TempFile::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return pathError("close", path_, errno);
  return {};
}

}  // namespace zyt
