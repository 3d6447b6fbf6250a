#include "core/sighup.h"

#include <pthread.h>
#include <signal.h>

namespace zyt::core {

void runSignalLoop(OneSlotQueue& queue, const std::function<void()>& onSignal) {
  for (;;) {
    queue.take();
    if (onSignal) onSignal();
  }
}

void blockSighup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startSighupWatcher(std::function<void()> onSignal) {
  // Lives until the process ends: the watcher tasks never stop, so the queue
  // must never be destroyed under them at exit.
  static auto& queue = *new OneSlotQueue;
  blockSighup();
  spawnTask("sighup", [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig == SIGHUP) queue.offer();
    }
  });
  // Each run is guarded: a handler that throws is logged and the next
  // signal still runs it.
  spawnTask("sighup handler", [onSignal = std::move(onSignal)] {
    runSignalLoop(queue, [&] { runGuarded("sighup handler", onSignal); });
  });
}

}  // namespace zyt::core
