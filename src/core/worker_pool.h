#pragma once
// The server's workers and the queue between them and the loop: requests that
// have arrived whole wait in four lanes (with credentials or not, quick or
// not), and connections come back to the loop once served. A fixed number of
// workers runs, and more join while every one is stuck in slow handlers. One
// worker is kept for quick requests, so that a flood of slow ones cannot hold
// them all.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zyt::core {

struct Conn;

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  enum Lane { kKeptQuick, kKept, kQuick, kPlain, kLanes };
  static Lane laneOf(bool privileged, bool quick) {
    return privileged ? (quick ? kKeptQuick : kKept) : (quick ? kQuick : kPlain);
  }

  // What one worker thread carries between requests.
  class Worker {
   public:
    explicit Worker(bool extra);
    ~Worker();

   private:
    friend class WorkerPool;
    struct Sleeper;
    std::shared_ptr<Sleeper> sleeper_;
    bool extra_;
    bool slow_ = false;  // serving a request that is not quick
  };

  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `n` workers; each runs `run` (false), and the extra ones that
  // join later run it with true.
  void start(size_t n, std::function<void(bool extra)> run);
  // Wakes every worker, makes take() return nullptr and joins them.
  void stop();

  // A request to serve, in its lane.
  void push(Conn* c, Lane lane);
  // The next request for `w` to serve, waiting for one; nullptr when the
  // worker is to end (stop(), or an extra one left idle). The request `w`
  // took before counts as done.
  Conn* take(Worker& w);
  // Whether a free worker would take a request now.
  bool ready();
  // The latest queued request, not quick before quick, that `skip` spares,
  // out of its lane: one the loop may still close.
  template <class Skip>
  Conn* withdrawLatest(Skip skip);

  // A worker is stuck if it has taken nothing of a waiting queue for a
  // while: one more joins for each waiting request, while the process's
  // resident memory is within kGrowthBudget (past it, requests wait for the
  // workers there are rather than each adding what its handler holds). Also
  // joins extra workers that have ended. The loop calls it now and then.
  void grow(Clock::time_point now);
  static constexpr size_t kGrowthBudget = size_t{1} << 30;
  // Tests stand in for the resident memory; empty: the process's own.
  void setResidentProbe(std::function<size_t()> probe) { resident_ = std::move(probe); }

  // Connections served, for the loop; true when the list was empty, so that
  // the loop is to be woken.
  bool handBack(Conn* c);
  void takeReturned(std::vector<Conn*>& into);

 private:
  using Sleeper = Worker::Sleeper;
  bool sleep(const std::shared_ptr<Sleeper>& me, std::unique_lock<std::mutex>& lk);
  std::shared_ptr<Sleeper> takeSleeper();
  bool slowRoom() const;
  int nextLane() const;

  std::function<void(bool extra)> run_;
  std::function<size_t()> resident_;
  std::mutex mu_;
  std::deque<Conn*> lanes_[kLanes];
  std::vector<Conn*> returned_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;  // workers waiting for a request
  size_t baseWorkers_ = 0, extraWorkers_ = 0;
  size_t slowBusy_ = 0;  // workers serving a request that is not quick
  bool waking_ = false;  // a worker has been woken and has yet to look
  Clock::time_point lastTaken_, lastSlowTaken_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> finished_;
};

template <class Skip>
Conn* WorkerPool::withdrawLatest(Skip skip) {
  std::lock_guard lk(mu_);
  for (std::deque<Conn*>& lane : {std::ref(lanes_[kPlain]), std::ref(lanes_[kQuick])}) {
    for (auto it = lane.rbegin(); it != lane.rend(); ++it) {
      Conn* c = *it;
      if (skip(c)) continue;
      lane.erase(std::next(it).base());
      return c;
    }
  }
  return nullptr;
}

}  // namespace zyt::core
