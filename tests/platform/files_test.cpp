#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/random.h"
#include "platform/root.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

using test::TempRoot;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SysPath, PrefixesTheRoot) {
  const auto saved = test::getEnv("ZYT_ROOT");
  struct Case {
    std::optional<std::string> root;
    std::string in, want;
  } cases[] = {
      {std::nullopt, "/etc/zyt/config.json", "/etc/zyt/config.json"},
      {"", "/etc/zyt/config.json", "/etc/zyt/config.json"},
      {"/tmp/r", "/etc/zyt/config.json", "/tmp/r/etc/zyt/config.json"},
      {"/tmp/r/", "/etc/zyt", "/tmp/r/etc/zyt"},
      {"/", "/proc/net/route", "/proc/net/route"},
      {"/tmp/r", "/", "/tmp/r/"},
      {"/tmp/r", "relative/x", "relative/x"},
  };
  for (const auto& c : cases) {
    test::setEnv("ZYT_ROOT", c.root);
    EXPECT_EQ(sysPath(c.in), c.want) << c.root.value_or("(unset)") << " " << c.in;
  }
  test::setEnv("ZYT_ROOT", saved);
}

TEST(ErrnoText, GoWording) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {EEXIST, "file exists"},               {EROFS, "read-only file system"},
      {ENOSPC, "no space left on device"},   {EXDEV, "invalid cross-device link"},
      {ENOTEMPTY, "directory not empty"},    {EPERM, "operation not permitted"},
      {EDOTDOT, "RFS specific error"},       {9999, "errno 9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.err), c.want) << c.err;
  EXPECT_EQ(pathError("open", "/etc/zyt/admin.json", ENOENT).message(),
            "open /etc/zyt/admin.json: no such file or directory");
}

TEST(ReadFile, ContentAndErrors) {
  TempRoot root;
  std::string binary("a\0b\xff", 4);
  root.write("/f", binary);
  std::string out;
  EXPECT_FALSE(readFile(root.path("/f"), out));
  EXPECT_EQ(out, binary);

  EXPECT_EQ(readFile(root.path("/missing"), out).message(),
            "open " + root.path("/missing") + ": no such file or directory");
  EXPECT_EQ(readFile(root.dir(), out).message(), "read " + root.dir() + ": is a directory");
}

TEST(WriteFile, CreatesWithUmaskAndKeepsExistingMode) {
  TempRoot root;
  const std::string p = root.path("/new");
  ASSERT_FALSE(writeFile(p, "one", 0666));
  EXPECT_EQ(modeOf(p), 0644u);  // umask 022

  ASSERT_FALSE(chmodFile(p, 0640));
  ASSERT_FALSE(writeFile(p, "x", 0600));
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(root.read("/new"), "x");  // truncated

  EXPECT_EQ(writeFile(root.path("/no/dir/f"), "x", 0644).message(),
            "open " + root.path("/no/dir/f") + ": no such file or directory");
}

TEST(ReplaceFile, ModeIsExactAndStricterModeIsKept) {
  struct Case {
    std::optional<mode_t> existing;
    mode_t requested;
    bool keepStricter;
    mode_t want;
  } cases[] = {
      {std::nullopt, 0660, false, 0660},  // exact bits, no umask
      {std::nullopt, 0600, true, 0600},
      {0600, 0644, false, 0644},
      {0600, 0644, true, 0600},
      {0640, 0604, true, 0600},  // neither more readable than before nor than asked
      {0644, 0600, true, 0600},
  };
  for (const auto& c : cases) {
    TempRoot root;
    const std::string p = root.path("/etc/zyt/secret");
    if (c.existing) root.write("/etc/zyt/secret", "old", *c.existing);
    else ASSERT_FALSE(mkdirAll(root.path("/etc/zyt"), 0755));
    ReplaceOptions opts;
    opts.mode = c.requested;
    opts.keepStricterMode = c.keepStricter;
    ASSERT_FALSE(replaceFile(p, "new", opts));
    EXPECT_EQ(root.read("/etc/zyt/secret"), "new");
    EXPECT_EQ(modeOf(p), c.want) << std::oct << c.existing.value_or(0) << " " << c.requested;
    EXPECT_FALSE(root.exists("/etc/zyt/secret.tmp"));
  }
}

TEST(ReplaceFile, KeepsTheOwnerAndGroupOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempRoot root;
  const std::string p = root.path("/etc/zyt/config.json");
  root.write("/etc/zyt/config.json", "{}", 0640);
  ASSERT_EQ(::chown(p.c_str(), 0, 4), 0);  // root:adm
  ASSERT_FALSE(replaceFile(p, "{\"a\":1}",
                           ReplaceOptions{.mode = 0640, .tmpPath = "", .keepStricterMode = true}));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Owned by someone else entirely: the replacement is theirs too.
  ASSERT_EQ(::chown(p.c_str(), 1234, 5678), 0);
  ASSERT_FALSE(replaceFile(p, "{}", ReplaceOptions{.mode = 0600, .tmpPath = ""}));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // A new file is the writer's own.
  const std::string fresh = root.path("/etc/zyt/fresh");
  ASSERT_FALSE(replaceFile(fresh, "x"));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ::getegid());
}

TEST(ReplaceFile, UsesTheGivenSibling) {
  TempRoot root;
  root.write("/etc/zyt/config.json", "{}");
  ReplaceOptions opts;
  opts.tmpPath = root.path("/etc/zyt/.config.json.new");
  ASSERT_FALSE(replaceFile(root.path("/etc/zyt/config.json"), "{\"a\":1}", opts));
  EXPECT_EQ(root.read("/etc/zyt/config.json"), "{\"a\":1}");
  std::vector<std::string> names;
  ASSERT_FALSE(readDir(root.path("/etc/zyt"), names));
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(ReplaceFile, FailedWriteLeavesTheOldFile) {
  TempRoot root;
  root.write("/etc/zyt/config.json", "old");
  const std::string p = root.path("/etc/zyt/config.json");

  // A file size limit makes the write itself fail half way.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error e = replaceFile(p, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  EXPECT_EQ(e.message(), "write " + p + ".tmp: file too large");
  EXPECT_EQ(root.read("/etc/zyt/config.json"), "old");
  EXPECT_FALSE(root.exists("/etc/zyt/config.json.tmp"));

  // The sibling cannot be created.
  ReplaceOptions opts;
  opts.tmpPath = root.path("/missing/config.json.tmp");
  EXPECT_EQ(replaceFile(p, "new", opts).message(),
            "open " + opts.tmpPath + ": no such file or directory");
  EXPECT_EQ(root.read("/etc/zyt/config.json"), "old");

  // The rename fails: the target is a directory.
  ASSERT_FALSE(mkdirAll(root.path("/etc/zyt/dir/sub"), 0755));
  const std::string d = root.path("/etc/zyt/dir");
  EXPECT_EQ(replaceFile(d, "new").message(), "rename " + d + ".tmp " + d + ": is a directory");
  EXPECT_FALSE(root.exists("/etc/zyt/dir.tmp"));
}

TEST(ReplaceFile, NeverWritesThroughALinkAtTheSibling) {
  TempRoot root;
  root.write("/victim", "keep");
  root.write("/etc/zyt/admin.json", "old");
  const std::string p = root.path("/etc/zyt/admin.json");
  ASSERT_EQ(::symlink(root.path("/victim").c_str(), (p + ".tmp").c_str()), 0);
  ReplaceOptions opts;
  opts.mode = 0600;
  EXPECT_EQ(replaceFile(p, "secret", opts).message(),
            "open " + p + ".tmp: too many levels of symbolic links");
  EXPECT_EQ(root.read("/victim"), "keep");
  EXPECT_EQ(root.read("/etc/zyt/admin.json"), "old");
}

TEST(MkdirAll, CreatesMissingAndLeavesExisting) {
  TempRoot root;
  ASSERT_FALSE(mkdirAll(root.path("/var/lib/zyt"), 0755));
  ASSERT_FALSE(chmodFile(root.path("/var/lib/zyt"), 0750));
  ASSERT_FALSE(mkdirAll(root.path("/var/lib/zyt/openvpn/"), 0700));
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt")), 0750u);
  EXPECT_EQ(modeOf(root.path("/var/lib/zyt/openvpn")), 0700u);
  EXPECT_FALSE(mkdirAll(root.path("/var/lib/zyt/openvpn"), 0755));  // exists: fine

  root.write("/var/lib/file", "");
  const std::string f = root.path("/var/lib/file");
  EXPECT_EQ(mkdirAll(f, 0755).message(), "mkdir " + f + ": not a directory");
  EXPECT_EQ(mkdirAll(f + "/sub/dir", 0755).message(), "mkdir " + f + ": not a directory");
}

TEST(RemoveRenameChmod, ResultsAndErrorTexts) {
  TempRoot root;
  root.write("/a", "1");
  ASSERT_FALSE(mkdirAll(root.path("/empty"), 0755));
  ASSERT_FALSE(mkdirAll(root.path("/full/x"), 0755));
  const std::string a = root.path("/a"), b = root.path("/b"), missing = root.path("/missing");
  const std::string full = root.path("/full");

  EXPECT_FALSE(renameFile(a, b));
  EXPECT_EQ(root.read("/b"), "1");
  EXPECT_EQ(renameFile(a, b).message(),
            "rename " + a + " " + b + ": no such file or directory");
  EXPECT_EQ(renameFile(b, full).message(), "rename " + b + " " + full + ": is a directory");

  EXPECT_FALSE(chmodFile(b, 04750));
  EXPECT_EQ(modeOf(b), 04750u);
  EXPECT_EQ(chmodFile(missing, 0644).message(), "chmod " + missing + ": no such file or directory");

  EXPECT_TRUE(fileExists(b));
  EXPECT_FALSE(removeFile(b));
  EXPECT_FALSE(fileExists(b));
  EXPECT_FALSE(removeFile(root.path("/empty")));
  EXPECT_EQ(removeFile(missing).message(), "remove " + missing + ": no such file or directory");
  EXPECT_EQ(removeFile(full).message(), "remove " + full + ": directory not empty");
  root.write("/plain", "");
  EXPECT_EQ(removeFile(root.path("/plain/x")).message(),
            "remove " + root.path("/plain/x") + ": not a directory");
}

TEST(ReadDir, SortedByteOrder) {
  TempRoot root;
  for (const char* n : {"b", "B", "a.b", "a", "\xc3\xa9", "_"}) {
    root.write(std::string("/d/") + n, "");
  }
  ASSERT_FALSE(mkdirAll(root.path("/d/sub"), 0755));
  std::vector<std::string> names;
  ASSERT_FALSE(readDir(root.path("/d"), names));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "a.b", "b", "sub", "\xc3\xa9"}));
  EXPECT_EQ(readDir(root.path("/none"), names).message(),
            "open " + root.path("/none") + ": no such file or directory");
}

TEST(Random, HexIsLowerCaseAndFresh) {
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hexEncode(""), "");
  const std::string a = randomHex(24), b = randomHex(24);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(TempRootSupport, SetsRootAndCleansUp) {
  const auto before = test::getEnv("ZYT_ROOT");
  std::string dir;
  {
    TempRoot root;
    dir = root.dir();
    EXPECT_EQ(sysPath("/etc/zyt/config.json"), dir + "/etc/zyt/config.json");
    EXPECT_EQ(root.path("/etc/zyt/config.json"), sysPath("/etc/zyt/config.json"));
    root.write("/etc/zyt/admin.json", "{}", 0600);
    EXPECT_TRUE(root.exists("/etc/zyt/admin.json"));
    EXPECT_FALSE(root.exists("/etc/zyt/other"));
    EXPECT_EQ(root.read("/etc/zyt/admin.json"), "{}");
    EXPECT_EQ(modeOf(root.path("/etc/zyt/admin.json")), 0600u);
  }
  EXPECT_EQ(test::getEnv("ZYT_ROOT"), before);
  EXPECT_FALSE(fileExists(dir));
}

// A text made piece by piece arrives whole: small pieces gather, a large
// one goes straight through, and the order holds across both; a failed
// write is reported by the writer that made the sink.
TEST(FileSink, PiecesArriveInOrderAndAFailureIsReported) {
  TempRoot root;
  const std::string big(300 << 10, 'x');
  std::string want;
  const TextProducer produce = [&](FileSink& out) {
    for (int i = 0; i < 20000; ++i) out.append("line " + std::to_string(i) + "\n");
    out.append(big);
    out.append("tail\n");
  };
  for (int i = 0; i < 20000; ++i) want += "line " + std::to_string(i) + "\n";
  want += big + "tail\n";
  ASSERT_FALSE(writeFile(root.path("/a"), produce, 0644));
  EXPECT_EQ(root.read("/a"), want);
  ASSERT_FALSE(writeSibling(root.path("/b"), produce, {}));
  EXPECT_EQ(root.read("/b.tmp"), want);
  EXPECT_EQ(writeFile("/dev/full", produce, 0644).message(),
            "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace zyt
