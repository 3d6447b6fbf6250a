#include "support/temp_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files.h"

namespace zyt::test {

std::string makeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  pattern += "/";
  pattern += prefix;
  pattern += "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    std::abort();  // nothing sensible can run without it
  }
  return pattern;
}

void setEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

TempRoot::TempRoot() : dir_(makeTempDir("zyt-root")), previous_(getEnv("ZYT_ROOT")) {
  setEnv("ZYT_ROOT", dir_);
}

TempRoot::~TempRoot() {
  setEnv("ZYT_ROOT", previous_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempRoot::path(std::string_view sysPath) const {
  std::string out = dir_;
  if (sysPath.empty() || sysPath.front() != '/') out += '/';
  out += sysPath;
  return out;
}

void TempRoot::write(std::string_view sysPath, std::string_view content, mode_t mode) const {
  const std::string full = path(sysPath);
  const std::string parent = full.substr(0, full.find_last_of('/'));
  if (Error e = mkdirAll(parent, 0755)) ADD_FAILURE() << e.message();
  // The test's own file, not one of a writer under test: past the writers'
  // declaration check.
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << pathError("open", full, errno).message();
    return;
  }
  if (Error e = writeAll(fd, full, content)) ADD_FAILURE() << e.message();
  ::close(fd);
  if (Error e = chmodFile(full, mode)) ADD_FAILURE() << e.message();
}

std::string TempRoot::read(std::string_view sysPath) const {
  std::string out;
  if (Error e = readFile(path(sysPath), out)) ADD_FAILURE() << e.message();
  return out;
}

bool TempRoot::exists(std::string_view sysPath) const { return fileExists(path(sysPath)); }

}  // namespace zyt::test
