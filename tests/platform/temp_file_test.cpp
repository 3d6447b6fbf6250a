#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "platform/files.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(TempFile, UniqueNamesPrivateAndGoneAtTheEnd) {
  test::TempRoot root;
  const std::string dir = root.dir();
  std::set<std::string> names;
  std::string kept;
  {
    TempFile a, b;
    ASSERT_FALSE(TempFile::create(dir, "zyt-preview-*.nft", a));
    ASSERT_FALSE(TempFile::create(dir, "zyt-preview-*.nft", b));
    for (const TempFile* f : {&a, &b}) {
      names.insert(f->path());
      EXPECT_TRUE(RE2::FullMatch(f->path(), RE2::QuoteMeta(dir) + "/zyt-preview-[0-9]+\\.nft"))
          << f->path();
      EXPECT_EQ(modeOf(f->path()) & 0777, 0600u);
    }
    EXPECT_EQ(names.size(), 2u);
    ASSERT_FALSE(a.write("one "));
    ASSERT_FALSE(a.write("two"));
    ASSERT_FALSE(a.close());
    std::string text;
    ASSERT_FALSE(readFile(a.path(), text));
    EXPECT_EQ(text, "one two");
    TempFile moved = std::move(b);  // the moved-from object removes nothing
    kept = moved.path();
    EXPECT_TRUE(fileExists(kept));
  }
  for (const auto& n : names) EXPECT_FALSE(fileExists(n)) << n;

  // No "*": the number goes at the end. "" is $TMPDIR.
  const auto old = test::getEnv("TMPDIR");
  test::setEnv("TMPDIR", dir);
  {
    TempFile c;
    ASSERT_FALSE(TempFile::create("", "x", c));
    EXPECT_TRUE(RE2::FullMatch(c.path(), RE2::QuoteMeta(dir) + "/x[0-9]+")) << c.path();
  }
  test::setEnv("TMPDIR", old);
}

TEST(TempFile, FailuresReadAsTheOpenThatFailed) {
  test::TempRoot root;
  TempFile f;
  const Error err = TempFile::create(root.dir() + "/missing", "zyt-alias-reapply-*.nft", f);
  EXPECT_TRUE(RE2::FullMatch(err.message(), "open " + RE2::QuoteMeta(root.dir()) +
                                                "/missing/zyt-alias-reapply-[0-9]+\\.nft: no "
                                                "such file or directory"))
      << err.message();
  EXPECT_EQ(TempFile::create(root.dir(), "a/b*", f).message(), "pattern contains path separator");
}

TEST(TempFile, AFixedNameIsMadeNewNeverThroughALinkAndStays) {
  test::TempRoot root;
  root.write("/victim", "keep\n");
  const std::string victim = root.path("/victim");
  const std::string linked = root.path("/scratch.nft");
  const std::string stale = root.path("/stale.nft");
  ASSERT_EQ(::symlink(victim.c_str(), linked.c_str()), 0);
  root.write("/stale.nft", "old text that is longer\n", 0666);
  for (const std::string& path : {linked, stale}) {
    SCOPED_TRACE(path);
    {
      TempFile f;
      ASSERT_FALSE(TempFile::createAt(path, 0644, f));
      ASSERT_FALSE(f.write("new\n"));
    }
    EXPECT_TRUE(S_ISREG(modeOf(path)));
    EXPECT_EQ(modeOf(path) & 0777, 0644u);
    EXPECT_EQ(root.read(path.substr(root.dir().size())), "new\n");
  }
  EXPECT_EQ(root.read("/victim"), "keep\n");
}

}  // namespace
}  // namespace zyt
