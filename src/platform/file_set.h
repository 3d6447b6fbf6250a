#pragma once
// Replacing several files as one: all of them or none, and durably. Each new
// file is written beside its target and synced, with its directory; a journal
// naming the set is on disk before the first target changes; the targets are
// swapped in order, each old copy kept beside it; the journal's removal is the
// moment the set is committed, and only then do the old copies go. A failed
// step puts back every target already swapped; a crash is undone at the next
// start by recoverFileSet(), which reads the journal.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zyt {

// The system calls a commit makes, for a test to fail any one of them. Each
// answers 0 or an errno; an unset one is the system call itself.
struct FileSetSeams {
  std::function<int(const std::string& path, int fd, std::string_view data)> write;
  std::function<int(const std::string& path, int fd)> sync;  // files and directories
  std::function<int(const std::string& from, const std::string& to)> rename;
  std::function<int(const std::string& existing, const std::string& to)> link;
  std::function<int(const std::string& path, mode_t mode)> mkdir;
};

struct FileSetOptions {
  // Written first, removed last: its presence at start-up means a commit
  // never finished.
  std::string journal;
  // The old copy of each replaced target is target + this suffix. Kept after
  // the commit when keepOld is set (a later rollback of its own uses them).
  std::string oldSuffix = ".zyt-old";
  bool keepOld = false;
  FileSetSeams seams;
};

// Names the file sets and the atomic writers (replaceFile) give their work
// in progress beside a target: never the appliance's own files.
inline constexpr std::string_view kNewSuffix = ".zyt-new";
// Every name a file set leaves beside its targets.
inline constexpr std::string_view kFileSetSuffixes[] = {kNewSuffix, ".zyt-old", ".zyt-restore"};
bool isScratchSibling(std::string_view name);

namespace detail {
struct FileSetJournalEntry {
  char kind;  // 'F' a file or tree put in place, 'R' a removal, 'D' a made directory
  bool existed;
  std::string target;
};
}  // namespace detail

class FileSet {
 public:
  explicit FileSet(FileSetOptions opts);
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // `target` gets `data` with exactly `mode`; an existing target's owner and
  // group stay (run as root).
  void write(std::string target, std::string data, mode_t mode);
  // `target` gets the content of the file `source`.
  void copy(std::string target, std::string source, mode_t mode);
  // `target` becomes `prepared`, a file or a directory tree the caller made
  // beside it (same file system); it is synced whole before the swap.
  void install(std::string target, std::string prepared);
  // A directory that must stand; one the commit makes goes again when it fails.
  void directory(std::string target, mode_t mode);
  // `target` goes with the set.
  void remove(std::string target);

  // Stages, swaps and commits, in the order the entries were added. On an
  // error nothing of the set stays: every target is as it was.
  Error commit();

 private:
  enum class Kind { Write, Copy, Install, Dir, Remove };
  struct Entry {
    Kind kind;
    std::string target, source, data;
    mode_t mode = 0;
    bool existed = false, isDir = false, staged = false, made = false;
  };
  void prepare(Entry& e);
  Error stage(Entry& e);
  Error swap(Entry& e);
  Error rollBack();
  Error syncDirs();
  std::vector<detail::FileSetJournalEntry> journalEntries(bool reachedOnly) const;
  std::string journalText() const;
  std::string staging(const Entry& e) const;
  std::string old(const Entry& e) const;

  FileSetOptions o_;
  std::vector<Entry> entries_;
};

// Undoes a commit that the journal says never finished: every target back as
// it was, the staged files and old copies gone, then the journal. A missing
// journal is nothing to do.
Error recoverFileSet(const std::string& journal);

// Start-up, after recoverFileSet: the scratch siblings (isScratchSibling)
// that a writer killed half-way left in `dir` and, with `recursive`, below it.
// For a directory all of whose files are the service's own; a file `keep`
// answers true for stays.
void removeStaleSiblings(const std::string& dir, bool recursive,
                         const std::function<bool(const std::string& path)>& keep = {});

// Start-up, after recoverFileSet, where a file set may have written any
// file: the file sets' own siblings (".zyt-new", ".zyt-old", ".zyt-restore")
// beside `path` when it is a file, or below it when it is a directory. No
// other name is touched.
void removeFileSetSiblings(const std::string& path);

// Removes `path` when it is scratch a writer left: a file, or a tree a file
// set moved aside. Nothing when it is missing.
void removeScratch(const std::string& path);

}  // namespace zyt
