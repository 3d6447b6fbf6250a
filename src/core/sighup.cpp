#include "core/sighup.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/log.h"

namespace zyt::core {

void OneSlotQueue::offer() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

void OneSlotQueue::take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return pending_; });
  pending_ = false;
}

void runReapplyLoop(OneSlotQueue& queue, const std::function<void()>& reapply) {
  for (;;) {
    queue.take();
    logLine("SIGHUP received — re-applying firewall (picks up fresh GeoIP/aliases)");
    if (reapply) reapply();
  }
}

void blockSighup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startReapplyOnSIGHUP(std::function<void()> reapply) {
  // Lives until the process ends: the watcher threads never stop, so the
  // queue must never be destroyed under them at exit.
  static auto& queue = *new OneSlotQueue;
  blockSighup();
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig == SIGHUP) queue.offer();
    }
  }).detach();
  std::thread([reapply = std::move(reapply)] { runReapplyLoop(queue, reapply); }).detach();
}

}  // namespace zyt::core
