#pragma once
// Work that runs beside the request path: named tasks, tickers and a runner
// that merges callers. A task that throws is logged with its name and ends
// alone; the service goes on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zyt {

// Runs fn on a thread of its own. An exception is logged as
// "task NAME: WHAT" and ends only that task. A thread that cannot be created
// is logged the same way and fn does not run: then it returns false.
bool spawnTask(std::string name, std::function<void()> fn);

// Runs fn here, catching and logging what it throws as spawnTask does, and
// gives back the memory of large work done in it (heap_release.h).
// Returns false when it threw.
bool runGuarded(const std::string& name, const std::function<void()>& fn);

// The clock a ticker reads and sleeps on; tests give their own.
struct TickerClock {
  using Time = std::chrono::steady_clock::time_point;
  std::function<Time()> now;                // default: steady_clock::now
  std::function<void(Time)> sleepUntil;     // default: this_thread::sleep_until
};

// Runs step at once and then on a grid of `period` from the first run: a
// tick that falls due while a step runs is held (one, not several), ticks
// missed beyond that are dropped, never caught up. Each step runs guarded,
// so one that throws is logged and the next tick still comes. Returns when
// stop() answers true after a step.
void runTicker(const std::string& name, std::chrono::steady_clock::duration period,
               const std::function<void()>& step, const std::function<bool()>& stop,
               const TickerClock& clock = {});

// A loop's wait: `standard`, or for tests the positive number of milliseconds
// in the environment variable `variable`.
std::chrono::milliseconds loopWait(const char* variable, std::chrono::milliseconds standard);

// A ticker as a task of its own that runs until the process ends. A second
// start under the same name does nothing.
void startTicker(const std::string& name, std::chrono::steady_clock::duration period,
                 std::function<void()> step);

// Callers that arrive while a run is going wait for the next run, which all
// of them share; runs never overlap, and each caller returns only after a run
// that started after it called has finished.
class CoalescingRunner {
 public:
  void runOrJoin(const std::function<void()>& fn);

  // The same without waiting, for a caller that waits elsewhere. A ticket
  // asks for a run that starts after it was taken.
  uint64_t ticket();
  // True once a run that started after `ticket` was taken has finished.
  // Otherwise false, and `wake` is called once the run it waits for has
  // finished, by the thread that ran it, maybe before this returns; the
  // caller asks again then. When none is going that run starts on a task of
  // its own (here, should no thread be had), which logs what fn throws. The
  // runner outlives its runs.
  bool runOrWake(uint64_t ticket, std::function<void()> fn, std::function<void()> wake);

  // Callers waiting for a run, here or elsewhere (tests wait on it).
  size_t waiting();

 private:
  // Runs fn as run number `run`, started under mu_ with none going, and
  // ends it whatever fn does.
  void carry(uint64_t run, const std::function<void()>& fn);

  std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0;
  std::vector<std::function<void()>> wakes_;
  bool running_ = false;
  uint64_t started_ = 0;
  uint64_t finished_ = 0;
};

// Callers that arrive while a run is going wait for that run and take its
// result (or what it threw); a caller that finds none going starts one. Any
// number of callers at once cause one run, and nobody waits behind more than
// the run already going.
template <class T>
class SharedRun {
 public:
  struct Flight {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> onDone;
  };

  T run(const std::function<T()>& fn);
  // Joins the run going without waiting for it: `onDone` is called once it
  // has ended, by the thread that ran it. When none is going a new run is
  // made and joined, which the caller carries out (`started`): anywhere, but
  // it must.
  std::shared_ptr<Flight> joinOrStart(std::function<void()> onDone, bool& started);
  // Carries out a run made by joinOrStart.
  void carry(const std::shared_ptr<Flight>& f, const std::function<T()>& fn);
  // The result of an ended run: its value, or what it threw.
  static T resultOf(const Flight& f);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Flight> current_;
};

// Callers of every SharedRun now waiting for another's run (tests wait on it).
size_t sharedRunJoiners();
void noteSharedRunJoiner(int delta);

template <class T>
T SharedRun<T>::run(const std::function<T()>& fn) {
  std::unique_lock lk(mu_);
  std::shared_ptr<Flight> f = current_;
  if (f) {
    noteSharedRunJoiner(1);
    cv_.wait(lk, [&] { return f->done; });
    noteSharedRunJoiner(-1);
  } else {
    f = current_ = std::make_shared<Flight>();
    lk.unlock();
    carry(f, fn);
  }
  return resultOf(*f);
}

template <class T>
void SharedRun<T>::carry(const std::shared_ptr<Flight>& f, const std::function<T()>& fn) {
  try {
    f->value.emplace(fn());
  } catch (...) {
    f->error = std::current_exception();
  }
  std::unique_lock lk(mu_);
  f->done = true;
  current_.reset();
  std::vector<std::function<void()>> joined = std::move(f->onDone);
  lk.unlock();
  cv_.notify_all();
  for (auto& done : joined) {
    noteSharedRunJoiner(-1);
    done();
  }
}

template <class T>
std::shared_ptr<typename SharedRun<T>::Flight> SharedRun<T>::joinOrStart(
    std::function<void()> onDone, bool& started) {
  std::lock_guard lk(mu_);
  started = !current_;
  if (started) current_ = std::make_shared<Flight>();
  noteSharedRunJoiner(1);
  current_->onDone.push_back(std::move(onDone));
  return current_;
}

template <class T>
T SharedRun<T>::resultOf(const Flight& f) {
  if (f.error) std::rethrow_exception(f.error);
  return *f.value;
}

// Signals offered while one is waiting are merged into it: any number of
// offers during one run cause exactly one more.
class OneSlotQueue {
 public:
  void offer();  // never blocks
  void take();   // blocks until an offer is waiting and takes it
  // Callers blocked in take() for want of an offer (tests wait on it).
  size_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0;
  bool pending_ = false;
};

}  // namespace zyt
