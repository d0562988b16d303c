#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zeqMainThread.h"
#include "zeqTimer.h"

using namespace zeq;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Collects tick times and lets the test wait for a number of them.
struct TickLog {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Clock::time_point> ticks;
  std::vector<std::thread::id> threads;

  void Add() {
    {
      std::lock_guard<std::mutex> l(lock);
      ticks.push_back(Clock::now());
      threads.push_back(std::this_thread::get_id());
    }
    cv.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, limit, [&] { return ticks.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> l(lock);
    return ticks.size();
  }
};

}  // namespace

TEST(Timer, DefaultsAndProperties) {
  TzeqTimer timer;
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 60000);
  EXPECT_EQ(timer.NotifyEvents(), neNoSync);
  EXPECT_EQ(timer.DebugName(), "");
  timer.SetDebugName("HeartBeat");
  EXPECT_EQ(timer.DebugName(), "HeartBeat");
}

TEST(Timer, TicksEveryIntervalRoundedUpToHundredMsInItsOwnThread) {
  TickLog log;
  std::atomic<bool> executingInTick{false};
  TzeqTimer timer;
  timer.SetInterval(250);
  timer.OnTimer = [&](TzeqTimer* sender) {
    executingInTick = sender->IsExecuting();
    log.Add();
  };
  const auto start = Clock::now();
  timer.SetEnabled(true);
  ASSERT_TRUE(log.WaitFor(3, 5s));
  timer.SetEnabled(false);
  std::lock_guard<std::mutex> l(log.lock);
  // The first tick comes one (rounded) interval after enabling, then one per interval.
  EXPECT_GE(log.ticks[0] - start, 300ms);
  EXPECT_GE(log.ticks[1] - log.ticks[0], 300ms);
  EXPECT_GE(log.ticks[2] - log.ticks[1], 300ms);
  EXPECT_NE(log.threads[0], std::this_thread::get_id());
  EXPECT_EQ(log.threads[0], timer.ThreadId());
  EXPECT_TRUE(executingInTick);
}

TEST(Timer, DisablingDuringTheCountdownEndsThePassWithoutATickAndEnablingStartsAgain) {
  TickLog log;
  TzeqTimer timer;
  timer.SetInterval(300);
  timer.OnTimer = [&](TzeqTimer*) { log.Add(); };
  timer.SetEnabled(true);
  std::this_thread::sleep_for(100ms);
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_FALSE(log.WaitFor(1, 600ms));
  timer.SetEnabled(true);
  EXPECT_TRUE(log.WaitFor(2, 5s));
}

TEST(Timer, ZeroIntervalNeverTicksUntilAnIntervalIsSet) {
  TickLog log;
  TzeqTimer timer;
  timer.SetInterval(0);
  timer.OnTimer = [&](TzeqTimer*) { log.Add(); };
  timer.SetEnabled(true);
  EXPECT_FALSE(log.WaitFor(1, 400ms));
  timer.SetInterval(100);
  EXPECT_TRUE(log.WaitFor(2, 5s));
}

TEST(Timer, ATickThatRaisesReachesOnExceptionAndTheNextPassRuns) {
  TickLog log;
  std::mutex lock;
  std::vector<std::string> errors;
  TzeqTimer timer;
  timer.SetInterval(100);
  timer.OnTimer = [&](TzeqTimer*) {
    log.Add();
    throw std::runtime_error("tick failed");
  };
  timer.OnException = [&](TzeqTimer* sender, const std::exception& e) {
    EXPECT_EQ(sender, &timer);
    std::lock_guard<std::mutex> l(lock);
    errors.push_back(e.what());
  };
  timer.SetEnabled(true);
  ASSERT_TRUE(log.WaitFor(3, 5s));
  timer.SetEnabled(false);
  std::lock_guard<std::mutex> l(lock);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "tick failed");
}

TEST(Timer, FreeingFromInsideItsOwnTickReturnsAtOnce) {
  std::mutex lock;
  std::condition_variable cv;
  bool freed = false;
  int ticks = 0;
  auto timer = std::make_unique<TzeqTimer>();
  TzeqTimer* raw = timer.get();
  timer->SetInterval(100);
  timer->OnTimer = [&, raw](TzeqTimer* sender) {
    EXPECT_EQ(sender, raw);
    std::unique_ptr<TzeqTimer> own;
    {
      std::lock_guard<std::mutex> l(lock);
      ++ticks;
      own = std::move(timer);
    }
    own.reset();  // frees the timer whose tick is running
    {
      std::lock_guard<std::mutex> l(lock);
      freed = true;
    }
    cv.notify_all();
  };
  timer->SetEnabled(true);
  {
    std::unique_lock<std::mutex> l(lock);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return freed; }));
  }
  WaitForReapedThreads();  // the thread has ended by itself and was joined
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(ticks, 1);
}

TEST(Timer, FreeingFromAnotherThreadWaitsForARunningTickButNotMuchLongerThanASecond) {
  struct Case {
    std::chrono::milliseconds tickTakes;
    bool endsBeforeFreeReturns;
  };
  for (const Case& c : {Case{200ms, true}, Case{3000ms, false}}) {
    SCOPED_TRACE(c.tickTakes.count());
    std::mutex lock;
    std::condition_variable cv;
    bool inTick = false, release = false, tickEnded = false;
    auto timer = std::make_unique<TzeqTimer>();
    timer->SetInterval(100);
    timer->OnTimer = [&](TzeqTimer*) {
      std::unique_lock<std::mutex> l(lock);
      inTick = true;
      cv.notify_all();
      cv.wait_for(l, c.tickTakes, [&] { return release; });
      tickEnded = true;
    };
    timer->SetEnabled(true);
    {
      std::unique_lock<std::mutex> l(lock);
      ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return inTick; }));
    }
    const auto start = Clock::now();
    timer.reset();
    EXPECT_LT(Clock::now() - start, 1500ms);
    {
      std::lock_guard<std::mutex> l(lock);
      EXPECT_EQ(tickEnded, c.endsBeforeFreeReturns);
      release = true;
    }
    cv.notify_all();
    WaitForReapedThreads();
    std::lock_guard<std::mutex> l(lock);
    EXPECT_TRUE(tickEnded);
  }
}

TEST(Timer, MainThreadModesHandTheTickToTheMainThread) {
  for (TwsNotifyEvent mode : {neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TickLog log;
    TzeqTimer timer;
    timer.SetNotifyEvents(mode);
    timer.SetInterval(100);
    timer.OnTimer = [&](TzeqTimer*) { log.Add(); };
    timer.SetEnabled(true);
    const auto limit = Clock::now() + 5s;
    while (log.Count() < 2 && Clock::now() < limit) DefaultMainThread().WaitAndPump(100);
    timer.SetEnabled(false);
    ASSERT_GE(log.Count(), 2u);
    std::lock_guard<std::mutex> l(log.lock);
    for (auto id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());
  }
  DefaultMainThread().Pump();
}

TEST(Timer, FreeingWhileASynchronousTickWaitsForTheMainThreadDoesNotBlock) {
  std::atomic<int> ticks{0};
  auto timer = std::make_unique<TzeqTimer>();
  timer->SetNotifyEvents(neSynchronous);
  timer->SetInterval(100);
  timer->OnTimer = [&](TzeqTimer*) { ++ticks; };
  timer->SetEnabled(true);
  std::this_thread::sleep_for(350ms);  // a tick is now waiting for this (main) thread
  const auto start = Clock::now();
  timer.reset();
  EXPECT_LT(Clock::now() - start, 900ms);
  DefaultMainThread().Pump();  // the queued tick finds its timer gone and does nothing
  EXPECT_EQ(ticks, 0);
}
