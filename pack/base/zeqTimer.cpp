#include "zeqTimer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

#include "zeqClasses.h"

namespace zeq {

// ---------------------------------------------------------------------------
// Reaper: one lazily started thread that joins the threads handed to it.

namespace {

class TReaper {
 public:
  TReaper() : FWorker([this] { Run(); }) {}
  ~TReaper() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FChanged.notify_all();
    FWorker.join();
  }
  TReaper(const TReaper&) = delete;
  TReaper& operator=(const TReaper&) = delete;

  void Add(std::thread aThread) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FQueue.push_back(std::move(aThread));
      ++FPending;
    }
    FChanged.notify_all();
  }

  void WaitIdle() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FPending == 0; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      FChanged.wait(lock, [this] { return FStop || !FQueue.empty(); });
      if (FQueue.empty()) return;  // stopping and nothing left to join
      std::thread next = std::move(FQueue.front());
      FQueue.pop_front();
      lock.unlock();
      next.join();
      lock.lock();
      --FPending;
      FChanged.notify_all();
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::thread> FQueue;
  int FPending = 0;
  bool FStop = false;
  std::thread FWorker;
};

TReaper& Reaper() {
  static TReaper reaper;
  return reaper;
}

}  // namespace

void ReapThread(std::thread aThread) {
  if (aThread.joinable()) Reaper().Add(std::move(aThread));
}

void JoinThread(std::thread& aThread) {
  if (!aThread.joinable()) return;
  if (aThread.get_id() == std::this_thread::get_id())
    ReapThread(std::move(aThread));
  else
    aThread.join();
}

void WaitForReapedThreads() {
  Reaper().WaitIdle();
}

// ---------------------------------------------------------------------------
// TzeqTimer

// Shared between the timer object, its threads and the ticks handed to the
// main thread, so that none of them depends on the timer object outliving them.
struct TzeqTimer::TState {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t generation =
      0;  // each enable or disable starts a new one; a run lives while its own is current
  TzeqTimer* owner = nullptr;  // cleared when the timer is freed
  std::string debugName;
  std::shared_ptr<TzeqClock> clock = TzeqClock::Steady();
  int executing = 0;
  std::atomic<bool> enabled{false};
  std::atomic<int> interval{60000};
  std::atomic<TwsNotifyEvent> notify{neNoSync};
  std::atomic<bool> isExecuting{false};
  std::atomic<std::thread::id> threadId{};
  std::shared_ptr<TzeqTimerHost> host;  // set: ticks run on the host's thread
  std::uint64_t hostEntry = 0;          // the host's entry of the next tick
};

// One thread's run; finished is guarded by the state's lock.
struct TzeqTimer::TRun {
  bool finished = false;
};

TzeqTimer::TzeqTimer() : FState(std::make_shared<TState>()) {
  FState->owner = this;
}

TzeqTimer::~TzeqTimer() {
  std::lock_guard<std::mutex> control(FControl);
  {
    std::lock_guard<std::mutex> lock(FState->lock);
    FState->owner = nullptr;
    FState->enabled = false;
    ++FState->generation;
  }
  FState->changed.notify_all();
  std::shared_ptr<TzeqTimerHost> host;
  std::uint64_t entry = 0;
  {
    std::lock_guard<std::mutex> lock(FState->lock);
    host = FState->host;
    entry = FState->hostEntry;
  }
  if (host) {
    host->Cancel(entry);
    // A tick running on the host's thread is given up to a second, as one
    // on a thread of its own; from inside it, nothing is waited for.
    if (host->InTick()) return;
    std::unique_lock<std::mutex> lock(FState->lock);
    const std::shared_ptr<TzeqClock> clock = FState->clock;
    clock->WaitUntil(lock, FState->changed, clock->Now() + std::chrono::milliseconds(1000),
                     [this] { return FState->executing == 0; });
    return;
  }
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    // Freed from inside its own tick: the thread ends by itself once the
    // tick returns, and the reaper joins it.
    ReapThread(std::move(FThread));
    return;
  }
  // A waiting thread ends at once; a tick running in the timer's thread is
  // given up to a second to return, so that the owner does not free what it
  // uses while it runs.
  bool finished;
  {
    std::unique_lock<std::mutex> lock(FState->lock);
    const std::shared_ptr<TzeqClock> clock = FState->clock;
    finished = clock->WaitUntil(lock, FState->changed, clock->Now() + std::chrono::milliseconds(1000),
                                [this] { return FRun->finished; });
  }
  if (finished)
    FThread.join();
  else
    ReapThread(std::move(FThread));
}

bool TzeqTimer::Enabled() const {
  return FState->enabled.load();
}

void TzeqTimer::SetEnabled(bool aValue) {
  std::lock_guard<std::mutex> control(FControl);
  std::uint64_t generation;
  bool previousFinished = true;
  std::shared_ptr<TzeqTimerHost> host;
  std::uint64_t entry = 0;
  {
    std::lock_guard<std::mutex> lock(FState->lock);
    if (FState->enabled == aValue) return;
    FState->enabled = aValue;
    generation = ++FState->generation;
    if (FRun) previousFinished = FRun->finished;
    host = FState->host;
    entry = std::exchange(FState->hostEntry, 0);
  }
  FState->changed.notify_all();
  if (host) {
    host->Cancel(entry);
    if (aValue) ScheduleOnHost(FState, generation);
    return;
  }
  if (!aValue) return;
  if (FThread.joinable()) {
    // The previous run ends at its next check; join it when it already has.
    if (previousFinished && FThread.get_id() != std::this_thread::get_id())
      FThread.join();
    else
      ReapThread(std::move(FThread));
  }
  FRun = std::make_shared<TRun>();
  FThread = std::thread(&TzeqTimer::Execute, FState, FRun, generation);
}

int TzeqTimer::Interval() const {
  return FState->interval.load();
}

void TzeqTimer::SetInterval(int aValue) {
  bool schedule = false;
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(FState->lock);
    FState->interval = aValue;
    generation = FState->generation;
    // A hosted timer without a period had no tick waiting: it gets one now.
    schedule = FState->host && FState->enabled && FState->hostEntry == 0 && aValue > 0;
  }
  FState->changed.notify_all();
  if (schedule) ScheduleOnHost(FState, generation);
}

std::shared_ptr<TzeqTimerHost> TzeqTimer::Host() const {
  std::lock_guard<std::mutex> lock(FState->lock);
  return FState->host;
}

void TzeqTimer::SetHost(std::shared_ptr<TzeqTimerHost> aValue) {
  std::lock_guard<std::mutex> control(FControl);
  std::lock_guard<std::mutex> lock(FState->lock);
  FState->host = std::move(aValue);
}

void TzeqTimer::ScheduleOnHost(const std::shared_ptr<TState>& aState, std::uint64_t aGeneration) {
  std::shared_ptr<TzeqTimerHost> host;
  std::chrono::milliseconds period{};
  {
    std::lock_guard<std::mutex> lock(aState->lock);
    const int interval = aState->interval.load();
    if (aState->generation != aGeneration || !aState->enabled || interval <= 0 || !aState->host) return;
    host = aState->host;
    // The period counts in steps of 100 ms, as the tick schedule promises.
    period = std::chrono::milliseconds((static_cast<std::int64_t>(interval) + 99) / 100 * 100);
  }
  TzeqTimerHost::TEntry entry;
  entry.Timer = aState;
  entry.Generation = aGeneration;
  entry.Deadline = host->Clock()->Now() + period;
  const std::uint64_t id = host->Add(std::move(entry));
  bool stale;
  {
    std::lock_guard<std::mutex> lock(aState->lock);
    stale = aState->generation != aGeneration;
    if (!stale) aState->hostEntry = id;
  }
  if (stale) host->Cancel(id);
}

TwsNotifyEvent TzeqTimer::NotifyEvents() const {
  return FState->notify.load();
}
void TzeqTimer::SetNotifyEvents(TwsNotifyEvent aValue) {
  FState->notify = aValue;
}

std::string TzeqTimer::DebugName() const {
  std::lock_guard<std::mutex> lock(FState->lock);
  return FState->debugName;
}

void TzeqTimer::SetDebugName(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FState->lock);
  FState->debugName = aValue;
}

bool TzeqTimer::IsExecuting() const {
  return FState->isExecuting.load();
}
std::thread::id TzeqTimer::ThreadId() const {
  return FState->threadId.load();
}

std::shared_ptr<TzeqClock> TzeqTimer::Clock() const {
  std::lock_guard<std::mutex> lock(FState->lock);
  return FState->clock;
}

void TzeqTimer::SetClock(std::shared_ptr<TzeqClock> aValue) {
  std::lock_guard<std::mutex> lock(FState->lock);
  FState->clock = aValue ? std::move(aValue) : TzeqClock::Steady();
}

void TzeqTimer::Execute(std::shared_ptr<TState> aState, std::shared_ptr<TRun> aRun,
                        std::uint64_t aGeneration) {
  TState& s = *aState;
  s.threadId = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> lock(s.lock);
    auto ended = [&] { return s.generation != aGeneration; };
    while (!ended()) {
      const int interval = s.interval.load();
      if (interval <= 0) {
        // No period: wait for a new interval or the end instead of ticking without pause.
        s.changed.wait(lock, [&] { return ended() || s.interval.load() > 0; });
        continue;
      }
      // The period counts in steps of 100 ms, as the tick schedule promises.
      const auto period = std::chrono::milliseconds((static_cast<std::int64_t>(interval) + 99) / 100 * 100);
      const std::shared_ptr<TzeqClock> clock = s.clock;
      if (clock->WaitUntil(lock, s.changed, clock->Now() + period, ended))
        break;  // disabled or freed meanwhile: no tick
      lock.unlock();
      Fire(aState, aGeneration);
      lock.lock();
    }
    aRun->finished = true;
  }
  s.changed.notify_all();
}

void TzeqTimer::Fire(const std::shared_ptr<TState>& aState, std::uint64_t aGeneration, bool aMayWait) {
  // Runs one tick where it is called; nothing when the run has ended meanwhile.
  auto tick = [](const std::shared_ptr<TState>& state, std::uint64_t generation) {
    TzeqTimer* sender;
    std::function<void(TzeqTimer*)> onTimer;
    std::function<void(TzeqTimer*, const std::exception&)> onException;
    {
      std::lock_guard<std::mutex> lock(state->lock);
      if (state->generation != generation || state->owner == nullptr) return;
      sender = state->owner;
      onTimer = sender->OnTimer;
      onException = sender->OnException;
      ++state->executing;
      state->isExecuting = true;
    }
    auto report = [&](const std::exception& e) {
      if (!onException) return;
      try {
        onException(sender, e);
      } catch (...) {
      }
    };
    try {
      if (onTimer) onTimer(sender);
    } catch (const std::exception& e) {
      report(e);
    } catch (...) {
      report(Exception("Unknown exception in timer tick."));
    }
    {
      std::lock_guard<std::mutex> lock(state->lock);
      state->isExecuting = --state->executing > 0;
    }
    state->changed.notify_all();
  };

  const TwsNotifyEvent mode = aState->notify.load();
  if (mode == neNoSync) {
    tick(aState, aGeneration);
    return;
  }
  auto done = std::make_shared<bool>(false);  // guarded by the state's lock
  try {
    QueueOnMainThread([aState, aGeneration, done, tick] {
      tick(aState, aGeneration);
      {
        std::lock_guard<std::mutex> lock(aState->lock);
        *done = true;
      }
      aState->changed.notify_all();
    });
  } catch (...) {
    return;
  }
  if (mode == neSynchronous && aMayWait) {
    // Wait for the main thread, or for the end of this run (disabled or freed).
    std::unique_lock<std::mutex> lock(aState->lock);
    aState->changed.wait(lock, [&] { return *done || aState->generation != aGeneration; });
  }
}

// ---------------------------------------------------------------------------
// TzeqTimerHost

TzeqTimerHost::TzeqTimerHost(std::shared_ptr<TzeqClock> aClock)
    : FClock(aClock ? std::move(aClock) : TzeqClock::Steady()) {}

std::shared_ptr<TzeqClock> TzeqTimerHost::Clock() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FClock;
}

void TzeqTimerHost::SetClock(std::shared_ptr<TzeqClock> aValue) {
  std::function<void()> onChange;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FClock = aValue ? std::move(aValue) : TzeqClock::Steady();
    onChange = FOnChange;
  }
  if (onChange) onChange();  // the host's thread waits on the clock: it looks again
}

void TzeqTimerHost::SetOnChange(std::function<void()> aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnChange = std::move(aValue);
}

std::uint64_t TzeqTimerHost::Add(TEntry aEntry) {
  std::uint64_t id;
  std::function<void()> onChange;
  {
    std::lock_guard<std::mutex> lock(FLock);
    id = FNextId++;
    FEntries.emplace(id, std::move(aEntry));
    onChange = FOnChange;
  }
  if (onChange) onChange();
  return id;
}

std::uint64_t TzeqTimerHost::After(TzeqClock::time_point aDeadline, std::function<void()> aWork) {
  TEntry entry;
  entry.Deadline = aDeadline;
  entry.Work = std::move(aWork);
  return Add(std::move(entry));
}

void TzeqTimerHost::Cancel(std::uint64_t aId) {
  if (aId == 0) return;
  std::function<void()> onChange;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FEntries.erase(aId) == 0) return;
    onChange = FOnChange;
  }
  // The host's thread may be waiting for that deadline: it looks again.
  if (onChange) onChange();
}

std::optional<TzeqClock::time_point> TzeqTimerHost::Tick() {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<TEntry> due;
  {
    std::lock_guard<std::mutex> lock(FLock);
    const TzeqClock::time_point now = FClock->Now();
    for (auto it = FEntries.begin(); it != FEntries.end();) {
      if (it->second.Deadline <= now) {
        due.push_back(std::move(it->second));
        it = FEntries.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!due.empty()) {
    FTicking = self;
    struct TLeave {
      std::atomic<std::thread::id>& Ticking;
      ~TLeave() { Ticking = std::thread::id(); }
    } leave{FTicking};
    for (TEntry& entry : due) {
      if (!entry.Timer) {
        try {
          entry.Work();
        } catch (...) {
          // A deadline's work reports its own failures.
        }
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(entry.Timer->lock);
        if (entry.Timer->generation != entry.Generation) continue;
        entry.Timer->hostEntry = 0;
      }
      entry.Timer->threadId = self;
      TzeqTimer::Fire(entry.Timer, entry.Generation, false);
      TzeqTimer::ScheduleOnHost(entry.Timer, entry.Generation);
    }
  }
  std::lock_guard<std::mutex> lock(FLock);
  std::optional<TzeqClock::time_point> next;
  for (const auto& [id, entry] : FEntries)
    if (!next || entry.Deadline < *next) next = entry.Deadline;
  return next;
}

// ---------------------------------------------------------------------------
// TzeqTickGuard

bool TzeqTickGuard::Run(const std::function<void()>& aTick) {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FOpen) return false;
    FRunners.push_back(self);
  }
  struct TLeave {
    TzeqTickGuard& guard;
    std::thread::id self;
    ~TLeave() {
      {
        std::lock_guard<std::mutex> lock(guard.FLock);
        guard.FRunners.erase(std::find(guard.FRunners.begin(), guard.FRunners.end(), self));
      }
      guard.FDone.notify_all();
    }
  } leave{*this, self};
  aTick();
  return true;
}

void TzeqTickGuard::Close() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FOpen = false;
  }
  WaitForRunning();
}

void TzeqTickGuard::WaitForRunning() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FLock);
  FDone.wait(lock, [&] {
    return std::all_of(FRunners.begin(), FRunners.end(),
                       [&](std::thread::id aRunner) { return aRunner == self; });
  });
}

}  // namespace zeq
