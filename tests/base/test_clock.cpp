// The manual clock, and the periodic timer measuring its periods with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zeqClock.h"
#include "zeqTimer.h"

using namespace zeq;
using namespace std::chrono_literals;

TEST(Clock, SteadyIsSharedAndFollowsTheMonotonicClock) {
  const auto clock = TzeqClock::Steady();
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock, TzeqClock::Steady());
  const auto before = std::chrono::steady_clock::now();
  const auto now = clock->Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::steady_clock::now());
  std::mutex lock;
  std::condition_variable cond;
  std::unique_lock<std::mutex> held(lock);
  EXPECT_FALSE(clock->WaitUntil(held, cond, clock->Now() + 20ms, [] { return false; }));
  EXPECT_GE(clock->Now() - now, 20ms);
  EXPECT_TRUE(clock->WaitUntil(held, cond, clock->Now() + 10s, [] { return true; }));
}

namespace {

struct WaitCase {
  const char* name;
  int deadlineMs;          // after the start
  std::vector<int> steps;  // advances, each made while the waiter is asleep
  bool raise;              // the predicate is made true after the steps
  bool expected;
};

}  // namespace

TEST(Clock, ManualWaitUntilEndsAtTheDeadlineOrWhenThePredicateHolds) {
  const WaitCase cases[] = {
      {"one step to the deadline", 100, {100}, false, false},
      {"one step beyond it", 100, {250}, false, false},
      {"several steps", 300, {100, 100, 100}, false, false},
      {"predicate before the deadline", 300, {100}, true, true},
      {"predicate with no step", 300, {}, true, true},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TzeqManualClock clock;
    const auto start = clock.Now();
    std::mutex lock;
    std::condition_variable cond;
    bool flag = false;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
      std::unique_lock<std::mutex> held(lock);
      result =
          clock.WaitUntil(held, cond, start + std::chrono::milliseconds(c.deadlineMs), [&] { return flag; })
              ? 1
              : 0;
    });
    int elapsed = 0;
    for (int step : c.steps) {
      ASSERT_TRUE(clock.WaitForWaiters(1));  // asleep before each step
      EXPECT_EQ(result, -1);
      clock.Advance(std::chrono::milliseconds(step));
      elapsed += step;
    }
    if (c.raise) {
      ASSERT_TRUE(clock.WaitForWaiters(1));
      {
        std::lock_guard<std::mutex> held(lock);
        flag = true;
      }
      cond.notify_all();
    }
    waiter.join();
    EXPECT_EQ(result, c.expected ? 1 : 0);
    EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(elapsed));
    EXPECT_EQ(clock.Waiters(), 0u);
  }
}

TEST(Clock, ManualAdvanceWakesAWaiterWhoseMutexIsBusy) {
  TzeqManualClock clock;
  std::mutex lock;
  std::condition_variable cond;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> held(lock);
    EXPECT_FALSE(clock.WaitUntil(held, cond, clock.Now() + 50ms, [] { return false; }));
    done = true;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // Another thread holds the waiter's mutex while the time moves: Advance
  // must neither block on it (the time moves while it is held) nor lose the
  // wake-up (the waiter wakes once it is let go).
  const auto target = clock.Now() + 50ms;
  std::mutex started;
  std::condition_variable startedCond;
  bool holding = false;
  std::thread holder([&] {
    std::lock_guard<std::mutex> held(lock);
    {
      std::lock_guard<std::mutex> l(started);
      holding = true;
    }
    startedCond.notify_all();
    while (clock.Now() < target) std::this_thread::yield();  // until Advance has moved the time
  });
  {
    std::unique_lock<std::mutex> l(started);
    startedCond.wait(l, [&] { return holding; });
  }
  clock.Advance(50ms);
  holder.join();
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_FALSE(clock.WaitForWaiters(1, 20ms));
}

namespace {

struct TimerCase {
  const char* name;
  int interval;  // ms, rounded up to 100 ms by the timer
  struct Step {
    int advanceMs;
    int ticks;  // ticks counted once the timer is asleep again
  };
  std::vector<Step> steps;
};

}  // namespace

TEST(Clock, TimerTicksWhenTheManualClockPassesEachRoundedPeriod) {
  const TimerCase cases[] = {
      {"rounded up to 300 ms", 250, {{299, 0}, {1, 1}, {300, 2}, {150, 2}, {150, 3}}},
      {"one second", 1000, {{999, 0}, {1, 1}, {1000, 2}, {1000, 3}}},
      {"a long step ticks once", 100, {{1000, 1}, {100, 2}}},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<TzeqManualClock>();
    std::atomic<int> ticks{0};
    TzeqTimer timer;
    EXPECT_EQ(timer.Clock(), TzeqClock::Steady());
    timer.SetClock(clock);
    EXPECT_EQ(timer.Clock(), clock);
    timer.SetInterval(c.interval);
    timer.OnTimer = [&](TzeqTimer*) { ++ticks; };
    timer.SetEnabled(true);
    for (const TimerCase::Step& step : c.steps) {
      ASSERT_TRUE(clock->WaitForWaiters(1));
      clock->Advance(std::chrono::milliseconds(step.advanceMs));
      // Asleep again: any tick this step was due has run.
      ASSERT_TRUE(clock->WaitForWaiters(1));
      EXPECT_EQ(ticks, step.ticks) << "after " << step.advanceMs << " ms";
    }
    timer.SetEnabled(false);
    ASSERT_TRUE(clock->WaitForWaiters(0));  // the run has ended without the time moving
    clock->Advance(10s);
    EXPECT_EQ(ticks, c.steps.back().ticks);
  }
}

TEST(Clock, TimerWithoutAPeriodNeverWaitsOnTheClock) {
  auto clock = std::make_shared<TzeqManualClock>();
  std::atomic<int> ticks{0};
  TzeqTimer timer;
  timer.SetClock(clock);
  timer.SetInterval(0);
  timer.OnTimer = [&](TzeqTimer*) { ++ticks; };
  timer.SetEnabled(true);
  clock->Advance(10s);
  // A period set later starts counting on the clock from then on.
  timer.SetInterval(100);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(ticks, 0);
  clock->Advance(100ms);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(ticks, 1);
}
