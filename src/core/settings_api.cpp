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

std::string deletedReply(const std::string& id) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("deleted");
  w.string(id);
  w.endObject();
  return out;
}

}  // namespace detail

}  // namespace zyt::core
