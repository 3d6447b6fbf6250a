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
  std::string path;  // as on the appliance: "/etc/zyt/config.json"
  mode_t mode = 0644;
  // Its writers' own temporary names beside it, beyond path + ".tmp" and
  // the file sets' suffixes; full appliance paths.
  std::vector<std::string> scratch;
  // The group its writer gives it, by name; empty: the file keeps the group
  // of the copy it replaces (the service's, for a new file).
  std::string group;
};

// For a namespace-scope constant of the writer's unit: the declaration the
// writer writes with. A second declaration of a path replaces the first.
const WrittenFile& declareWrittenFile(std::string path, mode_t mode, std::vector<std::string> scratch = {},
                                      std::string group = {});

// Every declared file, by path.
std::vector<WrittenFile> writtenFiles();
// The declaration of `path` (appliance path); false when none.
bool findWrittenFile(std::string_view path, WrittenFile& out);

// Every scratch name a writer of `f` leaves beside it: path + ".tmp", the
// file sets' siblings and its own names; appliance paths.
std::vector<std::string> scratchSiblings(const WrittenFile& f);

// The service's own scratch directory (under the root, mode 0700): work
// files of downloads and checks, emptied at every start.
std::string serviceScratchDir();

}  // namespace zyt
