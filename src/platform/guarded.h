#pragma once
// Data that can only be reached with its lock held. The locks of the service
// are taken in this order, never the other way round:
//   1. the configuration file's update cycle (config::writeMutex)
//   2. a feature's own long-held lock (the apply, the render, the VPN, packages)
//      (the apply before its confirmation lock, confirmMu)
//      platform: aptLock (package_lock.h); system: setupLock, updateLock,
//      upgradeStartMu; appliance:
//      keaConfigMutex, trafficHistMu; inspection: sniLock before ipsEngineMu,
//      threatLock, sslLock, dosMu, cicapMu, the filter lists', the TLS
//      include's and the file filter's
//   3. a cache (FQDN answers, geo files)
//   4. the render report and other small holders of published results
// Nothing that may wait on the network or a child program runs while a lock
// of rank 3 or 4 is held.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zyt {

// A work lock that tells how many threads wait for it, so that a test can
// tell a caller held up by it from one that has not reached it yet.
class WaitedMutex {
 public:
  void lock() {
    ++waiting_;
    mu_.lock();
    --waiting_;
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  size_t waiting() const { return waiting_.load(); }

 private:
  std::mutex mu_;
  std::atomic<size_t> waiting_{0};
};

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Locked {
   public:
    Locked(T& v, Mutex& m) : lock_(m), v_(v) {}
    T& operator*() { return v_; }
    T* operator->() { return &v_; }

   private:
    std::unique_lock<Mutex> lock_;
    T& v_;
  };

  Locked lock() { return Locked(value_, mu_); }

  // Runs fn on the value under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)(value_);
  }

  // A snapshot to use after the lock is gone (a map to list, a state to reply).
  T copy() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable Mutex mu_;
  T value_{};
};

// Many readers or one writer.
template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lk(mu_);
    return std::forward<F>(fn)(value_);
  }

  T copy() const {
    std::shared_lock lk(mu_);
    return value_;
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace zyt
