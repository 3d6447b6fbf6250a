#pragma once
// Bringing an interrupted package manager back into a usable state before an
// install, and the logging of the installers' package runs.
#include <string>
#include <string_view>

#include "platform/package_lock.h"

namespace zyt {

// Appends one tool output to an install log: the header line, the output and
// a line feed.
void logToolOutput(std::string& log, std::string_view header, std::string_view output);

// True when another process holds an fcntl lock on the file; a missing file
// is free, one that cannot be opened counts as held.
bool lockFileHeld(const std::string& path);

// True when apt-get, apt or dpkg runs or one of the package lock files is
// locked: then nothing may repair or install beside it.
bool packageManagerBusy();

// Unless apt-get, apt or dpkg runs or one of the package lock files is
// locked (then only the skipped line is logged), finishes interrupted
// configuration and repairs broken dependencies, logging each output. The
// lock files are never removed: their holder may be a tool that pgrep does
// not name. Nothing here fails the caller.
void aptRecover(std::string& log);

}  // namespace zyt
