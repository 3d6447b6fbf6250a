#pragma once
// Whether a generated text holds a line or fragment, for checks that do not
// need the whole expected file.
#include <string_view>

namespace zyt::test {

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace zyt::test
