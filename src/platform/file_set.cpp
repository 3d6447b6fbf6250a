#include "platform/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/text.h"

#include <fmt/core.h>

namespace zyt {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalHead = "zyt-file-set 1";

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool lexists(const std::string& p, struct stat* st = nullptr) {
  struct stat s {};
  const bool ok = ::lstat(p.c_str(), &s) == 0;
  if (st != nullptr) *st = s;
  return ok;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return lexists(p, &st) && S_ISDIR(st.st_mode);
}

void removeTree(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The seams with the system calls in every unset place.
struct Calls {
  explicit Calls(const FileSetSeams& s) : s_(s) {}
  int write(const std::string& path, int fd, std::string_view data) const {
    if (s_.write) return s_.write(path, fd, data);
    return writeFully(fd, data);
  }
  int sync(const std::string& path, int fd) const {
    if (s_.sync) return s_.sync(path, fd);
    // Some file systems cannot sync a directory; nothing more can be done.
    return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  }
  int rename(const std::string& from, const std::string& to) const {
    if (s_.rename) return s_.rename(from, to);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int link(const std::string& existing, const std::string& to) const {
    if (s_.link) return s_.link(existing, to);
    return ::link(existing.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int mkdir(const std::string& path, mode_t mode) const {
    if (s_.mkdir) return s_.mkdir(path, mode);
    return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  }
  // Opens `path` (a file or a directory) read-only and syncs it.
  int syncPath(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    const int err = sync(path, fd);
    ::close(fd);
    return err;
  }

 private:
  const FileSetSeams& s_;
};

Error callError(std::string_view op, const std::string& path, int err) {
  return pathError(op, path, err);
}

Error renameError(const std::string& from, const std::string& to, int err) {
  return Error("rename " + from + " " + to + ": " + errnoText(err));
}

// Every file and directory of a tree made by the caller, synced.
Error syncTree(const Calls& c, const std::string& top) {
  std::vector<std::string> paths{top};
  if (isDir(top)) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec)) continue;
      paths.push_back(it->path().string());
    }
    if (ec) return callError("walk", top, ec.value());
  }
  for (const std::string& p : paths) {
    if (const int err = c.syncPath(p)) return callError("sync", p, err);
  }
  return {};
}

using JournalEntry = detail::FileSetJournalEntry;

Error writeJournal(const Calls& c, const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return callError("open", tmp, errno);
  int err = c.write(tmp, fd, text);
  Error failure = err ? callError("write", tmp, err) : Error();
  if (!failure && (err = c.sync(tmp, fd))) failure = callError("sync", tmp, err);
  ::close(fd);
  if (!failure && (err = c.rename(tmp, path))) failure = renameError(tmp, path, err);
  if (!failure && (err = c.syncPath(parentOf(path)))) failure = callError("sync", parentOf(path), err);
  if (failure) {
    ::unlink(tmp.c_str());
    ::unlink(path.c_str());
  }
  return failure;
}

// Puts one entry back as it was before the commit touched it; what can be
// read off the disk decides, so that a crash's recovery and a failed step's
// roll-back are the same walk. The first failure is kept.
void putBack(const Calls& c, const JournalEntry& e, const std::string& oldSuffix, Error& first) {
  const std::string old = e.target + oldSuffix;
  const auto note = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  if (e.kind == 'D') {
    if (::rmdir(e.target.c_str()) != 0 && errno != ENOENT) note(callError("remove", e.target, errno));
    return;
  }
  if (e.kind == 'F') {
    const std::string staged = e.target + std::string(kNewSuffix);
    if (lexists(staged)) removeTree(staged);
  }
  if (e.existed) {
    struct stat o {}, t {};
    if (!lexists(old, &o)) return;  // the target was never touched
    // The old copy linked, the new file not yet renamed over it: two names
    // of one file, which rename(2) would leave both.
    if (lexists(e.target, &t) && o.st_ino == t.st_ino && o.st_dev == t.st_dev) {
      if (::unlink(old.c_str()) != 0) note(callError("remove", old, errno));
      return;
    }
    if (S_ISDIR(t.st_mode) && S_ISDIR(o.st_mode)) removeTree(e.target);
    if (const int err = c.rename(old, e.target)) note(renameError(old, e.target, err));
  } else if (e.kind == 'F' && lexists(e.target)) {
    removeTree(e.target);
  }
}

Error readJournal(const std::string& path, std::string& oldSuffix, std::vector<JournalEntry>& out) {
  std::string text;
  if (Error e = readFile(path, text)) return e;
  const std::vector<std::string> lines = text::split(text, "\n");
  if (lines.empty() || lines[0] != kJournalHead) return Error(path + ": not a file-set journal");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty()) continue;
    if (l.starts_with("old ")) {
      oldSuffix = l.substr(4);
      continue;
    }
    if (l.size() < 5 || l[1] != ' ' || l[3] != ' ' || std::string_view("FRD").find(l[0]) == std::string_view::npos) {
      return Error(path + ": unreadable line " + text::quote(l));
    }
    out.push_back({l[0], l[2] == '1', l.substr(4)});
  }
  if (oldSuffix.empty()) return Error(path + ": no old-copy suffix");
  return {};
}

bool fileSetSibling(std::string_view name) {
  for (std::string_view s : kFileSetSuffixes) {
    if (name.size() > s.size() && name.ends_with(s)) return true;
  }
  return false;
}

}  // namespace

bool isScratchSibling(std::string_view name) {
  return fileSetSibling(name) || (name.size() > 4 && name.ends_with(".tmp"));
}

FileSet::FileSet(FileSetOptions opts) : o_(std::move(opts)) {}

void FileSet::write(std::string target, std::string data, mode_t mode) {
  entries_.push_back({Kind::Write, std::move(target), {}, std::move(data), mode});
}
void FileSet::copy(std::string target, std::string source, mode_t mode) {
  entries_.push_back({Kind::Copy, std::move(target), std::move(source), {}, mode});
}
void FileSet::install(std::string target, std::string prepared) {
  entries_.push_back({Kind::Install, std::move(target), std::move(prepared), {}, 0});
}
void FileSet::directory(std::string target, mode_t mode) {
  entries_.push_back({Kind::Dir, std::move(target), {}, {}, mode});
}
void FileSet::remove(std::string target) {
  entries_.push_back({Kind::Remove, std::move(target), {}, {}, 0});
}

std::string FileSet::staging(const Entry& e) const {
  return e.kind == Kind::Install ? e.source : e.target + std::string(kNewSuffix);
}
std::string FileSet::old(const Entry& e) const { return e.target + o_.oldSuffix; }

void FileSet::prepare(Entry& e) {
  struct stat live {};
  e.existed = lexists(e.target, &live);
  e.isDir = e.existed && S_ISDIR(live.st_mode);
  // An old copy or a staged file found now is an earlier one's: the
  // roll-back and the recovery must only ever meet this commit's.
  if (e.kind != Kind::Dir) removeTree(old(e));
  if (e.kind == Kind::Write || e.kind == Kind::Copy) removeTree(staging(e));
}

Error FileSet::stage(Entry& e) {
  const Calls c(o_.seams);
  struct stat live {};
  (void)lexists(e.target, &live);
  e.staged = true;
  if (e.kind == Kind::Dir) {
    if (e.existed) {
      if (!e.isDir) return callError("mkdir", e.target, EEXIST);
      return {};
    }
    e.made = true;
    if (const int err = c.mkdir(e.target, e.mode & 0777)) return callError("mkdir", e.target, err);
    (void)::chmod(e.target.c_str(), e.mode & 07777);
    return {};
  }
  if (e.kind == Kind::Remove) return {};
  if (e.kind == Kind::Install) {
    if (!lexists(e.source)) return callError("stat", e.source, ENOENT);
    return syncTree(c, e.source);
  }
  if (e.isDir) return callError("open", e.target, EISDIR);
  // A copy's bytes go from the page cache to the file, not through a string.
  MappedFile source;
  std::string_view data = e.data;
  if (e.kind == Kind::Copy) {
    if (Error err = MappedFile::open(e.source, source)) return err;
    data = source.view();
  }
  const std::string tmp = staging(e);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return callError("open", tmp, errno);
  Error failure;
  int err = 0;
  // The owner before the mode (a change of owner clears set-id bits), the
  // mode before any byte.
  if (e.existed && ::geteuid() == 0 && ::fchown(fd, live.st_uid, live.st_gid) != 0) {
    failure = callError("chown", tmp, errno);
  } else if (::fchmod(fd, e.mode & 07777) != 0) {
    failure = callError("chmod", tmp, errno);
  } else if ((err = c.write(tmp, fd, data))) {
    failure = callError("write", tmp, err);
  } else if ((err = c.sync(tmp, fd))) {
    failure = callError("sync", tmp, err);
  }
  if (::close(fd) != 0 && !failure) failure = callError("close", tmp, errno);
  e.data.clear();
  e.data.shrink_to_fit();
  return failure;
}

Error FileSet::swap(Entry& e) {
  const Calls c(o_.seams);
  if (e.kind == Kind::Dir || (e.kind == Kind::Remove && !e.existed)) return {};
  int err = 0;
  if (e.existed) {
    const std::string keep = old(e);
    // A file keeps its name throughout (a second name for the old copy, then
    // the new one renamed over it); a directory and a removal move aside.
    if (e.kind != Kind::Remove && !isDir(e.target)) {
      if ((err = c.link(e.target, keep))) {
        return Error("link " + e.target + " " + keep + ": " + errnoText(err));
      }
    } else if ((err = c.rename(e.target, keep))) {
      return renameError(e.target, keep, err);
    }
    if (e.kind == Kind::Remove) return {};
  }
  if ((err = c.rename(staging(e), e.target))) return renameError(staging(e), e.target, err);
  return {};
}

Error FileSet::syncDirs() {
  const Calls c(o_.seams);
  std::set<std::string> dirs;
  for (const Entry& e : entries_) dirs.insert(parentOf(e.target));
  for (const std::string& d : dirs) {
    // A directory the roll-back took away again has nothing to sync.
    if (!lexists(d)) continue;
    if (const int err = c.syncPath(d)) return callError("sync", d, err);
  }
  return {};
}

std::vector<JournalEntry> FileSet::journalEntries(bool reachedOnly) const {
  std::vector<JournalEntry> out;
  for (const Entry& e : entries_) {
    if (reachedOnly && !e.staged) continue;
    if (e.kind == Kind::Dir) {
      // One made by this commit; the journal names it before it is made.
      if (!e.existed && (e.made || !reachedOnly)) out.push_back({'D', false, e.target});
    } else {
      out.push_back({e.kind == Kind::Remove ? 'R' : 'F', e.existed, e.target});
    }
  }
  return out;
}

std::string FileSet::journalText() const {
  std::string text = std::string(kJournalHead) + "\nold " + o_.oldSuffix + "\n";
  for (const JournalEntry& j : journalEntries(false)) {
    text += fmt::format("{} {} {}\n", j.kind, j.existed ? 1 : 0, j.target);
  }
  return text;
}

Error FileSet::rollBack() {
  const Calls c(o_.seams);
  // Only what this commit reached: an entry past the failure may have an
  // old copy of an earlier commit's beside it.
  const std::vector<JournalEntry> all = journalEntries(true);
  Error first;
  for (auto it = all.rbegin(); it != all.rend(); ++it) putBack(c, *it, o_.oldSuffix, first);
  if (Error e = syncDirs(); e && !first) first = std::move(e);
  return first;
}

Error FileSet::commit() {
  const Calls c(o_.seams);
  // Missing parents become entries of their own, so that a failure takes
  // them away again.
  std::vector<Entry> expanded;
  std::set<std::string> planned;
  for (Entry& e : entries_) {
    if (e.target.find('\n') != std::string::npos) return Error("line feed in path " + text::quote(e.target));
    if (e.kind != Kind::Remove) {
      std::vector<std::string> missing;
      for (std::string p = parentOf(e.target); p != "/" && p != "." && !lexists(p); p = parentOf(p)) {
        missing.push_back(p);
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (planned.insert(*it).second) expanded.push_back({Kind::Dir, *it, {}, {}, 0755});
      }
    }
    if (e.kind == Kind::Dir && !planned.insert(e.target).second) continue;
    expanded.push_back(std::move(e));
  }
  entries_ = std::move(expanded);

  const auto fail = [this](Error err) {
    // A roll-back that could not finish leaves the journal for the next start.
    if (!rollBack() && !o_.journal.empty()) {
      ::unlink(o_.journal.c_str());
      (void)Calls(o_.seams).syncPath(parentOf(o_.journal));
    }
    return err;
  };
  for (Entry& e : entries_) prepare(e);
  // Before anything is made: a crash from here on is undone at the next start.
  if (!o_.journal.empty()) {
    if (Error err = writeJournal(c, o_.journal, journalText())) return err;
  }
  for (Entry& e : entries_) {
    if (Error err = stage(e)) return fail(std::move(err));
  }
  if (Error err = syncDirs()) return fail(std::move(err));
  for (Entry& e : entries_) {
    if (Error err = swap(e)) return fail(std::move(err));
  }
  if (Error err = syncDirs()) return fail(std::move(err));
  if (!o_.journal.empty()) {
    // The set is committed once the journal is gone from the disk.
    if (::unlink(o_.journal.c_str()) != 0) return fail(callError("remove", o_.journal, errno));
    if (const int err = c.syncPath(parentOf(o_.journal))) {
      // Unknown whether the removal reached the disk: the start-up may still
      // undo the set, so it must stay undoable. Write the journal back.
      Error why = callError("sync", parentOf(o_.journal), err);
      (void)writeJournal(c, o_.journal, journalText());
      return fail(std::move(why));
    }
  }
  if (!o_.keepOld) {
    for (const Entry& e : entries_) {
      if (e.kind != Kind::Dir && e.existed) removeTree(old(e));
    }
  }
  return {};
}

Error recoverFileSet(const std::string& journal) {
  // A journal cut while it was written: its commit had not begun.
  ::unlink((journal + ".tmp").c_str());
  if (!lexists(journal)) return {};
  std::string oldSuffix;
  std::vector<JournalEntry> entries;
  if (Error e = readJournal(journal, oldSuffix, entries)) return e;
  const FileSetSeams none;
  const Calls c(none);
  Error first;
  std::set<std::string> dirs;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    putBack(c, *it, oldSuffix, first);
    dirs.insert(parentOf(it->target));
  }
  for (const std::string& d : dirs) (void)c.syncPath(d);
  if (first) return first;
  if (::unlink(journal.c_str()) != 0) return callError("remove", journal, errno);
  (void)c.syncPath(parentOf(journal));
  return {};
}

void removeStaleSiblings(const std::string& dir, bool recursive,
                         const std::function<bool(const std::string& path)>& keep) {
  std::vector<std::string> names;
  if (readDir(dir, names)) return;
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A tree a file set moved aside or staged; a directory of another
      // name is nobody's scratch.
      if (n.ends_with(kNewSuffix) || n.ends_with(".zyt-old")) {
        removeTree(p);
      } else if (recursive) {
        removeStaleSiblings(p, true, keep);
      }
    } else if (isScratchSibling(n) && !(keep && keep(p))) {
      ::unlink(p.c_str());
    }
  }
}

namespace {

void removeFileSetSiblingsIn(const std::string& dir) {
  std::vector<std::string> names;
  if (readDir(dir, names)) return;
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    if (fileSetSibling(n)) {
      removeScratch(p);
    } else if (isDir(p)) {
      removeFileSetSiblingsIn(p);
    }
  }
}

}  // namespace

void removeScratch(const std::string& path) {
  struct stat st {};
  if (!lexists(path, &st)) return;
  if (S_ISDIR(st.st_mode)) {
    removeTree(path);
  } else {
    ::unlink(path.c_str());
  }
}

void removeFileSetSiblings(const std::string& path) {
  if (isDir(path)) {
    removeFileSetSiblingsIn(path);
    return;
  }
  for (std::string_view s : kFileSetSuffixes) removeScratch(path + std::string(s));
}

}  // namespace zyt
