#pragma once
// The reachability signal: the time of the latest request that came from a
// real client rather than from the appliance itself. The HTTP edge notes it;
// the firewall's confirmation watch polls it.
#include <atomic>
#include <cstdint>

namespace zyt {

// Unix nanoseconds of the latest request whose client address is a valid,
// non-loopback IP; 0 until the first one.
extern std::atomic<int64_t> lastExternalReqNano;

}  // namespace zyt
