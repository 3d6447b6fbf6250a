#pragma once
// The SIGHUP watcher: signals are taken into a queue with room for one, so
// any number of them while the program's handler runs cause one more run.
// What a signal does is the program's to say.
#include <functional>

#include "platform/tasks.h"

namespace zyt::core {

// Runs `onSignal` once per signal taken from the queue, one run at a time.
// Runs until the process ends.
void runSignalLoop(OneSlotQueue& queue, const std::function<void()>& onSignal);

// Blocks SIGHUP in the calling thread; call first in main, before any thread
// exists, so that every thread inherits it and only the watcher takes it.
void blockSighup();

// Installs the watcher as two tasks: SIGHUP no longer ends the process.
void startSighupWatcher(std::function<void()> onSignal);

}  // namespace zyt::core
