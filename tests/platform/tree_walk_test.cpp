// A tree passes only while it holds nothing but regular files and
// directories, at any depth; links are judged as links.
#include "platform/tree_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

TEST(TreeWalk, TheFirstMemberThatIsNotAFileOrADirectory) {
  struct Case {
    const char* name;
    std::function<int(const std::string& at)> make;  // 0 when made
  };
  const Case cases[] = {
      {"a link to a file", [](const std::string& at) { return ::symlink("/etc/hostname", at.c_str()); }},
      {"a link to a directory", [](const std::string& at) { return ::symlink("/etc", at.c_str()); }},
      {"a dangling link", [](const std::string& at) { return ::symlink("/nonexistent-zyt", at.c_str()); }},
      {"a pipe", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::makeTempDir("zyt-walk");
    ASSERT_FALSE(mkdirAll(dir + "/a/b", 0755));
    ASSERT_FALSE(writeFile(dir + "/a/file", "x", 0644));
    ASSERT_FALSE(writeFile(dir + "/a/b/file", "x", 0644));
    std::error_code ec;
    EXPECT_EQ(firstIrregularEntry(dir, ec), std::nullopt);
    EXPECT_FALSE(ec) << ec.message();

    ASSERT_EQ(c.make(dir + "/a/b/odd"), 0);
    EXPECT_EQ(firstIrregularEntry(dir, ec), dir + "/a/b/odd");
    EXPECT_FALSE(ec) << ec.message();
    std::filesystem::remove_all(dir);
  }
}

TEST(TreeWalk, AWalkThatCannotStartSaysSo) {
  std::error_code ec;
  EXPECT_EQ(firstIrregularEntry("/nonexistent-zyt-dir", ec), std::nullopt);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace zyt
