#pragma once
#include <string_view>

namespace zyt {

// Interface names reach nft scripts inside double quotes, where nft knows no
// escapes: only names made of 1 to 15 letters, digits and "_.-:@+" pass
// ("." and ".." are not names).
bool validIfaceName(std::string_view name);

}  // namespace zyt
