#pragma once
// The files the service writes, each declared once, beside its writer, with
// the mode that writer gives it and the scratch names it leaves when it is
// cut short. A restored file takes its writer's mode whatever the archive
// says; the start-up sweep removes exactly these scratch names.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zyt {

struct WrittenFile {
  // As on the appliance: "/etc/zyt/config.json". A "*" in the last
  // component stands for the files of a writer that names them (one per
  // tunnel: "/etc/wireguard/*.conf"); it never matches a leading dot.
  std::string path;
  mode_t mode = 0644;
  // Its writers' own temporary names beside it, beyond path + ".tmp" and
  // the file sets' suffixes; full appliance paths.
  std::vector<std::string> scratch;
  // The group its writer gives it, by name; empty: the file keeps the group
  // of the copy it replaces (the service's, for a new file).
  std::string group;
  // The names are the users' (one file per client): a file may itself be
  // called like path + ".tmp", so only `scratch` is the writer's.
  bool onlyOwnScratch = false;
};

struct WrittenFileOptions {
  std::vector<std::string> scratch;
  std::string group;
  bool onlyOwnScratch = false;
};

// For a namespace-scope constant of the writer's unit: the declaration the
// writer writes with. A second declaration of a path replaces the first.
const WrittenFile& declareWrittenFile(std::string path, mode_t mode, std::vector<std::string> scratch = {},
                                      std::string group = {});
const WrittenFile& declareWrittenFile(std::string path, mode_t mode, WrittenFileOptions opts);
// A directory every file of which is the service's own (its state): any
// file below may be written, and every scratch name below is swept.
void declareWrittenTree(std::string dir);

// Every declared file, by path.
std::vector<WrittenFile> writtenFiles();
// The declaration of `path` (appliance path); false when none.
bool findWrittenFile(std::string_view path, WrittenFile& out);

// Every scratch name a writer of `f` leaves beside it: path + ".tmp", the
// file sets' siblings and its own names; appliance paths (patterns, for a
// pattern's files).
std::vector<std::string> scratchSiblings(const WrittenFile& f);
// Start-up: removes what scratchSiblings(f) names under the root.
void removeWrittenScratch(const WrittenFile& f);
// Every declared tree.
std::vector<std::string> writtenTrees();
// Start-up: every scratch name below the declared tree `dir`, but for the
// files of a writer whose names are the users' (onlyOwnScratch).
void removeTreeScratch(const std::string& dir);

// Whether the service may write `appliancePath`: a declared file, a file of
// a declared pattern or tree, or scratch of its own (serviceScratchDir(),
// /tmp and /run, which do not outlive a boot). `sibling`, when given, is the
// name the file is written under first and must be one its writer declares.
bool writeIsDeclared(std::string_view appliancePath, std::string_view sibling = {});
// Called by the platform's writers with the path they write (under the
// root) and the sibling they write first. In strict mode (tests:
// ZYT_TEST_STRICT_WRITES=1 or the setter) a write writeIsDeclared() refuses
// aborts, naming the file: a writer added without its declaration would
// leave scratch the start-up sweep never takes.
void checkWriteDeclared(std::string_view path, std::string_view sibling = {});
void setStrictWritesForTest(bool strict);

// The service's own scratch directory (under the root, mode 0700): work
// files of downloads and checks, emptied at every start.
std::string serviceScratchDir();

}  // namespace zyt
