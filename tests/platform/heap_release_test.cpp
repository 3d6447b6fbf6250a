#include "platform/heap_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace zyt::heap {
namespace {

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// 64 MiB in small blocks freed behind one that stays: the allocator cannot
// shrink past it, so only a release gives the pages back.
size_t residentAfter(bool noted) {
  size_t after = 0;
  std::unique_ptr<char[]> pin;
  std::thread([&] {
    {
      ReleaseScope scope;
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 64 * 1024; ++i) {
        blocks.emplace_back(new char[1000]);
        blocks.back()[0] = 1;
      }
      pin.reset(new char[1000]);
      blocks.clear();
      if (noted) noteLarge(64 << 20);
    }
    after = residentBytes();
  }).join();
  return after;
}

TEST(HeapRelease, LargeWorkGivesItsFreedMemoryBackAndSmallWorkDoesNot) {
  releaseAfterLargeWork();  // what this thread did before
  const size_t base = residentBytes();
  const size_t kept = residentAfter(false);
  const size_t given = residentAfter(true);
  EXPECT_GT(kept, base + (32u << 20)) << "without a release the pages stay";
  EXPECT_LT(given, base + (16u << 20));

  noteLarge(kLargeWork - 1);
  EXPECT_FALSE(releaseAfterLargeWork());
  noteLarge(kLargeWork / 2);
  EXPECT_FALSE(releaseAfterLargeWork()) << "each scope counts its own work";
  noteLarge(kLargeWork / 2);
  noteLarge(kLargeWork / 2);
  EXPECT_TRUE(releaseAfterLargeWork());
}

}  // namespace
}  // namespace zyt::heap
