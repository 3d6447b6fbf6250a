// Scratch files in shared directories are made new, never written through
// what stood at their name.
#include "platform/scratch_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

TEST(ScratchFileTest, ReplacesALinkAndSetsTheModeExactly) {
  const std::string dir = test::makeTempDir("zyt-scratch");
  const std::string victim = dir + "/victim", path = dir + "/zyt-x.nft";
  ASSERT_FALSE(writeFile(victim, "keep\n", 0600));
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_FALSE(writeScratchFile(path, "table inet t {\n}\n", 0644));
  std::string got;
  ASSERT_FALSE(readFile(victim, got));
  EXPECT_EQ(got, "keep\n");
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "table inet t {\n}\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);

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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zyt
