#pragma once
// The checks of the restored files that later reach nft, a daemon, an argv
// or a path: each file is held to what the page or writer that stores it
// would store, and the resolver's tree is judged whole.
#include <string>

#include "appliance/restore_sections.h"
#include "platform/mapped_file.h"

namespace zyt::appliance {

// Why a restored file is refused: the key, line or directive it names
// (empty for the file as a whole) and the reason.
struct FileRefusal {
  std::string key, message;
  explicit operator bool() const { return !message.empty(); }
};

// What the checks keep of the files they passed, for the steps after them.
struct CheckedFiles {
  // The configuration file as its check parsed and decoded it, so that the
  // restore's later readers of the file need not do either again.
  RestoredConfig config;
};

// The check of the archive member `name` (relative to "/") holding `text`,
// unpacked at `file`; a member no check concerns passes.
FileRefusal checkRestoredFile(const std::string& name, MappedFile text, const std::string& file,
                              CheckedFiles& kept);

// The resolver's tree under `stageRoot` (its "etc/unbound", as the restore
// would leave it): every file it names lies in the tree, and the resolver's
// own checker takes the whole. The staged files are rewritten to name the
// stage.
FileRefusal checkResolverTree(const std::string& stageRoot);

}  // namespace zyt::appliance
