#pragma once
// The memory figures of the benches and the service tests, from /proc.
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace zyt::bench {

// The number of a line of /proc/PID/status ("self" too): the Vm sizes
// (VmRSS now, VmHWM the peak) in KiB, Threads a count; -1 when unread.
inline long statusKiB(const std::string& pid, std::string_view key) {
  std::string status;
  if (readFile("/proc/" + pid + "/status", status)) return -1;
  const size_t at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

// A size line of this process's status, in KiB.
inline long vmKiB(std::string_view key) { return statusKiB("self", key); }

// Lowers the peak (VmHWM) to the present size, so the next peak is the measured step's.
inline bool resetPeakRSS() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.close();
  return static_cast<bool>(f);
}

}  // namespace zyt::bench
