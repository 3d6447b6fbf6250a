#include "core/settings_api.h"

#include <algorithm>
#include <mutex>

#include "platform/json_value.h"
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

std::string sortedKeys(const std::string& object) {
  json::Value v;
  // The text is the service's own encoding, so this parse does not fail.
  if (json::parseWhole(object, v)) return object;
  return json::marshal(v);
}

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
