#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace zyt {

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedFile::release() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Error MappedFile::open(const std::string& path, MappedFile& out) {
  out.release();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  Error err = map(fd, path, out);
  ::close(fd);  // a mapping keeps the file
  return err;
}

Error MappedFile::map(int fd, const std::string& path, MappedFile& out) {
  out.release();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  if (st.st_size == 0) return {};
  const size_t size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return pathError("mmap", path, errno);
  // Read front to back, once: read ahead far and drop behind.
  (void)::madvise(p, size, MADV_SEQUENTIAL);
  out.data_ = static_cast<const char*>(p);
  out.size_ = size;
  return {};
}

}  // namespace zyt
