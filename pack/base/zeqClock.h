// The time the pack's timers measure their periods with: the monotonic clock
// in a program, or a clock that tests move forward by hand.
//
// Threads, locks and lifetimes: see docs/threads.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zeq {

class TzeqCriticalSection;

class TzeqClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~TzeqClock() = default;

  virtual time_point Now() const = 0;
  // Waits on aCond (aLock held, as for condition_variable::wait_until) until
  // aPredicate holds or this clock reaches aDeadline. Returns aPredicate():
  // True when it holds, False at the deadline.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& aLock, std::condition_variable& aCond,
                         time_point aDeadline, const std::function<bool()>& aPredicate) = 0;
  // The same for a wait on a critical section (condition_variable_any).
  virtual bool WaitUntil(std::unique_lock<TzeqCriticalSection>& aLock, std::condition_variable_any& aCond,
                         time_point aDeadline, const std::function<bool()>& aPredicate) = 0;

  // The monotonic clock (steady_clock), shared by every user.
  static std::shared_ptr<TzeqClock> Steady();
};

// A clock whose time moves only when Advance is called (for tests). It
// starts at an arbitrary moment well after the clock's epoch, so that its
// time points are never the zero that stands for "none".
//
// WaitUntil registers the waiter (its mutex and condition variable) while
// the waiter holds its own mutex; Advance moves the time and then wakes each
// registered waiter so that it compares its deadline with the new time.
// Advance never blocks on a waiter's mutex while it holds the clock's lock
// (the waiter takes them the other way round): it only tries it, and when
// the mutex is busy it lets the clock's lock go, yields and tries again the
// waiters that are still registered.
class TzeqManualClock : public TzeqClock {
 public:
  explicit TzeqManualClock(time_point aStart = time_point(std::chrono::hours(1)));
  TzeqManualClock(const TzeqManualClock&) = delete;
  TzeqManualClock& operator=(const TzeqManualClock&) = delete;

  time_point Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& aLock, std::condition_variable& aCond, time_point aDeadline,
                 const std::function<bool()>& aPredicate) override;
  bool WaitUntil(std::unique_lock<TzeqCriticalSection>& aLock, std::condition_variable_any& aCond,
                 time_point aDeadline, const std::function<bool()>& aPredicate) override;

  // Moves the time forward by aStep and wakes every waiter. The caller must
  // not hold the mutex of any waiter.
  void Advance(std::chrono::milliseconds aStep);
  // Waiters asleep until the time moves: WaitUntil calls in progress whose
  // deadline lies after Now().
  std::size_t Waiters() const;
  // Waits (in real time, up to aLimit) until exactly aCount WaitUntil calls
  // are in progress and all of them are asleep as Waiters counts them: the
  // threads waiting on this clock have dealt with the last Advance. False
  // when the limit passed first.
  bool WaitForWaiters(std::size_t aCount, std::chrono::milliseconds aLimit = std::chrono::seconds(10)) const;

 private:
  struct TWaiter {
    // Tries the waiter's mutex and, when it was free, notifies the waiter;
    // false when the mutex was busy.
    std::function<bool()> tryWake;
    time_point deadline;
  };
  template <typename TLock, typename TCond>
  bool Wait(TLock& aLock, TCond& aCond, time_point aDeadline, const std::function<bool()>& aPredicate);
  std::size_t AsleepLocked() const;

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;  // the time or the waiters changed
  time_point FNow;
  std::uint64_t FNextId = 0;
  std::map<std::uint64_t, TWaiter> FWaiters;
};

}  // namespace zeq
