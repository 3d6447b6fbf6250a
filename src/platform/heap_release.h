#pragma once
// Memory that large work freed goes back to the system when the work ends.
// The allocator keeps what is freed for reuse, so a process that once decoded
// a large configuration, built a large reply or unpacked a large upload would
// otherwise stay at that peak for the rest of its life. Work notes its size
// where it allocates in bulk (a JSON parse, a request body, a reply); the end
// of the scope around it (a request, a tick, a task) gives the freed memory
// back when the thread did enough of it. Small work costs a counter.
#include <cstddef>

namespace zyt::heap {

// What this thread's scope counts as large: below it nothing is given back.
inline constexpr size_t kLargeWork = size_t{1} << 20;

// This thread allocated about `bytes` at once.
void noteLarge(size_t bytes);

// Ends this thread's scope: hands the freed memory back when the work noted
// since the last end reached kLargeWork. Returns whether it did.
bool releaseAfterLargeWork();

// Hands the freed memory of every thread back now.
void releaseFreed();

// For a long-running program, before its first thread: blocks from
// kMappedBlock up are mapped and unmapped on their own, and an arena keeps at
// most kKeptTop of free space at its end. The allocator's own thresholds rise
// with the largest block freed (to 32 MiB mapped, 64 MiB kept): after one
// large reply every worker's arena would keep tens of megabytes that no
// release reaches, as a release trims only the main arena's end.
inline constexpr size_t kMappedBlock = size_t{256} << 10;
inline constexpr size_t kKeptTop = size_t{1} << 20;
void setUpForService();

// Ends with releaseAfterLargeWork().
class ReleaseScope {
 public:
  ReleaseScope() = default;
  ~ReleaseScope() { releaseAfterLargeWork(); }
  ReleaseScope(const ReleaseScope&) = delete;
  ReleaseScope& operator=(const ReleaseScope&) = delete;
};

}  // namespace zyt::heap
