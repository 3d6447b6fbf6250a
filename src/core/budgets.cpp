#include "core/budgets.h"

namespace zyt::core {

MemoryBudget::Room MemoryBudget::take(Conn& c, size_t cost, size_t limit, Parking& parking) {
  return state_.with([&](State& b) {
    if (b.running == 0 || b.used + cost <= limit) {
      b.used += cost;
      ++b.running;
      return Room::Taken;
    }
    if (!parking.takeSlot(c)) return Room::Refused;
    auto t = parking.ticket(c, true);
    c.ticket = t;
    c.state = Conn::Parked;
    b.waiting.push_back(std::move(t));
    return Room::Parked;
  });
}

void MemoryBudget::give(size_t cost) {
  std::shared_ptr<ParkTicket> next = state_.with([&](State& b) {
    if (cost) {
      b.used -= cost;
      --b.running;
    }
    std::shared_ptr<ParkTicket> first;
    if (!b.waiting.empty()) {
      first = std::move(b.waiting.front());
      b.waiting.pop_front();
    }
    return first;
  });
  if (next) wakeParked(next);
}

}  // namespace zyt::core
