#pragma once
// Locks shared by the layers that write the IDS engine's files. Order: the
// SNI/JA3 lock first, then the engine lock.
#include <mutex>

namespace zyt::inspection {

// Held by every engine apply and every write of the engine's configuration
// (rank 2, platform/guarded.h).
inline std::mutex ipsEngineMu;

}  // namespace zyt::inspection
