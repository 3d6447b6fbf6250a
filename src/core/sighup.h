#pragma once
// SIGHUP re-applies the firewall quietly. Signals are taken into a queue with
// room for one: any number of them during one re-apply cause one more.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zyt::core {

class OneSlotQueue {
 public:
  // Never blocks; dropped when a signal is already waiting.
  void offer();
  // Blocks until a signal is waiting and takes it.
  void take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Runs `reapply` once per signal taken from the queue, one at a time, logging
// the line that announces it. Runs until the process ends.
void runReapplyLoop(OneSlotQueue& queue, const std::function<void()>& reapply);

// Blocks SIGHUP in the calling thread; call first in main, before any thread
// exists, so that every thread inherits it and only the watcher takes it.
void blockSighup();

// Installs the watcher: SIGHUP no longer ends the process.
void startReapplyOnSIGHUP(std::function<void()> reapply);

}  // namespace zyt::core
