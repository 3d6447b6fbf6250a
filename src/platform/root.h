#pragma once
#include <string>
#include <string_view>

namespace zyt {

// Every absolute system path goes through here so that tests and the demo can
// run the service against a private tree: the path prefixed by $ZYT_ROOT
// (unset or empty: the real root).
std::string sysPath(std::string_view absolutePath);

}  // namespace zyt
