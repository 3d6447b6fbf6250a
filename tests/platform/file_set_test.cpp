#include "platform/file_set.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_root.h"

namespace zyt {
namespace {

namespace fs = std::filesystem;

// Every entry under `dir`: "d" for a directory, else the file's mode and text.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string data;
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "d";
    } else {
      (void)readFile(e.path().string(), data);
      out[rel] = fmt::format("{:o} {}", st.st_mode & 07777, data);
    }
  }
  return out;
}

enum class Op { Write, Sync, Rename, Link, Mkdir };
const char* opName(Op op) {
  switch (op) {
    case Op::Write: return "write";
    case Op::Sync: return "sync";
    case Op::Rename: return "rename";
    case Op::Link: return "link";
    case Op::Mkdir: return "mkdir";
  }
  return "?";
}

// Thrown by a seam that stands for the power going off.
struct PowerCut {};

// Counts the calls of one kind and fails (or cuts the power at) the n-th.
struct Fault {
  Op op;
  int nth;
  int err;
  bool cut = false;
  int seen = 0;
  bool hit = false;
  std::vector<std::string> events;  // "sync PATH", "rename FROM TO", ... in order

  int at(Op o, int real) {
    if (o != op || seen++ != nth) return real == 0 ? 0 : -1;
    hit = true;
    if (cut) throw PowerCut{};
    return err;
  }
  FileSetSeams seams() {
    FileSetSeams s;
    s.write = [this](const std::string& p, int fd, std::string_view d) {
      events.push_back("write " + p);
      if (int e = at(Op::Write, 0)) return e;
      return ::write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size()) ? 0 : errno;
    };
    s.sync = [this](const std::string& p, int fd) {
      events.push_back("sync " + p);
      (void)fd;  // what reaches the disk shows in the order of events
      return at(Op::Sync, 0);
    };
    s.rename = [this](const std::string& a, const std::string& b) {
      events.push_back("rename " + a + " " + b);
      if (int e = at(Op::Rename, 0)) return e;
      return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
    };
    s.link = [this](const std::string& a, const std::string& b) {
      events.push_back("link " + a + " " + b);
      if (int e = at(Op::Link, 0)) return e;
      return ::link(a.c_str(), b.c_str()) == 0 ? 0 : errno;
    };
    s.mkdir = [this](const std::string& p, mode_t m) {
      events.push_back("mkdir " + p);
      if (int e = at(Op::Mkdir, 0)) return e;
      return ::mkdir(p.c_str(), m) == 0 ? 0 : errno;
    };
    return s;
  }
};

class FileSetCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::makeTempDir("zyt-file-set");
    live_ = root_ + "/live";
    journal_ = root_ + "/state/commit.journal";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void writeOld() {
    std::error_code ec;
    fs::remove_all(live_, ec);
    fs::remove_all(root_ + "/state", ec);
    ASSERT_FALSE(mkdirAll(live_ + "/a", 0755));
    ASSERT_FALSE(mkdirAll(live_ + "/ui/js", 0755));
    ASSERT_FALSE(mkdirAll(root_ + "/state", 0755));
    ASSERT_FALSE(writeFile(live_ + "/a/one", "old one", 0644));
    ASSERT_FALSE(writeFile(live_ + "/a/two", "old two", 0640));
    ASSERT_FALSE(writeFile(live_ + "/a/gone", "going", 0644));
    ASSERT_FALSE(writeFile(live_ + "/ui/js/app.js", "old ui", 0644));
    // A release's new tree, made beside its place by the caller.
    ASSERT_FALSE(mkdirAll(live_ + "/ui.next/css", 0755));
    ASSERT_FALSE(writeFile(live_ + "/ui.next/css/app.css", "new ui", 0644));
    ASSERT_FALSE(writeFile(root_ + "/source", "new two", 0644));
  }
  // The set under test: a replacement from memory and from a file, a new file
  // in directories that do not exist yet, a directory, a removal and a tree.
  Error commit(FileSetSeams seams) {
    FileSet set({.journal = journal_, .seams = std::move(seams)});
    set.write(live_ + "/a/one", "new one", 0600);
    set.copy(live_ + "/a/two", root_ + "/source", 0644);
    set.write(live_ + "/b/c/three", "new three", 0644);
    set.directory(live_ + "/d", 0700);
    set.remove(live_ + "/a/gone");
    set.install(live_ + "/ui", live_ + "/ui.next");
    return set.commit();
  }
  std::map<std::string, std::string> oldTree() {
    return {{"a", "d"}, {"a/one", "644 old one"}, {"a/two", "640 old two"}, {"a/gone", "644 going"},
            {"ui", "d"}, {"ui/js", "d"}, {"ui/js/app.js", "644 old ui"},
            {"ui.next", "d"}, {"ui.next/css", "d"}, {"ui.next/css/app.css", "644 new ui"}};
  }
  std::map<std::string, std::string> newTree() {
    return {{"a", "d"}, {"a/one", "600 new one"}, {"a/two", "644 new two"}, {"b", "d"}, {"b/c", "d"},
            {"b/c/three", "644 new three"}, {"d", "d"},
            {"ui", "d"}, {"ui/css", "d"}, {"ui/css/app.css", "644 new ui"}};
  }

  std::string root_, live_, journal_;
};

TEST_F(FileSetCommit, EveryFailedOrCutStepLeavesAllOldOrAllNewAndNoScratch) {
  const struct {
    Op op;
    int err;
  } kinds[] = {{Op::Write, ENOSPC}, {Op::Write, EIO},   {Op::Sync, EIO},  {Op::Sync, ENOSPC},
               {Op::Rename, EIO},   {Op::Rename, ENOSPC}, {Op::Link, EPERM}, {Op::Link, ENOSPC},
               {Op::Mkdir, ENOSPC}};
  // The caller's own tree beside its place is the caller's to clear.
  const auto ours = [](std::map<std::string, std::string> t) {
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("ui.next"); });
    return t;
  };
  for (const auto& k : kinds) {
    for (bool cut : {false, true}) {
      int n = 0;
      for (;; ++n) {
        SCOPED_TRACE(fmt::format("{} #{} {}", opName(k.op), n, cut ? "power cut" : errnoText(k.err)));
        ASSERT_NO_FATAL_FAILURE(writeOld());
        Fault f{k.op, n, k.err, cut};
        Error err;
        bool powerCut = false;
        try {
          err = commit(f.seams());
        } catch (const PowerCut&) {
          powerCut = true;
        }
        if (!f.hit) {
          // Past the last call of this kind: the commit went through.
          EXPECT_FALSE(err) << err.message();
          EXPECT_EQ(tree(live_), newTree());
          break;
        }
        if (powerCut) {
          // The next start undoes what the journal says never finished and
          // sweeps the scratch; the set is then whole either way.
          EXPECT_FALSE(recoverFileSet(journal_));
          removeStaleSiblings(live_, true);
          const auto now = ours(tree(live_));
          if (now != newTree()) {
            EXPECT_EQ(now, ours(oldTree()));
          }
        } else {
          EXPECT_TRUE(err);
          EXPECT_EQ(ours(tree(live_)), ours(oldTree()));
        }
        EXPECT_FALSE(fileExists(journal_));
        EXPECT_FALSE(fileExists(journal_ + ".tmp"));
      }
      EXPECT_GT(n, 0) << opName(k.op) << ": the commit makes no such call";
    }
  }
}

// What reaches the disk before what: a staged file before its rename, the
// directory after the renames into it, and the journal before the first swap.
TEST_F(FileSetCommit, SyncsBeforeAndAfterTheRenames) {
  ASSERT_NO_FATAL_FAILURE(writeOld());
  Fault f{Op::Write, -1, 0};
  ASSERT_FALSE(commit(f.seams()));
  const auto index = [&f](const std::string& ev) {
    const auto it = std::find(f.events.begin(), f.events.end(), ev);
    return it == f.events.end() ? -1 : static_cast<int>(it - f.events.begin());
  };
  const auto last = [&f](const std::string& ev) {
    const auto it = std::find(f.events.rbegin(), f.events.rend(), ev);
    return it == f.events.rend() ? -1 : static_cast<int>(f.events.rend() - it - 1);
  };
  for (const char* name : {"/a/one", "/a/two", "/b/c/three"}) {
    const std::string target = live_ + name, staged = target + ".zyt-new";
    SCOPED_TRACE(name);
    const int sync = index("sync " + staged), rename = index("rename " + staged + " " + target);
    ASSERT_GE(sync, 0);
    EXPECT_LT(sync, rename);
    EXPECT_LT(index("rename " + journal_ + ".tmp " + journal_), rename);
    EXPECT_GT(last("sync " + target.substr(0, target.rfind('/'))), rename);
  }
  EXPECT_GE(index("sync " + live_ + "/ui.next/css/app.css"), 0);
  EXPECT_GT(last("sync " + live_), index("rename " + live_ + "/ui.next " + live_ + "/ui"));
  // Committed: nothing beside the targets but what the caller left.
  EXPECT_EQ(tree(live_), newTree());
  EXPECT_FALSE(fileExists(journal_));
}

TEST(FileSetNames, ScratchSiblingsAndTheirSweep) {
  for (const char* name : {"config.json.tmp", ".wg0.conf.tmp", "zyt.conf.zyt-new", "admin.json.zyt-old",
                           "kea-dhcp4.conf.zyt-restore"}) {
    EXPECT_TRUE(isScratchSibling(name)) << name;
  }
  for (const char* name : {"config.json", ".tmp", "tmp", "a.tmpl", "zyt-new", "README.txt"}) {
    EXPECT_FALSE(isScratchSibling(name)) << name;
  }
  test::TempRoot root;
  root.write("/etc/zyt/config.json", "{}");
  root.write("/etc/zyt/config.json.tmp", "{");
  root.write("/etc/zyt/filter/dns_blocklist.json.tmp", "[");
  ASSERT_FALSE(mkdirAll(root.path("/etc/zyt/keep.tmp"), 0755));  // a directory is nobody's scratch
  removeStaleSiblings(root.path("/etc/zyt"), false);
  EXPECT_FALSE(fileExists(root.path("/etc/zyt/config.json.tmp")));
  EXPECT_TRUE(fileExists(root.path("/etc/zyt/filter/dns_blocklist.json.tmp")));
  removeStaleSiblings(root.path("/etc/zyt"), true);
  EXPECT_FALSE(fileExists(root.path("/etc/zyt/filter/dns_blocklist.json.tmp")));
  EXPECT_TRUE(fileExists(root.path("/etc/zyt/config.json")));
  EXPECT_TRUE(fileExists(root.path("/etc/zyt/keep.tmp")));
}

}  // namespace
}  // namespace zyt
