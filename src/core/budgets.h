#pragma once
// The memory budget of requests that are not quick: those with a cost run
// while their costs together fit (one always runs), the others parked,
// oldest first, until one ends.
#include <cstddef>
#include <deque>
#include <memory>

#include "core/parking.h"
#include "platform/guarded.h"

namespace zyt::core {

class MemoryBudget {
 public:
  enum class Room { Taken, Parked, Refused };
  // Room for `c`, whose request may hold `cost` of `limit`; without it, it
  // parks (in `parking`'s share) until a running one ends.
  Room take(Conn& c, size_t cost, size_t limit, Parking& parking);
  // A running request has ended (`cost` 0: one woken for room has closed);
  // the oldest that waits is woken.
  void give(size_t cost);

 private:
  // What those running hold, and the parked ones waiting for room.
  struct State {
    size_t used = 0;
    size_t running = 0;
    std::deque<std::shared_ptr<ParkTicket>> waiting;
  };
  Guarded<State> state_;
};

}  // namespace zyt::core
