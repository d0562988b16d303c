// The thread timer, on a manual clock: the tests move the time and wait only
// for what must happen (a tick, the timer asleep again), never for time to
// pass or for silence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zeqClock.h"
#include "zeqMainThread.h"
#include "zeqTimer.h"

using namespace zeq;
using namespace std::chrono_literals;

namespace {

// Collects the moments (on the manual clock) and threads of the ticks and
// lets the test wait for a number of them.
struct TickLog {
  explicit TickLog(const TzeqClock& aClock) : clock(aClock) {}
  const TzeqClock& clock;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<TzeqClock::time_point> ticks;
  std::vector<std::thread::id> threads;

  void Add() {
    {
      std::lock_guard<std::mutex> l(lock);
      ticks.push_back(clock.Now());
      threads.push_back(std::this_thread::get_id());
    }
    cv.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, limit, [&] { return ticks.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> l(lock);
    return ticks.size();
  }
};

// A timer on a manual clock, with the ticks logged.
struct TManualTimer {
  std::shared_ptr<TzeqManualClock> Clock = std::make_shared<TzeqManualClock>();
  TickLog Log{*Clock};
  std::unique_ptr<TzeqTimer> Timer = std::make_unique<TzeqTimer>();
  explicit TManualTimer(int aInterval) {
    Timer->SetClock(Clock);
    Timer->SetInterval(aInterval);
    Timer->OnTimer = [this](TzeqTimer*) { Log.Add(); };
  }
  // Moves the time and waits until the timer's thread is asleep again.
  void Advance(std::chrono::milliseconds aStep, std::size_t aWaiters = 1) {
    Clock->Advance(aStep);
    ASSERT_TRUE(Clock->WaitForWaiters(aWaiters));
  }
};

// A main thread whose calls the test runs when it chooses.
class TQueuedMainThread : public TzeqMainThreadDispatcher {
 public:
  TQueuedMainThread() { SetMainThreadDispatcher(this); }
  ~TQueuedMainThread() override { SetMainThreadDispatcher(nullptr); }
  void Post(std::function<void()> aCall) override {
    {
      std::lock_guard<std::mutex> l(FLock);
      FCalls.push_back(std::move(aCall));
    }
    FPosted.notify_all();
  }
  bool IsMainThread() const override { return std::this_thread::get_id() == FMain; }
  bool WaitForCalls(std::size_t n) {
    std::unique_lock<std::mutex> l(FLock);
    return FPosted.wait_for(l, 10s, [&] { return FCalls.size() >= n; });
  }
  int Run() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard<std::mutex> l(FLock);
      calls.swap(FCalls);
    }
    for (auto& call : calls) call();
    return static_cast<int>(calls.size());
  }

 private:
  std::thread::id FMain = std::this_thread::get_id();
  std::mutex FLock;
  std::condition_variable FPosted;
  std::deque<std::function<void()>> FCalls;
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
  TManualTimer t(250);
  std::atomic<bool> executingInTick{false};
  t.Timer->OnTimer = [&](TzeqTimer* sender) {
    executingInTick = sender->IsExecuting();
    t.Log.Add();
  };
  const auto start = t.Clock->Now();
  t.Timer->SetEnabled(true);
  ASSERT_TRUE(t.Clock->WaitForWaiters(1));
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    t.Advance(299ms);  // 250 ms counts as 300: one short of the tick
    EXPECT_EQ(t.Log.Count(), static_cast<std::size_t>(i - 1));
    t.Advance(1ms);
    ASSERT_TRUE(t.Log.WaitFor(i));
  }
  t.Timer->SetEnabled(false);
  std::lock_guard<std::mutex> l(t.Log.lock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Log.ticks[i] - start, (i + 1) * 300ms);
  EXPECT_NE(t.Log.threads[0], std::this_thread::get_id());
  EXPECT_EQ(t.Log.threads[0], t.Timer->ThreadId());
  EXPECT_TRUE(executingInTick);
}

TEST(Timer, DisablingDuringTheCountdownEndsThePassWithoutATickAndEnablingStartsAgain) {
  TManualTimer t(300);
  t.Timer->SetEnabled(true);
  ASSERT_TRUE(t.Clock->WaitForWaiters(1));
  t.Advance(100ms);
  t.Timer->SetEnabled(false);
  EXPECT_FALSE(t.Timer->Enabled());
  ASSERT_TRUE(t.Clock->WaitForWaiters(0));  // the run has ended, without a tick
  t.Clock->Advance(1000ms);
  EXPECT_EQ(t.Log.Count(), 0u);
  // A new run counts its interval from the moment it is enabled.
  t.Timer->SetEnabled(true);
  ASSERT_TRUE(t.Clock->WaitForWaiters(1));
  t.Advance(299ms);
  EXPECT_EQ(t.Log.Count(), 0u);
  t.Advance(1ms);
  EXPECT_TRUE(t.Log.WaitFor(1));
}

TEST(Timer, ZeroIntervalNeverTicksUntilAnIntervalIsSet) {
  TManualTimer t(0);
  t.Timer->SetEnabled(true);
  t.Advance(10000ms, 0);  // no period: the run waits for an interval, not for the clock
  EXPECT_EQ(t.Log.Count(), 0u);
  t.Timer->SetInterval(100);
  ASSERT_TRUE(t.Clock->WaitForWaiters(1));
  t.Advance(100ms);
  EXPECT_TRUE(t.Log.WaitFor(1));
}

TEST(Timer, ATickThatRaisesReachesOnExceptionAndTheNextPassRuns) {
  TManualTimer t(100);
  std::mutex lock;
  std::vector<std::string> errors;
  t.Timer->OnTimer = [&](TzeqTimer*) {
    t.Log.Add();
    throw std::runtime_error("tick failed");
  };
  t.Timer->OnException = [&](TzeqTimer* sender, const std::exception& e) {
    EXPECT_EQ(sender, t.Timer.get());
    std::lock_guard<std::mutex> l(lock);
    errors.push_back(e.what());
  };
  t.Timer->SetEnabled(true);
  ASSERT_TRUE(t.Clock->WaitForWaiters(1));
  for (int i = 0; i < 3; ++i) t.Advance(100ms);  // asleep again: the tick and its report are over
  EXPECT_EQ(t.Log.Count(), 3u);
  t.Timer->SetEnabled(false);
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(errors, std::vector<std::string>(3, "tick failed"));
}

TEST(Timer, FreeingFromInsideItsOwnTickReturnsAtOnce) {
  TManualTimer t(100);
  TzeqTimer* raw = t.Timer.get();
  std::promise<void> freed;
  t.Timer->OnTimer = [&, raw](TzeqTimer* sender) {
    EXPECT_EQ(sender, raw);
    t.Log.Add();
    t.Timer.reset();  // frees the timer whose tick is running
    freed.set_value();
  };
  t.Timer->SetEnabled(true);
  ASSERT_TRUE(t.Clock->WaitForWaiters(1));
  t.Clock->Advance(100ms);
  ASSERT_EQ(freed.get_future().wait_for(10s), std::future_status::ready);
  WaitForReapedThreads();  // the thread has ended by itself and was joined
  EXPECT_EQ(t.Clock->Waiters(), 0u);
  t.Clock->Advance(1000ms);
  EXPECT_EQ(t.Log.Count(), 1u);
}

TEST(Timer, FreeingFromAnotherThreadWaitsForARunningTickButNotLongerThanASecond) {
  // A tick that runs until the test releases it, freed from another thread:
  // the free returns when the tick returns, or after a second of the clock.
  for (const bool tickEndsFirst : {true, false}) {
    SCOPED_TRACE(tickEndsFirst);
    TManualTimer t(100);
    std::mutex lock;
    std::condition_variable cv;
    bool inTick = false, release = false, tickEnded = false;
    t.Timer->OnTimer = [&](TzeqTimer*) {
      std::unique_lock<std::mutex> l(lock);
      inTick = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      tickEnded = true;
    };
    t.Timer->SetEnabled(true);
    ASSERT_TRUE(t.Clock->WaitForWaiters(1));
    t.Clock->Advance(100ms);
    {
      std::unique_lock<std::mutex> l(lock);
      ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inTick; }));
    }
    auto freeing = std::async(std::launch::async, [&] { t.Timer.reset(); });
    ASSERT_TRUE(t.Clock->WaitForWaiters(1));  // the free waits for the tick
    if (tickEndsFirst) {
      {
        std::lock_guard<std::mutex> l(lock);
        release = true;
      }
      cv.notify_all();
    } else {
      t.Clock->Advance(999ms);
      ASSERT_TRUE(t.Clock->WaitForWaiters(1));  // still waiting
      t.Clock->Advance(1ms);
    }
    ASSERT_EQ(freeing.wait_for(10s), std::future_status::ready);
    {
      std::lock_guard<std::mutex> l(lock);
      EXPECT_EQ(tickEnded, tickEndsFirst);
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
    TQueuedMainThread main;
    TManualTimer t(100);
    t.Timer->SetNotifyEvents(mode);
    t.Timer->SetEnabled(true);
    ASSERT_TRUE(t.Clock->WaitForWaiters(1));
    for (std::size_t i = 1; i <= 2; ++i) {
      t.Clock->Advance(100ms);
      ASSERT_TRUE(main.WaitForCalls(1));
      EXPECT_EQ(t.Log.Count(), i - 1);  // not run in the timer's thread
      EXPECT_EQ(main.Run(), 1);
      ASSERT_TRUE(t.Clock->WaitForWaiters(1));
    }
    t.Timer->SetEnabled(false);
    ASSERT_EQ(t.Log.Count(), 2u);
    std::lock_guard<std::mutex> l(t.Log.lock);
    for (auto id : t.Log.threads) EXPECT_EQ(id, std::this_thread::get_id());
  }
}

TEST(Timer, FreeingWhileASynchronousTickWaitsForTheMainThreadDoesNotBlock) {
  TQueuedMainThread main;
  TManualTimer t(100);
  t.Timer->SetNotifyEvents(neSynchronous);
  t.Timer->SetEnabled(true);
  ASSERT_TRUE(t.Clock->WaitForWaiters(1));
  t.Clock->Advance(100ms);
  ASSERT_TRUE(main.WaitForCalls(1));  // a tick now waits for this (main) thread
  t.Timer.reset();                    // returns: the waiting tick ends with its run
  EXPECT_EQ(t.Clock->Waiters(), 0u);
  EXPECT_EQ(main.Run(), 1);  // the queued tick finds its timer gone and does nothing
  EXPECT_EQ(t.Log.Count(), 0u);
}

// The guard of an object's ticks: closing it stops later ticks and waits
// for a running one on another thread; a tick may close it itself, and what
// a tick throws reaches the caller (the timer's OnException).
TEST(TickGuard, CloseWaitsForARunningTickAndStopsLaterOnes) {
  auto guard = std::make_shared<TzeqTickGuard>();
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> closedWhileRunning{true};
  std::promise<void> entered;
  std::thread tick([&] {
    guard->Run([&] {
      entered.set_value();
      // Close has begun once a new tick is refused; it must still wait for this one.
      while (guard->Run([] {})) std::this_thread::yield();
      closedWhileRunning = closeReturned.load();
    });
  });
  entered.get_future().wait();
  guard->Close();
  closeReturned = true;
  tick.join();
  EXPECT_FALSE(closedWhileRunning);
  bool ran = false;
  EXPECT_FALSE(guard->Run([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(TickGuard, ATickMayCloseItsOwnGuardAndItsExceptionsPassOn) {
  TzeqTickGuard guard;
  EXPECT_THROW(guard.Run([] { throw std::runtime_error("tick"); }), std::runtime_error);
  EXPECT_TRUE(guard.Run([&] { guard.Close(); }));  // returns: it does not wait for itself
  EXPECT_FALSE(guard.Run([] {}));
  guard.WaitForRunning();  // none left after the throw
}

// A hosted timer has no thread: its ticks run inside Tick, on the host's
// clock, with the period rules of a timer of its own.
TEST(TimerHost, TicksRunOnTheThreadThatTicksTheHost) {
  auto clock = std::make_shared<TzeqManualClock>();
  auto host = std::make_shared<TzeqTimerHost>(clock);
  int changes = 0;
  host->SetOnChange([&] { ++changes; });
  TzeqTimer timer;
  timer.SetHost(host);
  timer.SetInterval(150);  // ticks every 200 ms
  std::vector<std::thread::id> ticks;
  timer.OnTimer = [&](TzeqTimer*) { ticks.push_back(std::this_thread::get_id()); };
  EXPECT_FALSE(host->Tick().has_value());
  timer.SetEnabled(true);
  EXPECT_EQ(changes, 1);  // the driver is told to look again
  ASSERT_TRUE(host->Tick().has_value());
  EXPECT_EQ(*host->Tick(), clock->Now() + 200ms);
  clock->Advance(199ms);
  host->Tick();
  EXPECT_TRUE(ticks.empty());
  clock->Advance(1ms);
  EXPECT_EQ(*host->Tick(), clock->Now() + 200ms);  // the next pass counts from the tick
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0], std::this_thread::get_id());
  // A late driver runs one tick, not one per missed period.
  clock->Advance(1000ms);
  host->Tick();
  EXPECT_EQ(ticks.size(), 2u);
  timer.SetEnabled(false);
  EXPECT_FALSE(host->Tick().has_value());
  clock->Advance(1000ms);
  host->Tick();
  EXPECT_EQ(ticks.size(), 2u);
}

TEST(TimerHost, OneShotDeadlinesRunOnceUnlessCancelled) {
  auto clock = std::make_shared<TzeqManualClock>();
  TzeqTimerHost host(clock);
  std::vector<int> ran;
  host.After(clock->Now() + 50ms, [&] { ran.push_back(1); });
  const std::uint64_t dropped = host.After(clock->Now() + 20ms, [&] { ran.push_back(2); });
  host.After(clock->Now() + 10ms, [] { throw std::runtime_error("reported by its own work"); });
  EXPECT_EQ(*host.Tick(), clock->Now() + 10ms);
  host.Cancel(dropped);
  clock->Advance(100ms);
  EXPECT_FALSE(host.Tick().has_value());
  EXPECT_EQ(ran, std::vector<int>{1});
}

// A hosted timer freed while its tick runs on the host's thread waits for
// the tick (as one with a thread of its own does), so its handler never
// runs on a freed timer.
TEST(TimerHost, FreeingATimerWaitsForItsRunningTick) {
  auto host = std::make_shared<TzeqTimerHost>();
  auto timer = std::make_unique<TzeqTimer>();
  timer->SetHost(host);
  timer->SetInterval(1);
  std::promise<void> entered;
  std::atomic<bool> release{false}, finished{false};
  timer->OnTimer = [&](TzeqTimer*) {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  };
  timer->SetEnabled(true);
  std::thread driver([&] {
    while (!finished) {
      host->Tick();
      std::this_thread::sleep_for(5ms);
    }
  });
  entered.get_future().wait();
  std::thread freeing([&] { timer.reset(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(finished);
  release = true;
  freeing.join();
  EXPECT_TRUE(finished);
  driver.join();
}
