#pragma once
// Waiting without a worker. A handler that would wait for a run going
// elsewhere, or out a delay, parks its request instead: it returns at once,
// its reply is dropped, the connection waits with no thread of its own, and
// once woken the request is served again from the start on a worker. What it
// kept when it parked is handed back to that second run.
#include <chrono>
#include <functional>
#include <memory>
#include <typeinfo>

namespace zyt::core::park {

using Clock = std::chrono::steady_clock;
using Wake = std::function<void()>;

// Whether the request served on this thread can be parked: the server's
// workers serve requests that can; a handler called any other way waits
// as it always did.
bool available();
// Whether the request served on this thread parks once its handler returns.
bool requested();
// When the request served on this thread was first served: one served again
// after it parked keeps that first time. Now, for a handler called any
// other way.
Clock::time_point startedAt();

namespace detail {
// What a request kept, with its type: a run reads it back only as what it
// was, whichever parking it passes through first.
struct Kept {
  const std::type_info* type;
  std::shared_ptr<void> value;
};
std::shared_ptr<void> kept();
Wake untilWoken(std::shared_ptr<void> keep);
void until(std::shared_ptr<void> keep, Clock::time_point when);
}  // namespace detail

// What the request kept when it last parked, if it kept a T; null on its
// first run.
template <class T>
std::shared_ptr<T> keptAs() {
  const auto k = std::static_pointer_cast<detail::Kept>(detail::kept());
  if (!k || *k->type != typeid(T)) return nullptr;
  return std::static_pointer_cast<T>(k->value);
}
// Parks the request, keeping `keep`; the wake-up returned may be called from
// any thread at any time, before the handler has returned as well. Only
// while available().
template <class T>
Wake untilWoken(std::shared_ptr<T> keep) {
  return detail::untilWoken(
      std::make_shared<detail::Kept>(detail::Kept{&typeid(T), std::move(keep)}));
}
// Parks it until `when`.
template <class T>
void until(std::shared_ptr<T> keep, Clock::time_point when) {
  detail::until(std::make_shared<detail::Kept>(detail::Kept{&typeid(T), std::move(keep)}), when);
}

// The server's side.
namespace detail {
struct Parked {
  bool asked = false;
  std::shared_ptr<void> keep;
  bool timed = false;
  Clock::time_point when{};
};
// While one lives on a thread, the request served there may park: `makeWake`
// gives the wake-up of the request, `kept` is what its last run kept.
class Scope {
 public:
  Scope(std::function<Wake()> makeWake, std::shared_ptr<void> kept, Clock::time_point started);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  // How the request asked to park, if it did.
  Parked take();

 private:
  friend bool park::available();
  friend bool park::requested();
  friend Clock::time_point park::startedAt();
  friend std::shared_ptr<void> detail::kept();
  friend Wake detail::untilWoken(std::shared_ptr<void>);
  friend void detail::until(std::shared_ptr<void>, Clock::time_point);
  std::function<Wake()> makeWake_;
  std::shared_ptr<void> kept_;
  Clock::time_point started_;
  Parked parked_;
  Scope* outer_;
};
}  // namespace detail

}  // namespace zyt::core::park
