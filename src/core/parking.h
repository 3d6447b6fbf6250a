#pragma once
// Requests parked off the workers (core/park.h), as the server keeps them:
// the wake-up each waits for, the ones woken that the loop has yet to take,
// and the share of the connection cap that may wait at once.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/connections.h"

namespace zyt::core {

// Parked requests woken and not yet taken by the loop. The loop's wake
// descriptor is -1 once it has ended: a late wake-up then does nothing.
struct ParkInbox {
  std::mutex mu;
  std::vector<std::shared_ptr<ParkTicket>> woken;
  int wakeFd = -1;
};

struct ParkTicket {
  std::shared_ptr<ParkInbox> inbox;
  // Null once it is closed; a worker clears it while the loop may read it.
  std::atomic<Conn*> conn{nullptr};
  std::atomic<bool> woken{false};
  bool forBudget = false;  // waits for room in the memory budget
};

// Puts the ticket in its inbox and wakes the loop; once only, from any thread.
void wakeParked(const std::shared_ptr<ParkTicket>& t);

class Parking {
 public:
  // Requests parked at once: half the cap, so that however many wait, a
  // fresh connection finds room. Past it a request that would wait is
  // answered 503 with Retry-After.
  void setCap(size_t connectionCap) { cap_ = std::max<size_t>(1, connectionCap / 2); }

  // While the loop serves: its wake descriptor, written once a ticket arrives.
  void open(int wakeFd);
  // The loop has ended: what is woken later is dropped.
  void close();

  // A wake-up for `c`, taken by the loop once woken.
  std::shared_ptr<ParkTicket> ticket(Conn& c, bool forBudget = false) const;
  std::vector<std::shared_ptr<ParkTicket>> takeWoken();

  // One of the parked share's places, for a request about to park; false
  // when they are all taken. Kept from the first park until the request is
  // answered: one served again that waits once more keeps its place.
  bool takeSlot(Conn& c);
  void returnSlot(Conn& c);

 private:
  size_t cap_ = 1;
  std::atomic<size_t> parked_{0};
  std::shared_ptr<ParkInbox> inbox_;
};

}  // namespace zyt::core
