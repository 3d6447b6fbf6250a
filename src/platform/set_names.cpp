#include "platform/set_names.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/utf8.h"

namespace zyt {
namespace {
constexpr size_t kSetNameMax = 40;
}  // namespace

std::string sanitizeSetName(std::string_view text) {
  const std::string lower = text::toLower(text);
  std::string out;
  for (size_t pos = 0; pos < lower.size();) {
    char32_t r;
    const size_t n = utf8::decode(lower, pos, r);
    const char c = lower[pos];
    const bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    out.push_back(keep ? c : '_');
    pos += std::max<size_t>(n, 1);
  }
  if (out.empty()) return "grp";
  if (out.size() > kSetNameMax) out.resize(kSetNameMax);
  return out;
}

std::string userGroupSetName(std::string_view group) {
  return std::string(kUserGroupSetPrefix) + sanitizeSetName(group);
}

}  // namespace zyt
