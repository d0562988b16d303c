#include "zeqClock.h"

#include "zeqClasses.h"

#include <thread>
#include <vector>

namespace zeq {

// ---------------------------------------------------------------------------
// The monotonic clock

namespace {

class TSteadyClock final : public TzeqClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& aLock, std::condition_variable& aCond, time_point aDeadline,
                 const std::function<bool()>& aPredicate) override {
    return aCond.wait_until(aLock, aDeadline, aPredicate);
  }
  bool WaitUntil(std::unique_lock<TzeqCriticalSection>& aLock, std::condition_variable_any& aCond,
                 time_point aDeadline, const std::function<bool()>& aPredicate) override {
    return aCond.wait_until(aLock, aDeadline, aPredicate);
  }
};

}  // namespace

std::shared_ptr<TzeqClock> TzeqClock::Steady() {
  static const std::shared_ptr<TzeqClock> clock = std::make_shared<TSteadyClock>();
  return clock;
}

// ---------------------------------------------------------------------------
// TzeqManualClock

TzeqManualClock::TzeqManualClock(time_point aStart) : FNow(aStart) {}

TzeqClock::time_point TzeqManualClock::Now() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FNow;
}

template <typename TLock, typename TCond>
bool TzeqManualClock::Wait(TLock& aLock, TCond& aCond, time_point aDeadline,
                           const std::function<bool()>& aPredicate) {
  // Registered and unregistered while the waiter holds aLock, so that
  // Advance wakes it only between the two, and then only by taking aLock.
  class TRegistration {
   public:
    TRegistration(TzeqManualClock& aClock, const TWaiter& aWaiter) : FClock(aClock) {
      {
        std::lock_guard<std::mutex> guard(FClock.FLock);
        FId = FClock.FNextId++;
        FClock.FWaiters.emplace(FId, aWaiter);
      }
      FClock.FChanged.notify_all();
    }
    ~TRegistration() {
      {
        std::lock_guard<std::mutex> guard(FClock.FLock);
        FClock.FWaiters.erase(FId);
      }
      FClock.FChanged.notify_all();
    }
    TRegistration(const TRegistration&) = delete;
    TRegistration& operator=(const TRegistration&) = delete;

   private:
    TzeqManualClock& FClock;
    std::uint64_t FId = 0;
  };

  auto* mutex = aLock.mutex();
  const auto tryWake = [mutex, &aCond] {
    if (!mutex->try_lock()) return false;
    aCond.notify_all();
    mutex->unlock();
    return true;
  };
  TRegistration registration(*this, TWaiter{tryWake, aDeadline});
  // The time is read with aLock held before each wait: an Advance after the
  // read cannot take aLock (and so notifies) before this thread waits.
  for (;;) {
    if (aPredicate()) return true;
    if (Now() >= aDeadline) return false;
    aCond.wait(aLock);
  }
}

bool TzeqManualClock::WaitUntil(std::unique_lock<std::mutex>& aLock, std::condition_variable& aCond,
                                time_point aDeadline, const std::function<bool()>& aPredicate) {
  return Wait(aLock, aCond, aDeadline, aPredicate);
}

bool TzeqManualClock::WaitUntil(std::unique_lock<TzeqCriticalSection>& aLock,
                                std::condition_variable_any& aCond, time_point aDeadline,
                                const std::function<bool()>& aPredicate) {
  return Wait(aLock, aCond, aDeadline, aPredicate);
}

void TzeqManualClock::Advance(std::chrono::milliseconds aStep) {
  std::unique_lock<std::mutex> guard(FLock);
  FNow += aStep;
  FChanged.notify_all();
  // Waiters that register from here on read the new time themselves.
  std::vector<std::uint64_t> pending;
  pending.reserve(FWaiters.size());
  for (const auto& entry : FWaiters) pending.push_back(entry.first);
  while (!pending.empty()) {
    std::vector<std::uint64_t> busy;
    for (std::uint64_t id : pending) {
      auto found = FWaiters.find(id);
      if (found == FWaiters.end()) continue;  // returned meanwhile
      TWaiter& waiter = found->second;
      if (!waiter.tryWake()) busy.push_back(id);
    }
    pending.swap(busy);
    if (pending.empty()) break;
    // A busy waiter may be registering or unregistering, which needs the
    // clock's lock: let it go before trying again.
    guard.unlock();
    std::this_thread::yield();
    guard.lock();
  }
}

std::size_t TzeqManualClock::AsleepLocked() const {
  std::size_t count = 0;
  for (const auto& entry : FWaiters)
    if (entry.second.deadline > FNow) ++count;
  return count;
}

std::size_t TzeqManualClock::Waiters() const {
  std::lock_guard<std::mutex> guard(FLock);
  return AsleepLocked();
}

bool TzeqManualClock::WaitForWaiters(std::size_t aCount, std::chrono::milliseconds aLimit) const {
  std::unique_lock<std::mutex> guard(FLock);
  return FChanged.wait_for(guard, aLimit,
                           [&] { return FWaiters.size() == aCount && AsleepLocked() == aCount; });
}

}  // namespace zeq
