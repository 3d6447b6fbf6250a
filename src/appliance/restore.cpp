#include "appliance/restore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "appliance/dhcp.h"
#include "appliance/restore_checks.h"
#include "appliance/restore_members.h"
#include "model/restore_registry.h"
#include "platform/config_file.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/mapped_file.h"
#include "platform/outcome.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/scratch_file.h"
#include "platform/temp_file.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "platform/tree_walk.h"
#include "platform/written_files.h"

namespace zyt::appliance {

namespace {

std::string tooLargeUnpacked() {
  return fmt::format("archive unpacks to more than {} MiB", kRestoreUnpackedLimit >> 20);
}

// The live tree's root with its final "/".
std::string liveBase() {
  std::string live = sysPath("/");
  if (!live.ends_with("/")) live += "/";
  return live;
}

RestoreOutcome refusal(FailureKind kind, std::string message, std::string log = {}) {
  RestoreOutcome o;
  o.failure = kind;
  o.error = std::move(message);
  o.log = std::move(log);
  return o;
}

enum class Unpack { Ok, NotGzip, TooLarge, WriteFailed };

// gunzip into `path`, stopping at the limit: a small upload may stand for
// any amount of data.
Unpack gunzipTo(std::string_view in, const std::string& path, std::string& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = pathError("open", path, errno).message();
    return Unpack::WriteFailed;
  }
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    ::close(fd);
    return Unpack::NotGzip;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string buf(256 * 1024, '\0');
  uint64_t total = 0;
  Unpack result = Unpack::Ok;
  bool ended = false;
  while (result == Unpack::Ok) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = buf.size() - z.avail_out;
    total += got;
    if (total > kRestoreUnpackedLimit) {
      result = Unpack::TooLarge;
      break;
    }
    if (got > 0) {
      if (Error e = writeAll(fd, path, std::string_view(buf.data(), got))) {
        err = e.message();
        result = Unpack::WriteFailed;
        break;
      }
    }
    if (rc == Z_STREAM_END) {
      ended = true;
      // gzip allows members one after the other.
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) result = Unpack::NotGzip;
      ended = false;
      continue;
    }
    if (rc != Z_OK || (got == 0 && z.avail_in == 0)) result = Unpack::NotGzip;
  }
  inflateEnd(&z);
  ::close(fd);
  if (result == Unpack::Ok && !ended) result = Unpack::NotGzip;
  return result;
}

// A restore killed half-way leaves its scratch: the unpacked copy holds the
// administrator's hash and the WireGuard key. A live restore holds a lock on
// its scratch directory (another process's too: two services can share the
// temporary directory), so any other scratch of ours is such a leftover.
void removeStaleScratch() {
  const std::string dir = tempDir();
  std::vector<std::string> names;
  if (readDir(dir, names)) return;
  for (const std::string& n : names) {
    if (!n.starts_with("zyt-restore-")) continue;
    struct stat st {};
    const std::string p = dir + "/" + n;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
    ::close(fd);
  }
}

// The lock that marks a restore's scratch as in use while it lives.
class ScratchInUse {
 public:
  ScratchInUse() = default;
  ~ScratchInUse() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScratchInUse(const ScratchInUse&) = delete;
  ScratchInUse& operator=(const ScratchInUse&) = delete;
  Error take(const std::string& dir) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return pathError("open", dir, errno);
    if (::flock(fd_, LOCK_EX) != 0) return pathError("lock", dir, errno);
    return {};
  }
  // Whether `dir` is still the directory locked: a sweep may have taken it
  // before the lock was.
  bool holds(const std::string& dir) const {
    struct stat locked {}, named {};
    return fd_ >= 0 && ::fstat(fd_, &locked) == 0 && ::lstat(dir.c_str(), &named) == 0 &&
           locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
  }

 private:
  int fd_ = -1;
};

// What an archive holds, judged by name and kind and unpacked into scratch:
// everything the check and the commit need.
struct RestorePlan {
  ScratchDir scratch;
  ScratchInUse inUse;  // released before the scratch goes
  std::string unpacked;         // the archive's tree
  int64_t entries = 0;          // lines of its listing
  std::vector<Member> files, dirs;
  std::vector<std::string> stale;  // the service's files the restore removes
  bool resolverTouched = false;
  CheckedFiles checked;  // what the checks kept of the files
  std::map<std::string, RestoreOwner> owners;  // of the files written, by member
  std::vector<KeptFile> kept;                  // the files the appliance keeps
};

// The mode the file's owner gives it, whatever the archive says (the
// configuration file's, as strict as the writers of its sections make it).
// A directory takes the mode of the appliance's copy; only one the
// appliance lacks keeps the archive's, without set-id, sticky or
// world-write bits.
mode_t restoredMode(const std::string& live, const RestorePlan& plan, const Member& m) {
  if (const auto o = plan.owners.find(m.name); !m.dir && o != plan.owners.end()) {
    mode_t mode = o->second.mode;
    if (m.name == kConfigMember) {
      for (const std::string& section : plan.checked.config.sections) mode &= sectionFileMode(section);
    }
    return mode;
  }
  struct stat st {};
  if (::lstat((live + m.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) == m.dir) return st.st_mode & 0777;
  ::lstat((plan.unpacked + "/" + m.name).c_str(), &st);
  return st.st_mode & 0775;
}

// Whether `tarPath` begins as a tar archive does: a header block whose
// checksum holds, or the zero blocks of an empty archive. Past that, a
// failure of tar to list it is the machine's, not the archive's.
bool looksLikeTar(const std::string& tarPath) {
  std::string head;
  const int fd = ::open(tarPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  head.resize(512);
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (n != 512) return false;
  if (std::all_of(head.begin(), head.end(), [](char c) { return c == 0; })) return true;
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(head[i]);
  const std::string field(text::trimSpace(std::string_view(head).substr(148, 8).substr(0, head.find('\0', 148) - 148)));
  uint64_t want = 0;
  return !field.empty() && !text::parseUint(field, 8, 32, want) && want == sum;
}

// A tool of the restore that failed on an archive that is one.
RestoreOutcome toolFailed(std::string_view what, const RunResult& r) {
  return refusal(FailureKind::Internal, std::string(what) + ": " + r.error.message(), runOutput(r));
}

// The member that tar's failure output names first ("tar: NAME: reason"),
// unless the machine failed it (a full disk, an I/O error): empty then.
std::string faultyMember(const std::string& out, const std::vector<Member>& members) {
  for (std::string_view machine : {"No space left", "Input/output error", "Disk quota", "Read-only file system",
                                   "Cannot allocate memory"}) {
    if (out.find(machine) != std::string::npos) return {};
  }
  for (const std::string& line : text::split(out, "\n")) {
    if (!line.starts_with("tar: ")) continue;
    const std::string_view rest = std::string_view(line).substr(5);
    for (const Member& m : members) {
      for (const std::string& n : {m.name, "./" + m.name}) {
        if (rest.starts_with(n + ": ")) return m.name;
      }
    }
  }
  return {};
}

// tar's reason for `member`, from its line.
std::string unpackFault(const std::string& out, const std::string& member) {
  for (const std::string& line : text::split(out, "\n")) {
    for (const std::string& n : {member, "./" + member}) {
      const std::string head = "tar: " + n + ": ";
      if (line.starts_with(head)) return std::string(text::trimSpace(line.substr(head.size())));
    }
  }
  return "not unpacked";
}

RestoreOutcome planRestore(std::string_view upload, RestorePlan& plan) {
  // Another service that shares the temporary directory sweeps the scratch
  // of ours that no lock holds, so one made just now may go before its lock
  // is taken: it is made again then.
  for (int attempt = 1;; ++attempt) {
    if (Error e = ScratchDir::create("zyt-restore-", plan.scratch)) {
      return refusal(FailureKind::Internal, "scratch directory: " + e.message());
    }
    Error e = plan.inUse.take(plan.scratch.path());
    if (!e && plan.inUse.holds(plan.scratch.path())) break;
    if (attempt == 3) {
      return refusal(FailureKind::Internal,
                     "scratch directory: " + (e ? e.message() : plan.scratch.path() + " was removed as it was made"));
    }
  }
  const std::string tarPath = plan.scratch.path() + "/upload.tar";
  std::string err;
  switch (gunzipTo(upload, tarPath, err)) {
    case Unpack::Ok:
      break;
    case Unpack::NotGzip:
      return refusal(FailureKind::Invalid, "not a valid tar.gz");
    case Unpack::TooLarge:
      return refusal(FailureKind::Invalid, tooLargeUnpacked());
    case Unpack::WriteFailed:
      return refusal(FailureKind::Internal, "unpacking the upload: " + err);
  }
  // Names one a line, escapes as "\n"; the long listing in the same order
  // for the member types and sizes.
  const RunResult listing = tools::run("tar", {"--quoting-style=escape", "-tf", tarPath});
  if (listing.error) {
    if (!looksLikeTar(tarPath)) return refusal(FailureKind::Invalid, "not a valid tar.gz");
    return toolFailed("listing the archive", listing);
  }
  plan.entries = static_cast<int64_t>(std::count(listing.out.begin(), listing.out.end(), '\n'));
  if (plan.entries == 0) return refusal(FailureKind::Invalid, "empty archive");
  if (plan.entries > kRestoreMemberLimit) {
    return refusal(FailureKind::Invalid, fmt::format("archive holds {} members, more than the {} a "
                                                     "backup of this appliance can hold",
                                                     plan.entries, kRestoreMemberLimit));
  }
  const RunResult verbose = tools::run("tar", {"--quoting-style=escape", "--numeric-owner", "-tvf", tarPath});
  if (verbose.error) return toolFailed("listing the archive", verbose);
  const std::string live = liveBase();
  const std::string unpackedBase = plan.scratch.path() + "/root/";
  MemberListing listed = listMembers(listing.out, verbose.out, {.live = live, .unpacked = unpackedBase},
                                     kRestoreUnpackedLimit);
  if (!listed.refusal.empty()) return refusal(FailureKind::Invalid, listed.refusal);
  const std::vector<Member>& members = listed.members;

  plan.unpacked = plan.scratch.path() + "/root";
  if (Error e = mkdirAll(plan.unpacked, 0700)) {
    return refusal(FailureKind::Internal, "scratch directory: " + e.message());
  }
  const RunResult x =
      tools::run("tar", {"-xf", tarPath, "-C", plan.unpacked, "--no-same-owner", "--no-overwrite-dir",
                  "--exclude=" + std::string(kReleaseKeysDir), "--exclude=./" + std::string(kReleaseKeysDir)},
                 {.combinedOutput = true});
  if (x.error) {
    // A fault of the archive names its member; one of the machine does not.
    if (const std::string m = faultyMember(x.out, members); !m.empty()) {
      return refusal(FailureKind::Invalid, "archive member " + text::quote(m) + ": " +
                                               unpackFault(x.out, m));
    }
    return refusal(FailureKind::Internal, "unpacking the archive: " + x.error.message(), x.out);
  }
  ::unlink(tarPath.c_str());

  // What the listing promised is what stands there, and nothing else does.
  std::error_code ec;
  const auto irregular = firstIrregularEntry(plan.unpacked, ec);
  if (ec) return refusal(FailureKind::Internal, ec.message());
  if (irregular) {
    return refusal(FailureKind::Invalid,
                   "archive member " +
                       text::quote(std::filesystem::relative(*irregular, plan.unpacked).string()) +
                       ": only regular files and directories are restored");
  }

  std::set<std::string> seen;
  for (const Member& m : members) {
    if (!seen.insert(m.name).second) continue;
    struct stat st {};
    if (::lstat((plan.unpacked + "/" + m.name).c_str(), &st) != 0 || S_ISDIR(st.st_mode) != m.dir) {
      return refusal(FailureKind::Invalid,
                     "archive member " + text::quote(m.name) + ": not as listed");
    }
    struct stat target {};
    const bool exists = ::stat((live + m.name).c_str(), &target) == 0;
    // The service writes a file there, whether or not one stands there now.
    const bool liveDir = exists ? S_ISDIR(target.st_mode) : !fileOnlyName(m.name) && m.dir;
    if ((exists || m.dir) && liveDir != m.dir) {
      return refusal(FailureKind::Invalid,
                     "archive member " + text::quote(m.name) + ": the appliance has " +
                         (m.dir ? "a file" : "a directory") + " there");
    }
    if (static_cast<uint64_t>(st.st_size) > kRestoreUnpackedLimit) {
      return refusal(FailureKind::Invalid, tooLargeUnpacked());
    }
    if (underPath(m.name, "etc/unbound")) plan.resolverTouched = true;
    (m.dir ? plan.dirs : plan.files).push_back(m);
  }

  // The service's own files that the archive lacks where it holds their
  // directory: gone after the restore.
  const auto archiveHas = [&seen](std::string_view n) { return seen.count(std::string(n)) != 0; };
  for (const RestoreOwner& o : restoreOwners()) {
    const std::string& f = o.path;
    if (o.image || !o.take || f.ends_with("/*") || f == kConfigMember) continue;
    const std::string_view top = f.starts_with("etc/zyt/") ? "etc/zyt" : "etc/unbound";
    if (!underPath(f, top) || std::find(accountFileNames().begin(), accountFileNames().end(), f) != accountFileNames().end()) {
      continue;
    }
    if (archiveHas(top) && !archiveHas(f) && fileExists(live + f)) plan.stale.push_back(f);
  }
  return {};
}

// Every file is decoded, checked and rendered by its owner, or kept as the
// appliance has it; the resolver's tree is judged whole as the restore
// would leave it.
RestoreOutcome checkRestore(RestorePlan& plan) {
  const std::string liveRoot = liveBase();
  const std::vector<RestoreOwner> rows = restoreOwners();
  std::vector<Member> written;
  for (const Member& m : plan.files) {
    MappedFile text;
    const std::string from = plan.unpacked + "/" + m.name;
    if (Error e = MappedFile::open(from, text)) return refusal(FailureKind::Internal, e.message());
    // The appliance's own copy, byte for byte: putting it back changes
    // nothing, whoever owns it.
    std::string current;
    RestoreOwner owner;
    const bool owned = findRestoreOwner(rows, m.name, owner);
    if (m.name != kConfigMember && owned && owner.take && !readFile(liveRoot + m.name, current) &&
        current == text.view()) {
      plan.owners[m.name] = owner;
      written.push_back(m);
      continue;
    }
    TakenFile taken;
    if (const FileRefusal r =
            takeRestoredFile(m.name, owned ? &owner : nullptr, std::move(text), taken, plan.checked)) {
      return refusal(FailureKind::Invalid, r.key.empty()
                                               ? m.name + ": " + r.message
                                               : m.name + ": " + r.key + ": " + r.message);
    }
    if (!taken.keptWhy.empty()) {
      plan.kept.push_back({m.name, taken.keptWhy});
      // Not staged with the files the restore writes.
      ::unlink(from.c_str());
      continue;
    }
    if (!taken.asArchived) {
      if (Error e = writeFile(from, taken.rendered, 0600)) return refusal(FailureKind::Internal, e.message());
    }
    plan.owners[m.name] = taken.owner;
    written.push_back(m);
  }
  plan.files = std::move(written);
  if (!plan.resolverTouched) return {};
  const std::string live = liveBase();
  // The live tree, the archive's files over it, the stale files gone.
  const std::string stage = plan.scratch.path() + "/stage";
  std::error_code cec;
  std::filesystem::create_directories(stage + "/etc", cec);
  if (fileExists(live + "etc/unbound")) {
    std::filesystem::copy(live + "etc/unbound", stage + "/etc/unbound",
                          std::filesystem::copy_options::recursive, cec);
  }
  if (!cec) {
    std::filesystem::copy(plan.unpacked + "/etc/unbound", stage + "/etc/unbound",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          cec);
  }
  if (cec) {
    return refusal(FailureKind::Internal, "staging the resolver's configuration: " + cec.message());
  }
  for (const std::string& f : plan.stale) {
    if (f.starts_with("etc/unbound/")) ::unlink((stage + "/" + f).c_str());
  }
  // A live file the archive replaces may be mid-write: its scratch is no
  // file of the resolver's.
  removeStaleSiblings(stage + "/etc/unbound", true);
  if (const FileRefusal r = checkResolverTree(stage)) {
    return refusal(FailureKind::Invalid, r.key.empty() ? r.message : r.key + ": " + r.message);
  }
  return {};
}

// The archive's files over the live ones as one file set: all of them or,
// when a step fails, none.
RestoreOutcome commitRestore(const RestorePlan& plan) {
  const std::string live = liveBase();
  const std::string journal = restoreJournalPath();
  if (Error e = mkdirAll(journal.substr(0, journal.rfind('/')), 0755)) {
    return refusal(FailureKind::Internal, e.message());
  }
  FileSet set({.journal = journal});
  for (const Member& d : plan.dirs) set.directory(live + d.name, restoredMode(live, plan, d));
  for (const Member& f : plan.files) {
    set.copy(live + f.name, plan.unpacked + "/" + f.name, restoredMode(live, plan, f));
  }
  for (const std::string& f : plan.stale) set.remove(live + f);
  // The Kea file and the configuration file have one writer at a time.
  std::scoped_lock lk(keaConfigMutex(), config::writeMutex());
  if (Error e = set.commit()) return refusal(FailureKind::Internal, "restore not committed: " + e.message());
  RestoreOutcome o;
  // The steps after the restore and its reply read the configuration file
  // as the check has just read it.
  if (plan.checked.config.checked) {
    config::shareReplacedDocument(plan.checked.config.document);
    o.config = plan.checked.config.document;
    o.firewall = plan.checked.config.firewall;
  }
  // The group a writer gives its file, as that writer sets it after writing;
  // the files stand without it, but their daemon may not read them.
  for (const Member& f : plan.files) {
    const auto w = plan.owners.find(f.name);
    if (w == plan.owners.end() || w->second.group.empty()) continue;
    const std::string owner = "root:" + w->second.group;
    if (const RunResult r = tools::run("chown", {owner, live + f.name}, tools::kCombined); r.error) {
      o.warnings.push_back(fmt::format("chown {} /{}: {}: {}", owner, f.name, r.error.message(), runOutput(r)));
    }
  }
  return o;
}

}  // namespace

std::string restoreJournalPath() { return sysPath("/var/lib/zyt/restore.journal"); }

void sweepRestoreScratch() { removeStaleScratch(); }


RestoreOutcome restoreBackup(std::string_view upload) {
  static std::mutex one;
  std::lock_guard lk(one);
  removeStaleScratch();
  RestorePlan plan;
  RestoreOutcome o = planRestore(upload, plan);
  if (!o.failure) o = checkRestore(plan);
  if (!o.failure) o = commitRestore(plan);
  if (o.failure) return o;
  o.entries = plan.entries;
  for (const Member& f : plan.files) o.restored.push_back(f.name);
  o.kept = std::move(plan.kept);
  for (const auto& [name, step] : restoreFollowUps()) {
    if (Error e = step()) {
      logf("restore: {}: {}", name, e.message());
      o.warnings.push_back(name + ": " + e.message());
    }
  }
  return o;
}

}  // namespace zyt::appliance

