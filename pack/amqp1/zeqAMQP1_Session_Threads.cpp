// The reader and writer of a session, their runners and write deferral.
//
// Each worker's work is taken in passes of at most BlockSize items (RunPass).
// A threaded runner's loop blocks on a condition variable until there is
// work (a frame, a delivery, a window change) or termination and then runs
// a pass; it never sleep-polls. A manual runner has no thread: a wake-up
// only notes the work, and the passes run when someone calls RunWaiting. A
// queue's lock is held only to add or take an item, so the connection's
// reading thread and senders never wait for a pass, and handlers running in
// a pass may send on their session.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "zeqAMQP1_Session.h"
#include "zeqTimer.h"

namespace zeq {

namespace {

// An upper bound of the encoded transfer performative without its delivery
// tag: descriptor (3), list32 header (9), handle, delivery-id and
// message-format (5 each), the tag's vbin32 header (5), settled, more,
// rcv-settle-mode, state, resume, aborted and batchable (at most 2 each).
constexpr std::uint64_t kTransferFieldsMax = 64;

// Runs aStep, passing what it raises to aReport as a pack exception.
template <class Step, class Report>
void Guarded(Step&& aStep, Report&& aReport) {
  try {
    aStep();
  } catch (const Exception& E) {
    aReport(E);
  } catch (const std::exception& E) {
    aReport(Exception(E.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TzeqAMQP1SessionWriteDeferral

void TzeqAMQP1SessionWriteDeferral::Owe(TzeqAMQP1* aEngine) {
  if (FOwed && FOwed != aEngine) FOwed->FlushWrites();
  FOwed = aEngine;
}

void TzeqAMQP1SessionWriteDeferral::FlushOwed() {
  TzeqAMQP1* engine = FOwed;
  FOwed = nullptr;
  if (engine) engine->FlushWrites();
}

TzeqAMQP1SessionWriteDeferral::TDeferWrites::TDeferWrites(TzeqAMQP1SessionWriteDeferral* aDeferral,
                                                          bool aDefer)
    : FDeferral(aDeferral) {
  if (!FDeferral) return;
  FPrevious = FDeferral->FDepth;
  if (aDefer)
    ++FDeferral->FDepth;
  else
    FDeferral->FDepth = 0;
}

TzeqAMQP1SessionWriteDeferral::TDeferWrites::~TDeferWrites() {
  if (FDeferral) FDeferral->FDepth = FPrevious;
}

// ---------------------------------------------------------------------------
// TzeqAMQP1SessionRunner

namespace {

thread_local bool tInSessionThread = false;
// Frame shells a reader keeps for the hand-over of received frames: a
// pass's worth (the default BlockSize).
constexpr std::size_t kSpareFrames = 128;

// A thread of its own: waits for a wake-up, runs a pass, until terminated.
class TThreadRunner : public TzeqAMQP1SessionRunner {
 public:
  using TzeqAMQP1SessionRunner::TzeqAMQP1SessionRunner;

  TzeqAMQP1SessionRunMode Mode() const override { return amqp1runThreads; }
  void Start() override {
    FThread = std::thread([this] {
      tInSessionThread = true;
      ExecuteWorker();
    });
  }
  void WaitFor() override {
    Terminate();
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
  }
  bool Joined() const override { return !FThread.joinable(); }
  std::thread::id ThreadID() const override { return FThread.get_id(); }
  int RunWaiting() override { return 0; }

 private:
  std::thread FThread;
};

// No thread: the passes run on whichever thread calls RunWaiting, one
// caller at a time (FPassLock); ThreadID is that thread while it is inside
// a pass.
class TManualRunner : public TzeqAMQP1SessionRunner {
 public:
  using TzeqAMQP1SessionRunner::TzeqAMQP1SessionRunner;

  TzeqAMQP1SessionRunMode Mode() const override { return amqp1runManual; }
  void Start() override {}
  void WaitFor() override {
    Terminate();
    // A pass running on another thread ends first.
    if (FPassThread.load() == std::this_thread::get_id()) return;
    std::lock_guard<std::mutex> pass(FPassLock);
  }
  bool Joined() const override { return Terminated() && FPassThread.load() == std::thread::id(); }
  std::thread::id ThreadID() const override { return FPassThread.load(); }
  int RunWaiting() override {
    const std::thread::id self = std::this_thread::get_id();
    if (FPassThread.load() == self) return 0;  // the pass under way takes the work
    std::lock_guard<std::mutex> pass(FPassLock);
    int passes = 0;
    while (TakeWake()) {
      // The thread is the worker's own while the pass runs.
      struct TInside {
        std::atomic<std::thread::id>& Thread;
        bool Previous = tInSessionThread;
        TInside(std::atomic<std::thread::id>& aThread, std::thread::id aSelf) : Thread(aThread) {
          Thread = aSelf;
          tInSessionThread = true;
        }
        ~TInside() {
          tInSessionThread = Previous;
          Thread = std::thread::id();
        }
      } inside(FPassThread, self);
      FWorker.RunPass();
      ++passes;
    }
    return passes;
  }

 private:
  std::mutex FPassLock;
  std::atomic<std::thread::id> FPassThread{};
};

}  // namespace

// On the connection's owner: a wake-up queues the worker there, and its
// passes run on the owner's thread, one at a time; ThreadID is that thread
// while one of its passes runs.
class TzeqAMQP1SessionOwnerRunner : public TzeqAMQP1SessionRunner {
 public:
  TzeqAMQP1SessionOwnerRunner(TzeqAMQP1SessionThreadBase& aWorker,
                              std::shared_ptr<TzeqAMQP1SessionOwner> aOwner)
      : TzeqAMQP1SessionRunner(aWorker), FOwner(std::move(aOwner)) {}
  ~TzeqAMQP1SessionOwnerRunner() override { FOwner->Remove(this); }

  TzeqAMQP1SessionRunMode Mode() const override { return amqp1runOwner; }
  void Start() override {}
  void WaitFor() override {
    Terminate();
    FOwner->Remove(this);
  }
  bool Joined() const override {
    return Terminated() && FRemoved.load() && FPassThread.load() == std::thread::id();
  }
  std::thread::id ThreadID() const override { return FPassThread.load(); }
  int RunWaiting() override { return 0; }
  bool OnRunnerThread() const override {
    return FOwner->OnThread() && FPassThread.load() != std::this_thread::get_id();
  }

 protected:
  void Woken() override { FOwner->Schedule(this); }

 private:
  friend class TzeqAMQP1SessionOwner;
  friend struct TzeqAMQP1SessionOwner::TState;
  // On the owner's thread: one pass, when work waits.
  void RunOne() {
    if (!TakeWake()) return;
    FPassThread = std::this_thread::get_id();
    struct TLeave {
      std::atomic<std::thread::id>& Thread;
      ~TLeave() { Thread = std::thread::id(); }
    } leave{FPassThread};
    FWorker.RunPass();
  }

  std::shared_ptr<TzeqAMQP1SessionOwner> FOwner;
  std::atomic<std::thread::id> FPassThread{};
  std::atomic<bool> FRemoved{false};
  bool FQueued = false;  // the owner's lock guards it and FGone
  bool FGone = false;
};

// ---------------------------------------------------------------------------
// TzeqAMQP1SessionOwner

struct TzeqAMQP1SessionOwner::TState {
  std::mutex Lock;
  std::condition_variable Work;
  std::condition_variable PassEnded;
  std::deque<TzeqAMQP1SessionOwnerRunner*> Queue;
  TzeqAMQP1SessionOwnerRunner* Running = nullptr;
  bool Stop = false;
  bool TimersChanged = false;  // a deadline came since the last look

  void Run(const std::shared_ptr<TzeqTimerHost>& aTimers) {
    tInSessionThread = true;
    std::unique_lock<std::mutex> lock(Lock);
    std::optional<TzeqClock::time_point> next;
    std::shared_ptr<TzeqClock> clock;
    bool look = true;
    for (;;) {
      // The timers that are due run between passes, so that a busy
      // connection still sends its heartbeats and sees its peer go silent.
      // The host is asked only when a deadline came or one is due.
      if (look || TimersChanged || (next && clock->Now() >= *next)) {
        look = false;
        TimersChanged = false;
        lock.unlock();
        clock = aTimers->Clock();
        next = aTimers->Tick();
        lock.lock();
      }
      if (!Queue.empty()) {
        TzeqAMQP1SessionOwnerRunner* runner = Queue.front();
        Queue.pop_front();
        runner->FQueued = false;
        Running = runner;
        lock.unlock();
        runner->RunOne();
        lock.lock();
        Running = nullptr;
        PassEnded.notify_all();
        continue;
      }
      if (Stop) return;
      const auto woken = [this] { return Stop || !Queue.empty() || TimersChanged; };
      if (!next)
        Work.wait(lock, woken);
      else
        clock->WaitUntil(lock, Work, *next, woken);
    }
  }
};

TzeqAMQP1SessionOwner::TzeqAMQP1SessionOwner()
    : FTimers(std::make_shared<TzeqTimerHost>()), FState(std::make_shared<TState>()) {
  // A deadline that came meanwhile may be earlier than the one waited for.
  FTimers->SetOnChange([state = std::weak_ptr<TState>(FState)] {
    const std::shared_ptr<TState> s = state.lock();
    if (!s) return;
    {
      std::lock_guard<std::mutex> lock(s->Lock);
      s->TimersChanged = true;
    }
    s->Work.notify_all();
  });
  FThread = std::thread([state = FState, timers = FTimers] { state->Run(timers); });
  FThreadID = FThread.get_id();
}

TzeqAMQP1SessionOwner::~TzeqAMQP1SessionOwner() {
  {
    std::lock_guard<std::mutex> lock(FState->Lock);
    FState->Stop = true;
  }
  FState->Work.notify_all();
  // The last holder may go inside a pass or a tick, on the thread itself:
  // then the reaper joins it once the pass and the loop have ended.
  JoinThread(FThread);
}

void TzeqAMQP1SessionOwner::Schedule(TzeqAMQP1SessionOwnerRunner* aRunner) {
  {
    std::lock_guard<std::mutex> lock(FState->Lock);
    if (aRunner->FGone || aRunner->FQueued || FState->Stop) return;
    aRunner->FQueued = true;
    FState->Queue.push_back(aRunner);
  }
  FState->Work.notify_one();
}

void TzeqAMQP1SessionOwner::Remove(TzeqAMQP1SessionOwnerRunner* aRunner) {
  std::unique_lock<std::mutex> lock(FState->Lock);
  aRunner->FGone = true;
  if (aRunner->FQueued) {
    FState->Queue.erase(std::find(FState->Queue.begin(), FState->Queue.end(), aRunner));
    aRunner->FQueued = false;
  }
  // Inside a pass on the owner's thread (its own, or another session's that
  // ends this one): nothing of it runs meanwhile.
  if (!OnThread()) FState->PassEnded.wait(lock, [&] { return FState->Running != aRunner; });
  aRunner->FRemoved = true;
}

std::unique_ptr<TzeqAMQP1SessionRunner> TzeqAMQP1SessionRunner::Make(
    TzeqAMQP1SessionRunMode aMode, TzeqAMQP1SessionThreadBase& aWorker,
    std::shared_ptr<TzeqAMQP1SessionOwner> aOwner) {
  if (aMode == amqp1runManual) return std::make_unique<TManualRunner>(aWorker);
  if (aMode == amqp1runOwner)
    return std::make_unique<TzeqAMQP1SessionOwnerRunner>(
        aWorker, aOwner ? std::move(aOwner) : std::make_shared<TzeqAMQP1SessionOwner>());
  return std::make_unique<TThreadRunner>(aWorker);
}

void TzeqAMQP1SessionRunner::Wake() {
  // A wake-up still pending covers this one: the pass it brings takes
  // everything queued before it. Only the wake-up that raises the flag
  // notifies and queues the worker (the lock taken in between lets a waiter
  // that saw the flag down reach its wait first, so the notify is not lost).
  if (FSignalled.exchange(true)) return;
  { std::lock_guard<std::mutex> lock(FWakeLock); }
  FWakeCond.notify_all();
  Woken();
}

void TzeqAMQP1SessionRunner::Terminate() {
  {
    std::lock_guard<std::mutex> lock(FWakeLock);
    FTerminated = true;
  }
  FWakeCond.notify_all();
}

bool TzeqAMQP1SessionRunner::Terminated() const {
  return FTerminated.load();
}

void TzeqAMQP1SessionRunner::WaitForWork() {
  std::unique_lock<std::mutex> lock(FWakeLock);
  FWakeCond.wait(lock, [this] { return FSignalled.load() || FTerminated.load(); });
  FSignalled = false;
}

bool TzeqAMQP1SessionRunner::TakeWake() {
  std::lock_guard<std::mutex> lock(FWakeLock);
  if (FTerminated) return false;
  return FSignalled.exchange(false);
}

void TzeqAMQP1SessionRunner::ExecuteWorker() {
  FWorker.Execute();
}

// ---------------------------------------------------------------------------
// TzeqAMQP1SessionThreadBase

TzeqAMQP1SessionThreadBase::TzeqAMQP1SessionThreadBase(TzeqAMQP1SessionRunMode aMode,
                                                       std::shared_ptr<TzeqAMQP1SessionOwner> aOwner)
    : FRunner(TzeqAMQP1SessionRunner::Make(aMode, *this, std::move(aOwner))) {}

TzeqAMQP1SessionThreadBase::~TzeqAMQP1SessionThreadBase() {
  WaitFor();
}

bool TzeqAMQP1SessionThreadBase::InSessionThread() {
  return tInSessionThread;
}

void TzeqAMQP1SessionThreadBase::FlushOwedWrites() {
  Guarded([&] { FDeferral.FlushOwed(); }, [this](const Exception& E) { DoException(E); });
}

void TzeqAMQP1SessionThreadBase::CreateThread() {
  FRunner->Start();
}

void TzeqAMQP1SessionThreadBase::Execute() {
  while (!Terminated()) {
    WaitForWork();
    RunPass();
  }
}

void TzeqAMQP1SessionThreadBase::DoException(const Exception& E) {
  if (OnException) OnException(this, E);
}

// ---------------------------------------------------------------------------
// TzeqAMQP1SessionThreadRead

TzeqAMQP1SessionThreadRead::TzeqAMQP1SessionThreadRead(TzeqAMQP1SessionRunMode aMode,
                                                       std::shared_ptr<TzeqAMQP1SessionOwner> aOwner)
    : TzeqAMQP1SessionThreadBase(aMode, std::move(aOwner)) {
  CreateThread();
}

TzeqAMQP1SessionThreadRead::~TzeqAMQP1SessionThreadRead() {
  // Joined before the queue (and the frames still in it) is freed.
  WaitFor();
}

void TzeqAMQP1SessionThreadRead::AddFrame(TzeqAMQP1Frame* aFrame) {
  FQueued.fetch_add(1);
  FFrames.Add(aFrame);
  Wake();
}

void TzeqAMQP1SessionThreadRead::Post(std::function<void()> aTask) {
  {
    std::lock_guard<std::mutex> lock(FProgressLock);
    FTasks.push_back(std::move(aTask));
  }
  Wake();
}

bool TzeqAMQP1SessionThreadRead::WaitHandled(int aTimeoutMs) {
  if (ThreadID() == std::this_thread::get_id()) return true;
  // On the owner's thread, in another session's pass: the passes that
  // would handle them cannot run while this waits.
  if (Runner().OnRunnerThread()) return false;
  if (Manual()) {
    // Nobody else runs the passes: the caller does.
    RunWaitingPasses();
    return true;
  }
  std::unique_lock<std::mutex> lock(FProgressLock);
  const std::uint64_t target = FQueued.load();
  return FProgress.wait_for(lock, std::chrono::milliseconds(aTimeoutMs > 0 ? aTimeoutMs : 0),
                            [&] { return FHandled >= target || FEnded; });
}

void TzeqAMQP1SessionThreadRead::TakeSpareFrames(std::vector<std::unique_ptr<TzeqAMQP1Frame>>& aInto) {
  std::lock_guard<std::mutex> lock(FProgressLock);
  aInto.swap(FSpareFrames);
}

void TzeqAMQP1SessionThreadRead::DoFrameEvent(TzeqAMQP1Frame* aFrame) {
  if (OnFrame) OnFrame(this, aFrame);
}

void TzeqAMQP1SessionThreadRead::Execute() {
  TzeqAMQP1SessionThreadBase::Execute();
  {
    std::lock_guard<std::mutex> lock(FProgressLock);
    FEnded = true;
  }
  FProgress.notify_all();
}

void TzeqAMQP1SessionThreadRead::RunPass() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(FProgressLock);
    tasks.swap(FTasks);
  }
  for (auto& task : tasks) {
    if (Terminated()) break;
    Guarded(task, [this](const Exception& E) { DoException(E); });
  }
  int count = 0;
  std::uint64_t handled = 0;
  while (!Terminated()) {
    if (++count > FBlockSize) {
      Wake();  // more work: next pass
      break;
    }
    std::unique_ptr<TzeqAMQP1Frame> frame = FFrames.ExtractFirst();
    if (!frame) break;
    // A frame whose processing raises is reported and dropped; it never
    // blocks the frames behind it.
    Guarded([&] { DoFrameEvent(frame.get()); }, [this](const Exception& E) { DoException(E); });
    ++handled;
    // The performative goes now; the shell is kept for another frame.
    frame->Body().SetCommand(nullptr);
    FSpent.push_back(std::move(frame));
  }
  // The pass's progress is told once, at its end (a wait for frames handled
  // on the reader itself returns at once), and the shells it is done with
  // are handed back in the same step.
  if (handled > 0) {
    {
      std::lock_guard<std::mutex> lock(FProgressLock);
      FHandled += handled;
      while (!FSpent.empty() && FSpareFrames.size() < kSpareFrames) {
        FSpareFrames.push_back(std::move(FSpent.back()));
        FSpent.pop_back();
      }
    }
    FSpent.clear();
    FProgress.notify_all();
  }
  if (OnPassEnd) {
    TDeferWrites defer(&Deferral());
    Guarded(OnPassEnd, [this](const Exception& E) { DoException(E); });
  }
  FlushOwedWrites();
}

// ---------------------------------------------------------------------------
// TzeqAMQP1SessionThreadWrite

TzeqAMQP1SessionThreadWrite::TzeqAMQP1SessionThreadWrite(TzeqAMQP1SessionRunMode aMode,
                                                         std::shared_ptr<TzeqAMQP1SessionOwner> aOwner)
    : TzeqAMQP1SessionThreadBase(aMode, std::move(aOwner)) {
  FOutgoingDeliveryId.SetValue(4294967295u);
  CreateThread();
}

TzeqAMQP1SessionThreadWrite::~TzeqAMQP1SessionThreadWrite() {
  WaitFor();
}

void TzeqAMQP1SessionThreadWrite::AddDelivery(TzeqAMQP1Delivery* aDelivery) {
  {
    std::lock_guard<TzeqCriticalSection> lock(FDeliveries.CS());
    if (!FQueuedIds.insert(aDelivery->ID()).second)
      throw Exception(Format("Delivery %s already exists.", {aDelivery->ID()}));
    FDeliveries.Add(aDelivery);
  }
  Wake();
}

void TzeqAMQP1SessionThreadWrite::ApplyPeerWindow(std::uint32_t aNextIncomingId,
                                                  std::uint32_t aIncomingWindow) {
  {
    std::lock_guard<std::mutex> lock(FWindowLock);
    FOutgoingWindow.SetValue(aNextIncomingId + aIncomingWindow - FNextOutgoingId.Value());
  }
  Wake();
}

bool TzeqAMQP1SessionThreadWrite::HasQueuedFor(const TzeqAMQP1Link* aLink) {
  std::lock_guard<TzeqCriticalSection> lock(FDeliveries.CS());
  for (int i = 0; i < FDeliveries.Count(); ++i)
    if (FDeliveries.Items(i)->Link() == aLink) return true;
  return false;
}

void TzeqAMQP1SessionThreadWrite::DoCommandEvent(TzeqAMQP1DescribedList* aCommand) {
  if (OnCommand) OnCommand(this, aCommand);
}

void TzeqAMQP1SessionThreadWrite::DoDeliverySentEvent(TzeqAMQP1Delivery* aDelivery) {
  if (OnDeliverySent) OnDeliverySent(this, aDelivery);
}

void TzeqAMQP1SessionThreadWrite::DoDeliveryFailedEvent(TzeqAMQP1Delivery* aDelivery,
                                                        const std::string& aReason) {
  if (OnDeliveryFailed) OnDeliveryFailed(this, aDelivery, aReason);
}

void TzeqAMQP1SessionThreadWrite::ReleaseQueued(TzeqAMQP1Delivery* aDelivery) {
  if (auto* sender = dynamic_cast<TzeqAMQP1SenderLink*>(aDelivery->Link())) sender->ReleaseQueued(aDelivery);
}

void TzeqAMQP1SessionThreadWrite::ReleaseQueued(
    const std::vector<std::unique_ptr<TzeqAMQP1Delivery>>& aDeliveries) {
  for (std::size_t first = 0; first < aDeliveries.size();) {
    TzeqAMQP1Link* link = aDeliveries[first]->Link();
    std::size_t end = first + 1;
    while (end < aDeliveries.size() && aDeliveries[end]->Link() == link) ++end;
    if (auto* sender = dynamic_cast<TzeqAMQP1SenderLink*>(link))
      sender->ReleaseQueued(aDeliveries.data() + first, end - first);
    first = end;
  }
}

std::vector<std::unique_ptr<TzeqAMQP1Delivery>> TzeqAMQP1SessionThreadWrite::TakeQueued() {
  std::vector<std::unique_ptr<TzeqAMQP1Delivery>> queued;
  std::lock_guard<TzeqCriticalSection> lock(FDeliveries.CS());
  while (std::unique_ptr<TzeqAMQP1Delivery> delivery = FDeliveries.ExtractFirst())
    queued.push_back(std::move(delivery));
  FQueuedIds.clear();
  return queued;
}

bool TzeqAMQP1SessionThreadWrite::Queues(const TzeqAMQP1Link* aLink) {
  std::lock_guard<TzeqCriticalSection> lock(FDeliveries.CS());
  for (int i = 0; i < FDeliveries.Count(); ++i)
    if (TzeqAMQP1Delivery* delivery = FDeliveries.Items(i); delivery && delivery->Link() == aLink)
      return true;
  return false;
}

bool TzeqAMQP1SessionThreadWrite::DoWriteDelivery(TzeqAMQP1Delivery* aDelivery) {
  const TBytes& buffer = aDelivery->Buffer();
  const std::size_t total = buffer.size();
  bool settled = false;
  switch (aDelivery->SndSettleMode()) {
    case amqp1ssmUnsettled:
      settled = false;
      break;
    case amqp1ssmSettled:
      settled = true;
      break;
    default:
      settled = aDelivery->Settled();
      break;
  }
  for (;;) {
    // The window and next-outgoing-id move together against a flow that
    // sets the window from them.
    std::unique_lock<std::mutex> window(FWindowLock);
    if (FOutgoingWindow.Value() == 0) return false;
    const bool first = aDelivery->BytesTransfered() == 0;
    TzeqAMQP1FrameTransfer transfer;
    if (first) aDelivery->SetDeliveryId(FOutgoingDeliveryId.Inc());
    transfer.SetHandle(aDelivery->Handle());
    transfer.SetDeliveryId(aDelivery->DeliveryId());
    transfer.SetDeliveryTag(aDelivery->DeliveryTag());
    transfer.SetMessageFormat(aDelivery->MessageFormat());
    transfer.SetSettled(settled);
    transfer.SetBatchable(aDelivery->Batchable());
    transfer.SetFirst(first);
    transfer.SetMore(false);
    // The payload of one frame is what fits beside the 8-byte frame header
    // and the transfer performative within the peer's max-frame-size; a
    // larger delivery continues in further frames with more set. The
    // performative is measured only when the delivery comes near that limit:
    // its fields other than the tag take at most kTransferFieldsMax bytes.
    const std::uint64_t maxFrame = RemoteMaxFrameSize();
    const std::size_t tagSize = aDelivery->DeliveryTag().size();
    const std::uint64_t bound = 8 + kTransferFieldsMax + tagSize;
    const std::uint64_t overhead =
        bound + (total - aDelivery->BytesTransfered()) <= maxFrame ? bound : 8 + transfer.Write().size();
    if (maxFrame <= overhead)
      throw TzeqAMQP1Exception("The peer's max-frame-size is too small for a transfer.");
    const std::size_t offset = static_cast<std::size_t>(aDelivery->BytesTransfered());
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(maxFrame - overhead, total - offset));
    const bool last = offset + room >= total;
    transfer.SetMore(!last);
    transfer.SetPayload(TBytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                               buffer.begin() + static_cast<std::ptrdiff_t>(offset + room)));
    FOutgoingWindow.Dec();
    FNextOutgoingId.Inc();
    window.unlock();
    DoCommandEvent(&transfer);
    aDelivery->SetBytesTransfered(static_cast<std::int32_t>(offset + room));
    if (last) return true;
  }
}

void TzeqAMQP1SessionThreadWrite::RunPass() {
  bool more = true;
  while (more && !Terminated()) more = WritePass();
}

bool TzeqAMQP1SessionThreadWrite::WritePass() {
  // The hand-off lock is held from the first write of the pass until its
  // deliveries are listed (the sent events), so that the peer's disposition
  // for any of them is handled only after the hand-off. The transfers are
  // written into the connection's buffer and leave in one write before the
  // sent events run.
  std::unique_lock<TzeqCriticalSection> handOff;
  if (FHandOffLock) handOff = std::unique_lock<TzeqCriticalSection>(*FHandOffLock);
  std::vector<std::unique_ptr<TzeqAMQP1Delivery>> written;
  std::vector<std::pair<std::unique_ptr<TzeqAMQP1Delivery>, std::string>> failed;
  // The pass takes what it may write from the queue in batches, one lock
  // hold each, rather than one delivery at a time beside a busy sender.
  std::deque<std::unique_ptr<TzeqAMQP1Delivery>> taken;
  bool more = false;
  {
    TDeferWrites defer(&Deferral());
    for (int count = 0; !Terminated();) {
      if (FOutgoingWindow.Value() == 0) break;  // a received flow wakes the loop
      if (++count > FBlockSize) {
        more = true;
        break;
      }
      if (taken.empty()) {
        std::lock_guard<TzeqCriticalSection> lock(FDeliveries.CS());
        FDeliveries.ExtractFront(static_cast<std::size_t>(FBlockSize - count + 1), taken,
                                 [this](TzeqAMQP1Delivery& aDelivery) { FQueuedIds.erase(aDelivery.ID()); });
      }
      if (taken.empty()) break;
      std::unique_ptr<TzeqAMQP1Delivery> delivery = std::move(taken.front());
      taken.pop_front();
      // Nothing is written for a link this side or the peer detached.
      auto* link = delivery->Link();
      if (link && (link->Closed() || link->Detached())) {
        failed.emplace_back(std::move(delivery), Format("The link %s is closed.", {link->Name()}));
        continue;
      }
      bool finished = false;
      std::string failure;
      try {
        finished = DoWriteDelivery(delivery.get());
      } catch (const TzeqAMQP1NotWrittenException& E) {
        failure = E.Message();
      } catch (const Exception& E) {
        DoException(E);
        failure = E.Message();
      } catch (const std::exception& E) {
        DoException(Exception(E.what()));
        failure = E.what();
      }
      if (!failure.empty()) {
        // The delivery is dropped; its sender hears why.
        failed.emplace_back(std::move(delivery), failure);
        continue;
      }
      if (!finished) {
        // The window ran out: the delivery stays first.
        taken.push_front(std::move(delivery));
        break;
      }
      written.push_back(std::move(delivery));
    }
    // What was taken and not written goes back in front, in its order.
    if (!taken.empty()) {
      std::lock_guard<TzeqCriticalSection> lock(FDeliveries.CS());
      FDeliveries.InsertFront(taken,
                              [this](TzeqAMQP1Delivery& aDelivery) { FQueuedIds.insert(aDelivery.ID()); });
    }
  }
  FlushOwedWrites();
  // The pass's bytes are with the transport (or it failed): its deliveries
  // stop counting against their links' limits, so a send waiting for room
  // goes on. The links live: the hand-off lock is held.
  ReleaseQueued(written);
  for (auto& item : failed) ReleaseQueued(item.first.get());
  for (std::unique_ptr<TzeqAMQP1Delivery>& delivery : written) {
    Guarded(
        [&] {
          // An unsettled delivery passes to the session's outgoing list; a
          // settled one is finished and freed here.
          TzeqAMQP1Delivery* sent = delivery.get();
          const bool settledSend = sent->SndSettleMode() == amqp1ssmSettled ||
                                   (sent->SndSettleMode() == amqp1ssmMixed && sent->Settled());
          if (!settledSend && OnDeliverySent) (void)delivery.release();
          DoDeliverySentEvent(sent);
        },
        [this](const Exception& E) { DoException(E); });
  }
  for (auto& item : failed)
    Guarded([&] { DoDeliveryFailedEvent(item.first.get(), item.second); },
            [this](const Exception& E) { DoException(E); });
  return more;
}

}  // namespace zeq
