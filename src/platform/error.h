#pragma once
// Failures travel as values carrying their text, the way handlers report them.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace zyt {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return msg_; }

 private:
  std::string msg_;
  bool set_ = false;
};

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: message", the usual way a step names itself in front of a cause.
inline Error wrapError(std::string_view prefix, const Error& cause) {
  return Error(fmt::format("{}: {}", prefix, cause.message()));
}

}  // namespace zyt
