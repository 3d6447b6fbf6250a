#include "core/settings_api.h"

#include <algorithm>
#include <mutex>

#include "platform/text.h"

namespace zyt::core {

std::string newId(std::string_view prefix) {
  static std::mutex mu;
  static int64_t last = 0;
  int64_t stamp = 0;
  {
    std::lock_guard lk(mu);
    last = std::max(text::nowUnixNano(), last + 1);
    stamp = last;
  }
  return std::string(prefix) + std::to_string(stamp);
}

namespace detail {

std::string withKeys(std::string object, const std::string& more) {
  if (more.size() <= 2) return object;
  object.pop_back();
  if (object.size() > 1) object.push_back(',');
  object.append(more, 1);
  return object;
}

}  // namespace detail

}  // namespace zyt::core
