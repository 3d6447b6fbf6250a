#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_root.h"

namespace zyt {
namespace {

TEST(MappedFile, ViewsTheFileAndReportsWhatIsMissing) {
  test::TempRoot root;
  const std::string text = std::string(10000, 'a') + "\nend\n";
  root.write("/f", text);
  root.write("/empty", "");
  MappedFile f;
  ASSERT_FALSE(MappedFile::open(root.path("/f"), f));
  EXPECT_EQ(f.view(), text);
  // Moved, the mapping goes with it; the file it replaces is let go.
  MappedFile g;
  ASSERT_FALSE(MappedFile::open(root.path("/empty"), g));
  EXPECT_EQ(g.view(), "");
  g = std::move(f);
  EXPECT_EQ(g.view(), text);
  EXPECT_EQ(MappedFile::open(root.path("/missing"), g).message(),
            "open " + root.path("/missing") + ": no such file or directory");
  EXPECT_EQ(g.view(), "");
}

}  // namespace
}  // namespace zyt
