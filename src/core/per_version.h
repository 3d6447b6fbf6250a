#pragma once
// One value made from the configuration file per version of it (its
// FileStamp), shared by every request that asks while the file stays as it
// is: the first makes it, those that ask meanwhile wait for that making off
// the workers (core/park.h), later ones take it made. Only the latest is
// kept; a making that saw the file change under it serves its own callers
// and is not kept.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/park.h"
#include "platform/config_file.h"

namespace zyt::core {

template <class T>
class PerFileVersion {
 public:
  using Value = std::shared_ptr<const T>;

  // The value for the file as it stands; null when the request has been
  // parked for a making in progress (its handler returns at once, and is
  // served again with the value once made).
  Value get(const std::function<T()>& make);

 private:
  struct Making {
    std::optional<config::FileStamp> stamp;
    bool done = false;
    Value value;
    std::exception_ptr error;
    std::vector<park::Wake> parked;
  };
  static Value resultOf(const Making& m) {
    if (m.error) std::rethrow_exception(m.error);
    return m.value;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<config::FileStamp> stamp_;
  Value value_;
  std::shared_ptr<Making> making_;
};

template <class T>
typename PerFileVersion<T>::Value PerFileVersion<T>::get(const std::function<T()>& make) {
  // Served again after the making it waited for.
  if (auto m = park::keptAs<Making>()) return resultOf(*m);
  const std::optional<config::FileStamp> stamp = config::fileStamp();
  std::unique_lock lk(mu_);
  if (stamp && value_ && stamp_ == stamp) return value_;
  if (stamp && making_ && making_->stamp == stamp) {
    std::shared_ptr<Making> m = making_;
    if (park::available()) {
      m->parked.push_back(park::untilWoken(m));
      return nullptr;
    }
    cv_.wait(lk, [&] { return m->done; });
    return resultOf(*m);
  }
  auto m = std::make_shared<Making>();
  m->stamp = stamp;
  making_ = m;
  lk.unlock();
  Value value;
  std::exception_ptr error;
  try {
    value = std::make_shared<const T>(make());
  } catch (...) {
    error = std::current_exception();
  }
  const bool unchanged = stamp && config::fileStamp() == stamp;
  lk.lock();
  m->done = true;
  m->value = value;
  m->error = error;
  if (!error && unchanged) {
    stamp_ = stamp;
    value_ = value;
  }
  if (making_ == m) making_.reset();
  std::vector<park::Wake> parked = std::move(m->parked);
  lk.unlock();
  cv_.notify_all();
  for (auto& wake : parked) wake();
  return resultOf(*m);
}

}  // namespace zyt::core
