#pragma once
// Text compressed in the gzip format (RFC 1952), for replies sent to
// clients that accept it.
#include <string>
#include <string_view>

namespace zyt {

std::string gzipText(std::string_view text);

}  // namespace zyt
