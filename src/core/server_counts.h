#pragma once
// The connections as the loop holds them at one moment, for tests and
// monitoring: asked by any thread, answered by the loop between two rounds
// of events, when it alone may read its connections.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/connections.h"

namespace zyt::core {

// What a client has caused shows here once the server has seen it.
struct HttpServerCounts {
  size_t open = 0;        // not yet closed
  size_t withWorker = 0;  // of those, judged or answered by a worker
  std::array<size_t, Conn::kStates> inState{};  // the others, by Conn::State
  // Every open one as a newcomer at the cap would rank it (Candidate::Rank).
  std::array<size_t, Candidate::kRanks> byRank{};
  uint64_t bytesRead = 0;  // of requests, since serve() began
};

class CountsDesk {
 public:
  // While the loop is live it answers, woken through `wakeFd`; asked
  // before or after, the counts are all zero.
  void open(int wakeFd);
  void close();

  // From any thread: waits for the loop's answer.
  HttpServerCounts ask();
  // On the loop, between two rounds of events: answers those asked since.
  // Those with a worker are read only for their owner.
  void answer(const Connections& conns, uint64_t bytesRead);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> asked_{0};
  uint64_t answered_ = 0;  // the loop's own copy
  uint64_t done_ = 0;      // under mu_
  bool live_ = false;      // under mu_: the loop runs and answers
  int wakeFd_ = -1;        // under mu_
  HttpServerCounts counts_;  // under mu_
};

}  // namespace zyt::core
