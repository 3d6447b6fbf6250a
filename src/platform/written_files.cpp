#include "platform/written_files.h"

#include <fnmatch.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/test_switch.h"

namespace zyt {

namespace {

struct Table {
  std::mutex mu;
  // Node-based: a declaration stays where it is while others are added.
  std::map<std::string, std::unique_ptr<WrittenFile>, std::less<>> files;
  std::vector<std::string> trees;
};

Table& table() {
  static Table t;
  return t;
}

bool isPattern(std::string_view path) { return path.find('*') != std::string_view::npos; }

bool matches(const std::string& pattern, const std::string& path) {
  if (!isPattern(pattern)) return pattern == path;
  return ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
}

bool below(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

TestSwitch strictWrites("ZYT_TEST_STRICT_WRITES");

// `path` as on the appliance when it lies under the root; empty otherwise.
std::string appliancePathOf(std::string_view path) {
  const std::string root = sysPath("/");
  if (!path.starts_with(root)) return {};
  return std::filesystem::path("/" + std::string(path.substr(root.size()))).lexically_normal().string();
}

// The state directory: every file there is the service's own.
[[maybe_unused]] const bool kStateTree = (declareWrittenTree("/var/lib/zyt"), true);

}  // namespace

const WrittenFile& declareWrittenFile(std::string path, mode_t mode, std::vector<std::string> scratch,
                                      std::string group) {
  return declareWrittenFile(std::move(path), mode, WrittenFileOptions{std::move(scratch), std::move(group)});
}

const WrittenFile& declareWrittenFile(std::string path, mode_t mode, WrittenFileOptions opts) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto& slot = t.files[path];
  if (!slot) slot = std::make_unique<WrittenFile>();
  *slot = WrittenFile{std::move(path), mode, std::move(opts.scratch), std::move(opts.group), opts.onlyOwnScratch};
  return *slot;
}

void declareWrittenTree(std::string dir) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  for (const std::string& d : t.trees) {
    if (d == dir) return;
  }
  t.trees.push_back(std::move(dir));
}

std::vector<std::string> writtenTrees() {
  Table& t = table();
  std::lock_guard lk(t.mu);
  return t.trees;
}

std::vector<WrittenFile> writtenFiles() {
  Table& t = table();
  std::lock_guard lk(t.mu);
  std::vector<WrittenFile> out;
  for (const auto& [path, f] : t.files) out.push_back(*f);
  return out;
}

bool findWrittenFile(std::string_view path, WrittenFile& out) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  const auto it = t.files.find(path);
  if (it == t.files.end()) return false;
  out = *it->second;
  return true;
}

std::vector<std::string> scratchSiblings(const WrittenFile& f) {
  std::vector<std::string> out;
  if (!f.onlyOwnScratch) {
    out.push_back(f.path + ".tmp");
    for (std::string_view s : kFileSetSuffixes) out.push_back(f.path + std::string(s));
  }
  out.insert(out.end(), f.scratch.begin(), f.scratch.end());
  return out;
}

void removeWrittenScratch(const WrittenFile& f) {
  // A pattern's siblings share its directory: one read of it serves them all.
  std::map<std::string, std::vector<std::string>> patterns;  // directory: name patterns
  for (const std::string& s : scratchSiblings(f)) {
    if (!isPattern(s)) {
      removeScratch(sysPath(s));
      continue;
    }
    const size_t slash = s.rfind('/');
    patterns[s.substr(0, slash)].push_back(s.substr(slash + 1));
  }
  for (const auto& [dir, bases] : patterns) {
    const std::string d = sysPath(dir);
    std::vector<std::string> names;
    if (readDir(d, names)) continue;
    for (const std::string& n : names) {
      for (const std::string& base : bases) {
        if (::fnmatch(base.c_str(), n.c_str(), FNM_PERIOD) == 0) {
          removeScratch(d + "/" + n);
          break;
        }
      }
    }
  }
}

void removeTreeScratch(const std::string& dir) {
  std::vector<std::string> userNamed;
  for (const WrittenFile& f : writtenFiles()) {
    if (f.onlyOwnScratch && below(f.path, dir)) userNamed.push_back(f.path);
  }
  removeStaleSiblings(sysPath(dir), true, [&](const std::string& p) {
    const std::string file = appliancePathOf(p);
    for (const std::string& u : userNamed) {
      if (matches(u, file)) return true;
    }
    return false;
  });
}

bool writeIsDeclared(std::string_view appliancePath, std::string_view sibling) {
  const std::string path(appliancePath);
  for (std::string_view own : {"/tmp", "/run", "/var/lib/zyt/scratch"}) {
    if (below(path, own)) return true;
  }
  Table& t = table();
  std::lock_guard lk(t.mu);
  for (const std::string& d : t.trees) {
    if (below(path, d)) return true;
  }
  for (const auto& [p, f] : t.files) {
    if (!matches(p, path)) continue;
    if (sibling.empty() || (!f->onlyOwnScratch && sibling == path + ".tmp")) return true;
    for (const std::string& s : f->scratch) {
      if (matches(s, std::string(sibling))) return true;
    }
  }
  return false;
}

void checkWriteDeclared(std::string_view path, std::string_view sibling) {
  // Without a root of its own the check cannot tell the appliance's files
  // from a test's.
  if (!strictWrites.on() || sysPath("/") == "/") return;
  const std::string file = appliancePathOf(path);
  if (file.empty()) return;
  const std::string side = sibling.empty() ? std::string() : appliancePathOf(sibling);
  if (writeIsDeclared(file, side)) return;
  logf("write of {}{}{}: no writer declares it (declareWrittenFile)", file, side.empty() ? "" : " through ", side);
  std::abort();
}

void setStrictWritesForTest(bool strict) { strictWrites.force(strict); }

std::string serviceScratchDir() { return sysPath("/var/lib/zyt/scratch"); }

}  // namespace zyt
