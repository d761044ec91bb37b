// Locks that clang's thread-safety analysis can follow. libstdc++'s std::mutex
// and its RAII holders carry no annotations, so these thin wrappers add them and
// nothing else: underneath are the same std::mutex, std::shared_mutex and
// std::condition_variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "common/base/thread_annotations.h"

namespace ombrel {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: unlock() and lock() let
// go of it for a while and take it back.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    locked_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    locked_ = false;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool locked_ = true;
};

// A std::condition_variable waited on under a MutexLock, which must hold its
// Mutex when the wait starts and holds it again when the wait returns. A
// predicate that reads guarded members says so: [&]() REQUIRES(mu_) { ... }.
class CondVar {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    withNative(lock, [&](std::unique_lock<std::mutex>& native) { cv_.wait(native); });
  }
  template <class Pred>
  void wait(MutexLock& lock, Pred pred) {
    withNative(lock, [&](std::unique_lock<std::mutex>& native) { cv_.wait(native, std::move(pred)); });
  }
  std::cv_status waitUntil(MutexLock& lock, TimePoint until) {
    return withNative(lock, [&](std::unique_lock<std::mutex>& native) { return cv_.wait_until(native, until); });
  }
  // The predicate's last value: false when the time ran out first.
  template <class Pred>
  bool waitUntil(MutexLock& lock, TimePoint until, Pred pred) {
    return withNative(
        lock, [&](std::unique_lock<std::mutex>& native) { return cv_.wait_until(native, until, std::move(pred)); });
  }

 private:
  // The one place that reaches the std::mutex inside a Mutex: the wait borrows
  // it, already locked, as a std::unique_lock and gives it back still locked to
  // the MutexLock, which remains its owner even when the predicate throws.
  template <class Fn>
  static std::invoke_result_t<Fn&, std::unique_lock<std::mutex>&> withNative(MutexLock& lock, Fn&& fn) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    struct GiveBack {
      std::unique_lock<std::mutex>& native;
      ~GiveBack() { native.release(); }
    } giveBack{native};
    return fn(native);
  }

  std::condition_variable cv_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared (readers) for its scope, like std::shared_lock.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lockShared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively (a writer) for its scope, like std::unique_lock.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace ombrel
