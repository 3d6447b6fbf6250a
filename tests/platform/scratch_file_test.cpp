// Scratch directories in shared directories are made new and private, and go
// with all they hold.
#include "platform/scratch_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/files.h"

namespace zyt {
namespace {

TEST(ScratchDirTest, IsPrivateAndGoesWithWhatItHolds) {
  struct stat st {};
  std::string made;
  {
    ScratchDir scratch;
    ASSERT_FALSE(ScratchDir::create("zyt-scratch-dir-", scratch));
    made = scratch.path();
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_FALSE(writeFile(made + "/f", "x", 0644));
  }
  EXPECT_FALSE(fileExists(made));
}

}  // namespace
}  // namespace zyt
