#include "platform/written_files.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

const WrittenFile& kPlain = declareWrittenFile("/etc/wf-test/plain.conf", 0640, {"/etc/wf-test/.plain.new"});
const WrittenFile& kPerTunnel = declareWrittenFile("/etc/wf-test/tunnels/*.conf", 0600);
const WrittenFile& kPerClient =
    declareWrittenFile("/etc/wf-test/clients/*", 0644, {.scratch = {"/etc/wf-test/clients/.*.tmp"}, .onlyOwnScratch = true});
const bool kTree = (declareWrittenTree("/var/cache/wf-test"), true);
[[maybe_unused]] const WrittenFile& kTreeClients = declareWrittenFile(
    "/var/cache/wf-test/clients/*", 0644, {.scratch = {"/var/cache/wf-test/clients/.*.tmp"}, .onlyOwnScratch = true});

TEST(WrittenFiles, AWriteIsDeclaredOnlyWhereAWriterSaysSo) {
  ASSERT_TRUE(kTree);
  struct Case {
    const char* path;
    const char* sibling;
    bool declared;
  };
  const Case cases[] = {
      {"/etc/wf-test/plain.conf", "", true},
      {"/etc/wf-test/plain.conf", "/etc/wf-test/plain.conf.tmp", true},
      {"/etc/wf-test/plain.conf", "/etc/wf-test/.plain.new", true},
      {"/etc/wf-test/plain.conf", "/etc/wf-test/plain.conf.part", false},
      {"/etc/wf-test/other.conf", "", false},
      {"/etc/wf-test/tunnels/wg0.conf", "/etc/wf-test/tunnels/wg0.conf.tmp", true},
      {"/etc/wf-test/tunnels/.wg0.conf", "", false},
      {"/etc/wf-test/tunnels/sub/wg0.conf", "", false},
      {"/etc/wf-test/tunnels/wg0.key", "", false},
      // A client may be called "x.tmp": the writer's default sibling is no name of its own here.
      {"/etc/wf-test/clients/alice", "/etc/wf-test/clients/.alice.tmp", true},
      {"/etc/wf-test/clients/alice", "/etc/wf-test/clients/alice.tmp", false},
      {"/var/cache/wf-test/icons/a.png", "/var/cache/wf-test/icons/a.png.tmp", true},
      {"/var/cache/wf-test", "", false},
      {"/var/lib/zyt/anything.json", "", true},
      {"/var/lib/zyt/scratch/zyt-feed-1", "", true},
      {"/tmp/zyt-x.nft", "", true},
      {"/etc/passwd", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writeIsDeclared(c.path, c.sibling), c.declared) << c.path << " " << c.sibling;
  }
}

TEST(WrittenFilesDeathTest, AStrictWriterRefusesAFileNoWriterDeclares) {
  test::TempRoot root;
  root.write("/etc/wf-test/.keep", "");
  setStrictWritesForTest(true);
  EXPECT_FALSE(replaceFile(root.path(kPlain.path), "x", {.mode = kPlain.mode}));
  EXPECT_DEATH((void)writeFile(root.path("/etc/wf-test/undeclared.conf"), "x", 0644),
               "write of /etc/wf-test/undeclared.conf: no writer declares it");
  EXPECT_DEATH((void)replaceFile(root.path(kPlain.path), "x", {.tmpPath = root.path("/etc/wf-test/plain.part")}),
               "write of /etc/wf-test/plain.conf through /etc/wf-test/plain.part");
  // Beside the root the check has nothing to say.
  EXPECT_FALSE(writeFile(root.dir() + "-beside", "x", 0600));
  ::unlink((root.dir() + "-beside").c_str());
  setStrictWritesForTest(false);
}

// The sweep of a pattern's files takes its writers' scratch of each and
// nothing that only looks alike.
TEST(WrittenFiles, TheSweepOfAPatternTakesOnlyItsScratch) {
  test::TempRoot root;
  const std::vector<std::string> own = {"/etc/wf-test/tunnels/wg0.conf.tmp", "/etc/wf-test/tunnels/wg1.conf.zyt-old",
                                        "/etc/wf-test/clients/.alice.tmp"};
  const std::vector<std::string> kept = {"/etc/wf-test/tunnels/wg0.conf", "/etc/wf-test/tunnels/.wg0.conf.tmp",
                                         "/etc/wf-test/tunnels/notes.tmp", "/etc/wf-test/clients/alice",
                                         "/etc/wf-test/clients/bob.tmp"};
  for (const std::string& f : own) root.write(f, "scratch");
  for (const std::string& f : kept) root.write(f, "kept");
  removeWrittenScratch(kPerTunnel);
  removeWrittenScratch(kPerClient);
  for (const std::string& f : own) EXPECT_FALSE(root.exists(f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(root.exists(f)) << f;
}

// A tree's sweep takes every scratch name below it, but a file a writer
// names after a user is that user's, whatever it is called.
TEST(WrittenFiles, TheSweepOfATreeKeepsFilesNamedByUsers) {
  test::TempRoot root;
  const std::vector<std::string> own = {"/var/cache/wf-test/icons/a.png.tmp", "/var/cache/wf-test/clients/.laptop.tmp",
                                        "/var/cache/wf-test/x.zyt-old"};
  const std::vector<std::string> kept = {"/var/cache/wf-test/icons/a.png", "/var/cache/wf-test/clients/laptop.tmp",
                                         "/var/cache/wf-test/clients/phone.zyt-old"};
  for (const std::string& f : own) root.write(f, "scratch");
  for (const std::string& f : kept) root.write(f, "kept");
  removeTreeScratch("/var/cache/wf-test");
  for (const std::string& f : own) EXPECT_FALSE(root.exists(f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(root.exists(f)) << f;
}

}  // namespace
}  // namespace zyt
