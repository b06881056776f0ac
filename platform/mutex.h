// A mutex that clang's thread-safety analysis knows (thread_annotations.h), the lock
// that holds it for a scope, and a condition variable that waits with it: std::mutex
// and std::condition_variable underneath, which carry no annotations of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

// MutexLock holds `mutex` from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

class ConditionVariable {
 public:
  // waitFor releases `mutex`, waits until notified, for `timeout` or for no reason, and
  // takes `mutex` again before it returns.
  template <typename Rep, typename Period>
  void waitFor(Mutex& mutex, std::chrono::duration<Rep, Period> timeout) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    condition_.wait_for(held, timeout);
    held.release();  // still held, and still the caller's
  }

  void notifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};
