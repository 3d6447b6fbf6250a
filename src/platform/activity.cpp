#include "platform/activity.h"

namespace zyt {

std::atomic<int64_t> lastExternalReqNano{0};

}  // namespace zyt
