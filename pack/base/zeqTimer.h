// The pack's periodic thread timer, and the reaper that joins threads whose
// owners cannot join them themselves (a thread that frees its own owner).
//
// Threads, locks and lifetimes: see docs/threads.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zeqClock.h"
#include "zeqMainThread.h"

namespace zeq {

// Hands aThread over to a process-wide reaper thread that joins it once it
// has ended. For a thread that cannot be joined where it is let go: the
// caller is that thread itself, or it may still be finishing a tick.
void ReapThread(std::thread aThread);
// Joins aThread, or hands it to the reaper when called from aThread itself.
void JoinThread(std::thread& aThread);
// Waits until every thread handed to the reaper so far has been joined
// (for tests and orderly shutdown).
void WaitForReapedThreads();

class TzeqTimerHost;

// A periodic timer running its own thread, or, once SetHost gave it a host,
// a deadline on the host's thread (see TzeqTimerHost). Each pass waits Interval
// milliseconds (rounded up to a multiple of 100 ms) and then fires OnTimer,
// in the timer's thread (neNoSync) or handed to the main thread
// (neAsynchronous: without waiting; neSynchronous: waiting for it to run).
// The first tick comes one interval after enabling; a new Interval takes
// effect from the next pass. An Interval of 0 or less never ticks. The
// periods are measured on the timer's clock (the monotonic clock unless
// another is set).
//
// Destroying the timer ends its thread. From inside its own tick it returns
// at once and the thread ends by itself after the tick (joined by the
// reaper). From any other thread it waits for the thread to end: at once
// when it is waiting, or when a running tick returns, but never longer than
// about one second of the timer's clock (the thread is then left to the
// reaper).
class TzeqTimer {
 public:
  TzeqTimer();
  ~TzeqTimer();
  TzeqTimer(const TzeqTimer&) = delete;
  TzeqTimer& operator=(const TzeqTimer&) = delete;

  bool Enabled() const;
  // True starts (or starts again) the timer's thread; False ends it. Never
  // waits for the thread, so a tick may disable its own timer.
  void SetEnabled(bool aValue);
  int Interval() const;
  void SetInterval(int aValue);
  TwsNotifyEvent NotifyEvents() const;
  void SetNotifyEvents(TwsNotifyEvent aValue);
  std::string DebugName() const;
  void SetDebugName(const std::string& aValue);
  // True while OnTimer runs (in the timer's thread, or handed to the main thread).
  bool IsExecuting() const;
  // The id of the thread of the current run (default id before the first pass).
  std::thread::id ThreadId() const;
  // The clock the periods are measured on (TzeqClock::Steady() by default;
  // null sets that again). A new clock takes effect from the next pass.
  std::shared_ptr<TzeqClock> Clock() const;
  void SetClock(std::shared_ptr<TzeqClock> aValue);

  // The host whose thread runs this timer's ticks instead of a thread of
  // its own (null: its own thread). Set it before enabling the timer.
  std::shared_ptr<TzeqTimerHost> Host() const;
  void SetHost(std::shared_ptr<TzeqTimerHost> aValue);

  // Set these before enabling the timer.
  std::function<void(TzeqTimer* Sender)> OnTimer;
  std::function<void(TzeqTimer* Sender, const std::exception& E)> OnException;

 private:
  friend class TzeqTimerHost;
  struct TState;
  struct TRun;
  // Hosted: puts the next tick on the host (one period from now).
  static void ScheduleOnHost(const std::shared_ptr<TState>& aState, std::uint64_t aGeneration);
  static void Execute(std::shared_ptr<TState> aState, std::shared_ptr<TRun> aRun, std::uint64_t aGeneration);
  // aMayWait false: a tick handed to the main thread is not waited for.
  static void Fire(const std::shared_ptr<TState>& aState, std::uint64_t aGeneration, bool aMayWait = true);

  std::shared_ptr<TState> FState;
  std::mutex FControl;  // enable, disable and destruction
  std::thread FThread;
  std::shared_ptr<TRun> FRun;
};

// The deadlines of the timers of one connection, run by the connection's
// own thread instead of a thread per timer. That thread calls Tick, which
// runs every tick that is due (and every one-shot deadline given to After)
// on the calling thread and returns the next deadline; it waits until then,
// or until OnChange says a deadline came that may be earlier. A hosted
// timer keeps its interface and its period rules (steps of 100 ms, the
// next pass counted from the end of a tick); a tick that would be handed
// to the main thread is queued there without waiting, so that the host's
// thread never waits for the main thread. Timers measure on the host's
// clock.
class TzeqTimerHost {
 public:
  explicit TzeqTimerHost(std::shared_ptr<TzeqClock> aClock = nullptr);
  TzeqTimerHost(const TzeqTimerHost&) = delete;
  TzeqTimerHost& operator=(const TzeqTimerHost&) = delete;

  std::shared_ptr<TzeqClock> Clock() const;
  void SetClock(std::shared_ptr<TzeqClock> aValue);
  // Runs what is due; the earliest deadline left, or none.
  std::optional<TzeqClock::time_point> Tick();
  // Runs aWork once at aDeadline (on the host's thread); Cancel(id) drops it.
  std::uint64_t After(TzeqClock::time_point aDeadline, std::function<void()> aWork);
  void Cancel(std::uint64_t aId);
  // Called when a deadline was added (never under the host's lock, and
  // possibly on the host's own thread).
  void SetOnChange(std::function<void()> aValue);
  // True on the thread inside Tick.
  bool InTick() const { return FTicking.load() == std::this_thread::get_id(); }

 private:
  friend class TzeqTimer;
  struct TEntry {
    std::shared_ptr<TzeqTimer::TState> Timer;  // null for a one-shot deadline
    std::uint64_t Generation = 0;
    TzeqClock::time_point Deadline;
    std::function<void()> Work;
  };
  std::uint64_t Add(TEntry aEntry);

  mutable std::mutex FLock;
  std::shared_ptr<TzeqClock> FClock;
  std::map<std::uint64_t, TEntry> FEntries;
  std::uint64_t FNextId = 1;
  std::function<void()> FOnChange;
  std::atomic<std::thread::id> FTicking{};
};

// The ticks of the timers of one object whose handlers use that object:
// the object's teardown calls Close, which stops later ticks and waits for
// the running ones (a timer's own wait at its destruction is bounded, so a
// slow tick could otherwise outlive the object). Keep it in a shared_ptr
// that each handler holds, so a tick that comes late still finds it.
class TzeqTickGuard {
 public:
  // Runs aTick unless closed; false when it did not run. What aTick throws
  // passes on to the caller (the timer's OnException).
  bool Run(const std::function<void()>& aTick);
  // From now on no tick runs; waits for those running on other threads.
  void Close();
  // Waits for the ticks running on other threads, without closing.
  void WaitForRunning();

 private:
  std::mutex FLock;
  std::condition_variable FDone;
  bool FOpen = true;
  std::vector<std::thread::id> FRunners;  // one entry per running tick
};

}  // namespace zeq
