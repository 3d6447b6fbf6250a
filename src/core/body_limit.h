#pragma once
#include <cstddef>

namespace zyt::core {

// The body a request may carry unless its route sets a limit of its own.
inline constexpr size_t kDefaultBodyLimit = size_t{16} << 20;

}  // namespace zyt::core
