#pragma once
// A tree that is about to be copied or installed with its members' kinds
// must hold only regular files and directories: a link, a device or a pipe
// would go live as itself.
#include <optional>
#include <string>
#include <system_error>

namespace zyt {

// Walks `dir` without following links. The first entry that is neither a
// regular file nor a directory, or whose kind cannot be read (`ec` set);
// nullopt when there is none, `ec` set when the walk itself failed.
std::optional<std::string> firstIrregularEntry(const std::string& dir, std::error_code& ec);

}  // namespace zyt
