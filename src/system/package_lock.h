#pragma once
// What the package installers outside this folder share with the release
// and package code: the installed release and the publication of install
// progress. The package lock itself is the platform's (aptLock in
// platform/package_lock.h), taken by every package run.
#include <string>

#include "platform/package_lock.h"

namespace zyt::system {

// The trimmed content of "/opt/zyt-os/VERSION"; "0.0.0-dev" when it cannot
// be read. Read again at every call.
std::string currentBoxVersion();

// Sets "install_in_progress" and "install_status" of the APT view and
// nothing else; callers set true with a step text when they start and false
// with an empty text on every way out.
void setAptInstall(bool inProgress, const std::string& text);

}  // namespace zyt::system
