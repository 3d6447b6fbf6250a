#pragma once
// The memory figures of the benches, from /proc/self.
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace zyt::bench {

// A size line of /proc/self/status (VmRSS now, VmHWM the peak), in KiB.
inline long vmKiB(std::string_view key) {
  std::string status;
  if (readFile("/proc/self/status", status)) return -1;
  const size_t at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

// Lowers the peak (VmHWM) to the present size, so the next peak is the measured step's.
inline bool resetPeakRSS() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.close();
  return static_cast<bool>(f);
}

}  // namespace zyt::bench
