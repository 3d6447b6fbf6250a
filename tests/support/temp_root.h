#pragma once
// A private system tree for one test: ZYT_ROOT points at a fresh temporary
// directory for the object's lifetime, and the tree is removed afterwards.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace zyt::test {

// The configuration file, as a system path inside a test root.
inline constexpr const char* kConfig = "/etc/zyt/config.json";

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // Where the system path "/etc/zyt/config.json" lives inside this root.
  std::string path(std::string_view sysPath) const;
  // Creates the parent directories; the file gets exactly `mode`.
  void write(std::string_view sysPath, std::string_view content, mode_t mode = 0644) const;
  // The content, or "" (with a test failure) when it cannot be read.
  std::string read(std::string_view sysPath) const;
  bool exists(std::string_view sysPath) const;

 private:
  std::string dir_;
  std::optional<std::string> previous_;
};

// A fresh directory under $TMPDIR (or /tmp) named PREFIX-XXXXXX.
std::string makeTempDir(std::string_view prefix);
// Sets or, for nullopt, unsets an environment variable.
void setEnv(const char* name, const std::optional<std::string>& value);
std::optional<std::string> getEnv(const char* name);

}  // namespace zyt::test
