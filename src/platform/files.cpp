#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/heap_release.h"
#include "platform/written_files.h"

namespace zyt {

std::string errnoText(int err) {
  const char* desc = strerrordesc_np(err);  // untranslated, unlike strerror
  if (desc == nullptr) return fmt::format("errno {}", err);
  std::string text(desc);
  // "No such file" -> "no such file", but "RFS specific error" keeps its acronym.
  if (!text.empty() && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

namespace {

Error linkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error(fmt::format("{} {} {}: {}", op, from, to, errnoText(err)));
}

int closeFd(int fd) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? "/" : path.substr(0, end);
}

}  // namespace

std::string siblingPath(const std::string& path, const ReplaceOptions& opts) {
  return opts.tmpPath.empty() ? path + ".tmp" : opts.tmpPath;
}

Error readFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  // Straight into the string, sized for a regular file (one byte over, to
  // see its end at once); a file that grows or has no size reads on.
  struct stat st {};
  size_t room = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<size_t>(st.st_size) + 1;
  out.resize(room);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      out.clear();
      return pathError("read", path, err);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  heap::noteLarge(out.size());
  return {};
}

int writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error writeAll(int fd, const std::string& path, std::string_view data) {
  if (const int err = writeFully(fd, data); err != 0) return pathError("write", path, err);
  return {};
}

void FileSink::append(std::string_view piece) {
  if (err_ != 0) return;
  if (held_.size() + piece.size() > kBuffer) {
    err_ = writeFully(fd_, held_);
    held_.clear();
    if (err_ != 0) return;
  }
  if (piece.size() >= kBuffer) {
    err_ = writeFully(fd_, piece);
    return;
  }
  held_.append(piece);
}

int FileSink::finish() {
  if (err_ == 0 && !held_.empty()) err_ = writeFully(fd_, held_);
  held_.clear();
  return err_;
}

int produceInto(int fd, const TextProducer& produce) {
  FileSink sink(fd);
  produce(sink);
  return sink.finish();
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeFile(path, [data](FileSink& out) { out.append(data); }, mode);
}

Error writeFile(const std::string& path, const TextProducer& produce, mode_t mode) {
  checkWriteDeclared(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  const int werr = produceInto(fd, produce);
  const int cerr = closeFd(fd);
  if (werr != 0) return pathError("write", path, werr);
  if (cerr != 0) return pathError("close", path, cerr);
  return {};
}

Error writeSibling(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  return writeSibling(path, [data](FileSink& out) { out.append(data); }, opts);
}

Error writeSibling(const std::string& path, const TextProducer& produce,
                   const ReplaceOptions& opts) {
  const std::string tmp = siblingPath(path, opts);
  checkWriteDeclared(path, tmp);
  mode_t mode = opts.mode & 07777;
  struct stat target {};
  const bool haveTarget = ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
  if (opts.keepStricterMode && haveTarget) mode &= target.st_mode & 07777;

  // Start private and never follow a planted link: the data may be a secret.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  Error failure;
  // The replacement belongs to whoever owned the file it replaces (root:adm
  // stays root:adm); only root can give a file away. The owner is set before
  // the mode, as a change of owner clears set-id bits, and the mode before
  // any byte lands, so the data is never more readable than asked.
  if (haveTarget && ::geteuid() == 0 && ::fchown(fd, target.st_uid, target.st_gid) != 0) {
    failure = pathError("chown", tmp, errno);
  } else if (::fchmod(fd, mode) != 0) {
    failure = pathError("chmod", tmp, errno);
  } else if (const int err = produceInto(fd, produce); err != 0) {
    failure = pathError("write", tmp, err);
  } else if (::fsync(fd) != 0) {
    failure = pathError("sync", tmp, errno);
  }
  const int cerr = closeFd(fd);
  if (!failure && cerr != 0) failure = pathError("close", tmp, cerr);
  if (failure) ::unlink(tmp.c_str());
  return failure;
}

Error renameSibling(const std::string& path, const ReplaceOptions& opts) {
  const std::string tmp = siblingPath(path, opts);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return linkError("rename", tmp, path, err);
  }

  // The rename is durable only once the directory entry is on disk.
  const std::string dir = dirOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return pathError("open", dir, errno);
  Error dirFailure;
  if (::fsync(dfd) != 0 && errno != EINVAL) dirFailure = pathError("sync", dir, errno);
  ::close(dfd);
  return dirFailure;
}

Error replaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  if (Error err = writeSibling(path, data, opts)) return err;
  return renameSibling(path, opts);
}

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // "a/." and a racing creator both end here with a directory in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR; then the unlink error is the real one.
  if (errno != ENOTDIR) err = errno;
  return pathError("remove", path, err);
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return linkError("rename", from, to, errno);
  return {};
}

Error chmodFile(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode & 07777) != 0) return pathError("chmod", path, errno);
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Error readDir(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return pathError("open", path, errno);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) {
        names.clear();
        return pathError("readdirent", path, err);
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return {};
}

}  // namespace zyt
