#pragma once
// The owners of the files a restore writes, and their checks: each file is
// decoded by the writer that writes it (or, for a file of the image, by a
// strict reader of its format), held to what that writer's page would
// store, and rendered back; the resolver's tree is judged whole.
#include <string>
#include <string_view>
#include <vector>

#include "appliance/restore_sections.h"
#include "model/restore_registry.h"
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

inline constexpr std::string_view kConfigMember = "etc/zyt/config.json";

// The owner of every file a restore may write: the rows of this layer (the
// configuration, account, role, Kea and filter files; the image's files) and
// those the layers above register beside their writers
// (model/restore_registry.h). A file's own row goes before its directory's.
std::vector<RestoreOwner> restoreOwners();
// The owner of archive member `name` (relative to "/") among `rows`, or
// among restoreOwners(); false when none.
bool findRestoreOwner(const std::vector<RestoreOwner>& rows, std::string_view name, RestoreOwner& out);
bool findRestoreOwner(std::string_view name, RestoreOwner& out);

// What the restore makes of one file member.
struct TakenFile {
  RestoreOwner owner;
  bool asArchived = false;  // the archive's copy is what its owner renders
  std::string rendered;     // else what the owner renders, when not kept
  std::string keptWhy;      // set when the appliance's copy stays
};

// The archive member `name` holding `text`, decoded by its owner (null:
// none), checked and rendered; a member without an owner outside "etc/zyt"
// is kept.
FileRefusal takeRestoredFile(const std::string& name, const RestoreOwner* owner, MappedFile text, TakenFile& out,
                             CheckedFiles& kept);

// The resolver's tree under `stageRoot` (its "etc/unbound", as the restore
// would leave it): every file it names lies in the tree, and the resolver's
// own checker takes the whole. The staged files are rewritten to name the
// stage.
FileRefusal checkResolverTree(const std::string& stageRoot);

}  // namespace zyt::appliance
