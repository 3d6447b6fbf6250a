#pragma once
// Text placed inside an HTML page: both programs serve pages, and both escape
// exactly the same five characters.
#include <string>
#include <string_view>

namespace zyt {

// "<" ">" "&" "'" and '"' as entities; every other byte as it is.
std::string htmlEscape(std::string_view s);

}  // namespace zyt
