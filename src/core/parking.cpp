#include "core/parking.h"

#include <unistd.h>

#include <cstdint>

namespace zyt::core {

void wakeParked(const std::shared_ptr<ParkTicket>& t) {
  if (t->woken.exchange(true)) return;
  ParkInbox& box = *t->inbox;
  std::lock_guard lk(box.mu);
  if (box.wakeFd < 0) return;
  box.woken.push_back(t);
  if (box.woken.size() == 1) {
    const uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(box.wakeFd, &one, sizeof one);
  }
}

void Parking::open(int wakeFd) {
  inbox_ = std::make_shared<ParkInbox>();
  inbox_->wakeFd = wakeFd;
}

void Parking::close() {
  std::lock_guard lk(inbox_->mu);
  inbox_->wakeFd = -1;
  inbox_->woken.clear();
}

std::shared_ptr<ParkTicket> Parking::ticket(Conn& c, bool forBudget) const {
  auto t = std::make_shared<ParkTicket>();
  t->inbox = inbox_;
  t->conn = &c;
  t->forBudget = forBudget;
  return t;
}

std::vector<std::shared_ptr<ParkTicket>> Parking::takeWoken() {
  std::vector<std::shared_ptr<ParkTicket>> woken;
  std::lock_guard lk(inbox_->mu);
  woken.swap(inbox_->woken);
  return woken;
}

bool Parking::takeSlot(Conn& c) {
  if (c.parkSlot) return true;
  size_t n = parked_.load(std::memory_order_relaxed);
  do {
    if (n >= cap_) return false;
  } while (!parked_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  c.parkSlot = true;
  return true;
}

void Parking::returnSlot(Conn& c) {
  if (!c.parkSlot) return;
  c.parkSlot = false;
  parked_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace zyt::core
