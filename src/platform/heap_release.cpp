#include "platform/heap_release.h"

#include <malloc.h>

namespace zyt::heap {

namespace {
thread_local size_t noted = 0;
}  // namespace

void noteLarge(size_t bytes) { noted += bytes; }

bool releaseAfterLargeWork() {
  const bool large = noted >= kLargeWork;
  noted = 0;
  if (large) releaseFreed();
  return large;
}

// Every arena, the threads' own included: a worker's decode frees into its
// arena, not into the main one.
void releaseFreed() { ::malloc_trim(0); }

void setUpForService() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptTop));
}

}  // namespace zyt::heap
