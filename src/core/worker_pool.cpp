#include "core/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include <unistd.h>

#include <string>
#include <string_view>

#include "core/request_parser.h"
#include "platform/files.h"
#include "platform/log.h"

namespace zyt::core {

namespace {
// A worker pool that has taken nothing from a waiting queue for this long is
// stuck in slow handlers: one more worker joins, up to kExtraWorkers.
constexpr std::chrono::milliseconds kStuck{50};
constexpr size_t kExtraWorkers = 256;
// Workers that only quick requests may take: a flood of slow ones can hold
// every worker but these.
constexpr size_t kReservedWorkers = 1;
constexpr std::chrono::seconds kExtraIdle{10};
}  // namespace

// A worker waiting for a request, woken by name: a wake-up meant for one
// sleeper can be neither lost nor taken by another.
struct WorkerPool::Worker::Sleeper {
  std::condition_variable cv;
  bool woken = false;  // under the pool's lock
};

WorkerPool::Worker::Worker(bool extra) : sleeper_(std::make_shared<Sleeper>()), extra_(extra) {}
WorkerPool::Worker::~Worker() = default;

void WorkerPool::start(size_t n, std::function<void(bool extra)> run) {
  std::lock_guard lk(mu_);
  run_ = std::move(run);
  lastTaken_ = lastSlowTaken_ = Clock::now();
  baseWorkers_ = n;
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] { run_(false); });
  }
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    stop_ = true;
    for (const auto& s : sleepers_) {
      s->woken = true;
      s->cv.notify_one();
    }
    sleepers_.clear();
    threads.swap(workers_);
  }
  for (auto& t : threads) t.join();
}

void WorkerPool::push(Conn* c, Lane lane) {
  std::shared_ptr<Sleeper> wake;
  {
    std::lock_guard lk(mu_);
    lanes_[lane].push_back(c);
    if (nextLane() >= 0) wake = takeSleeper();
  }
  // Outside the lock, or the woken worker would only wait for it.
  if (wake) wake->cv.notify_one();
}

bool WorkerPool::ready() {
  std::lock_guard lk(mu_);
  return nextLane() >= 0;
}

// The loop wakes one sleeping worker at a time, and each woken worker wakes
// the next while requests wait: a wake-up costs the loop more than a request.
std::shared_ptr<WorkerPool::Sleeper> WorkerPool::takeSleeper() {
  if (waking_ || sleepers_.empty()) return nullptr;
  std::shared_ptr<Sleeper> s = std::move(sleepers_.back());
  sleepers_.pop_back();
  s->woken = true;
  waking_ = true;
  return s;
}

// Until woken or kExtraIdle passes; false if it passed.
bool WorkerPool::sleep(const std::shared_ptr<Sleeper>& me, std::unique_lock<std::mutex>& lk) {
  me->woken = false;
  sleepers_.push_back(me);
  const bool woken = me->cv.wait_for(lk, kExtraIdle, [&me] { return me->woken; });
  if (!woken) {
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), me));
    return false;
  }
  waking_ = false;
  return true;
}

bool WorkerPool::slowRoom() const {
  return slowBusy_ + kReservedWorkers < baseWorkers_ + extraWorkers_;
}

// Requests with credentials first: a flood of others waits behind them. A
// slow request waits while the workers left would be only the reserved ones.
int WorkerPool::nextLane() const {
  for (int lane : {kKeptQuick, kKept, kQuick, kPlain}) {
    if (lanes_[lane].empty()) continue;
    if (lane == kKeptQuick || lane == kQuick || slowRoom()) return lane;
  }
  return -1;
}

Conn* WorkerPool::take(Worker& w) {
  std::unique_lock lk(mu_);
  slowBusy_ -= w.slow_;
  w.slow_ = false;
  while (!stop_) {
    const int lane = nextLane();
    if (lane < 0) {
      const bool idle = std::all_of(std::begin(lanes_), std::end(lanes_),
                                    [](const std::deque<Conn*>& q) { return q.empty(); });
      if (!sleep(w.sleeper_, lk) && w.extra_ && idle) break;
      continue;
    }
    Conn* c = lanes_[lane].front();
    lanes_[lane].pop_front();
    w.slow_ = lane == kKept || lane == kPlain;
    slowBusy_ += w.slow_;
    lastTaken_ = Clock::now();
    if (w.slow_) lastSlowTaken_ = lastTaken_;
    const std::shared_ptr<Sleeper> next = nextLane() >= 0 ? takeSleeper() : nullptr;
    lk.unlock();
    if (next) next->cv.notify_one();
    return c;
  }
  if (w.extra_) {
    --extraWorkers_;
    // Joined by grow() on the loop, which owns the thread objects.
    finished_.push_back(std::this_thread::get_id());
  }
  return nullptr;
}

namespace {

size_t residentBytes() {
  // The second field of statm: resident pages.
  std::string statm;
  if (readFile("/proc/self/statm", statm)) return 0;
  const std::string_view fields(statm);
  const size_t from = fields.find(' ') + 1;
  uint64_t pages = 0;
  if (from == 0 || !parseDigits(fields.substr(from, fields.find(' ', from) - from), pages)) return 0;
  return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void WorkerPool::grow(Clock::time_point now) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    for (const auto id : finished_) {
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != workers_.end()) {
        ended.push_back(std::move(*it));
        workers_.erase(it);
      }
    }
    finished_.clear();
    // Every worker is stuck in a slow handler, or every one that may take a
    // slow request is: one more for each waiting request.
    size_t waiting = 0;
    for (const auto& lane : lanes_) waiting += lane.size();
    const bool slowWaits = !lanes_[kKept].empty() || !lanes_[kPlain].empty();
    const bool allBusy =
        nextLane() >= 0 && sleepers_.empty() && !waking_ && now - lastTaken_ >= kStuck;
    const bool slowBusy = slowWaits && !slowRoom() && now - lastSlowTaken_ >= kStuck;
    if ((allBusy || slowBusy) && (resident_ ? resident_() : residentBytes()) < kGrowthBudget) {
      for (size_t i = 0; i < waiting && extraWorkers_ < kExtraWorkers; ++i) {
        try {
          workers_.emplace_back([this] { run_(true); });
        } catch (const std::exception& e) {
          logf("http: no worker for waiting requests: {}", e.what());
          break;
        }
        ++extraWorkers_;
      }
      lastTaken_ = lastSlowTaken_ = now;
    }
  }
  for (auto& t : ended) t.join();
}

bool WorkerPool::handBack(Conn* c) {
  std::lock_guard lk(mu_);
  const bool wake = returned_.empty();
  returned_.push_back(c);
  return wake;
}

void WorkerPool::takeReturned(std::vector<Conn*>& into) {
  std::lock_guard lk(mu_);
  if (!returned_.empty()) into.swap(returned_);
}

}  // namespace zyt::core
