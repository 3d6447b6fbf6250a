#include "core/park.h"

#include <stdexcept>
#include <utility>

namespace zyt::core::park {

namespace {
thread_local detail::Scope* current = nullptr;
}  // namespace

bool available() { return current != nullptr; }

bool requested() { return current && current->parked_.asked; }

Clock::time_point startedAt() { return current ? current->started_ : Clock::now(); }

namespace detail {

std::shared_ptr<void> kept() { return current ? current->kept_ : nullptr; }

Wake untilWoken(std::shared_ptr<void> keep) {
  if (!current) throw std::logic_error("park: no request to park");
  current->parked_ = {true, std::move(keep), false, {}};
  return current->makeWake_();
}

void until(std::shared_ptr<void> keep, Clock::time_point when) {
  if (!current) throw std::logic_error("park: no request to park");
  current->parked_ = {true, std::move(keep), true, when};
}

Scope::Scope(std::function<Wake()> makeWake, std::shared_ptr<void> kept, Clock::time_point started)
    : makeWake_(std::move(makeWake)), kept_(std::move(kept)), started_(started), outer_(current) {
  current = this;
}

Scope::~Scope() { current = outer_; }

Parked Scope::take() { return std::exchange(parked_, {}); }

}  // namespace detail

}  // namespace zyt::core::park
