// Component bases: event dispatch by NotifyEvents, the timers of the
// heartbeat and the watchdog, and the protocol component binding.
#include "zeqWebSocket_Client.h"

#include <algorithm>

namespace zeq {

std::string TzeqWSOptionsClient::Parameters() const {
  if (FParameters.empty() || FParameters[0] != '/') return "/" + FParameters;
  return FParameters;
}

void TzeqSocketComponent_Base::DoFreeConnection(TzeqWSConnection* aConnection) {
  if (aConnection) aConnection->SetFreed(true);
}

// ---------------------------------------------------------------------------
// Notify lists

struct TzeqWSComponent_Base::TNotifyState {
  std::mutex lock;
  std::condition_variable changed;
  TzeqWSComponent_Base* owner = nullptr;  // nullptr once the component is destroyed
  std::uint64_t epoch = 0;                // a new one ends the synchronous waits
  std::deque<std::unique_ptr<TNotifyObject>> items[7];
  bool running[7] = {};
  int inside = 0;  // RunNotifyObject calls in progress
};

namespace {
// The component whose notification the current thread runs, and how deep.
struct TNotifyMark {
  const void* component = nullptr;
  int depth = 0;
};
thread_local TNotifyMark tNotifying;
}  // namespace

TzeqWSComponent_Base::TzeqWSComponent_Base(TzeqComponent_Base* aOwner)
    : TzeqTCPComponent_Base(aOwner), FNotify(std::make_shared<TNotifyState>()) {
  FNotify->owner = this;
}

TzeqWSComponent_Base::~TzeqWSComponent_Base() {
  BeginDestroy();
}

void TzeqWSComponent_Base::BeginDestroy() {
  SetDestroying();
  {
    std::lock_guard<std::mutex> lock(FNotify->lock);
    FNotify->owner = nullptr;
    ++FNotify->epoch;
    for (auto& items : FNotify->items) items.clear();
  }
  FNotify->changed.notify_all();
}

void TzeqWSComponent_Base::AbandonSynchronousWaits() {
  {
    std::lock_guard<std::mutex> lock(FNotify->lock);
    ++FNotify->epoch;
  }
  FNotify->changed.notify_all();
}

void TzeqWSComponent_Base::Dispatch(TzeqWSNotifyKind aKind, std::unique_ptr<TNotifyObject> aObject) {
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) {
    RunNotifyObject(aKind, *aObject);
    return;
  }
  std::shared_ptr<TNotifyState> state = FNotify;
  std::uint64_t epoch;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    state->items[aKind].push_back(std::move(aObject));
    epoch = state->epoch;
  }
  if (mode == neAsynchronous || IsMainThread()) {
    QueueOnMainThread([state, aKind] { Drain(state, aKind); });
    return;
  }
  // neSynchronous from another thread: wait until the drain has run (or the
  // wait is abandoned by a deactivation or the component's destruction).
  struct TWait {
    bool done = false;
    std::exception_ptr error;
  };
  auto wait = std::make_shared<TWait>();
  QueueOnMainThread([state, aKind, wait] {
    std::exception_ptr error;
    try {
      Drain(state, aKind);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(state->lock);
      wait->done = true;
      wait->error = error;
    }
    state->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->lock);
  state->changed.wait(lock, [&] { return wait->done || state->epoch != epoch; });
  if (wait->error) std::rethrow_exception(wait->error);
}

void TzeqWSComponent_Base::Drain(const std::shared_ptr<TNotifyState>& aState, TzeqWSNotifyKind aKind) {
  {
    std::lock_guard<std::mutex> lock(aState->lock);
    if (aState->owner == nullptr || aState->running[aKind]) return;
    aState->running[aKind] = true;
  }
  struct TClearMark {
    const std::shared_ptr<TNotifyState>& state;
    TzeqWSNotifyKind kind;
    ~TClearMark() {
      std::lock_guard<std::mutex> lock(state->lock);
      state->running[kind] = false;
    }
  } clearMark{aState, aKind};
  for (;;) {
    std::unique_ptr<TNotifyObject> object;
    TzeqWSComponent_Base* owner;
    {
      std::lock_guard<std::mutex> lock(aState->lock);
      owner = aState->owner;
      if (owner == nullptr || aState->items[aKind].empty()) return;
      object = std::move(aState->items[aKind].front());
      aState->items[aKind].pop_front();
    }
    // An exception from a handler leaves the drain; the object is freed and the mark cleared.
    owner->RunNotifyObject(aKind, *object);
  }
}

void TzeqWSComponent_Base::WaitForNotifications() {
  BeginDestroy();
  const int own = tNotifying.component == this ? tNotifying.depth : 0;
  std::unique_lock<std::mutex> lock(FNotify->lock);
  FNotify->changed.wait(lock, [&] { return FNotify->inside <= own; });
}

void TzeqWSComponent_Base::RunNotifyObject(TzeqWSNotifyKind aKind, TNotifyObject& aObject) {
  // Counted, so that a destructor can wait until no notification still runs
  // on another thread (a read thread finishing a disconnect).
  const std::shared_ptr<TNotifyState> state = FNotify;
  {
    std::lock_guard<std::mutex> lock(state->lock);
    if (state->owner == nullptr) return;
    ++state->inside;
  }
  const TNotifyMark outer = tNotifying;
  tNotifying = {this, outer.component == this ? outer.depth + 1 : 1};
  struct TLeave {
    const std::shared_ptr<TNotifyState>& state;
    TNotifyMark outer;
    ~TLeave() {
      tNotifying = outer;
      {
        std::lock_guard<std::mutex> lock(state->lock);
        --state->inside;
      }
      state->changed.notify_all();
    }
  } leave{state, outer};
  TzeqWSConnection* connection = aObject.Connection.get();
  auto raise = [&](const std::exception_ptr& aException) {
    try {
      if (aException) std::rethrow_exception(aException);
      throw Exception(aObject.Text);
    } catch (const std::exception& e) {
      DoEventException(connection, e);
    }
  };
  switch (aKind) {
    case nkConnect:
      DoEventConnect(connection);
      break;
    case nkDisconnect: {
      struct TFree {
        TzeqWSComponent_Base* self;
        TzeqWSConnection* connection;
        ~TFree() {
          if (connection && !connection->Freed()) {
            try {
              self->DoFreeConnection(connection);
            } catch (...) {
            }
          }
        }
      } free{this, connection};
      DoEventDisconnect(connection, aObject.Code);
      break;
    }
    case nkMessage:
      DoEventMessage(connection, aObject.Text);
      break;
    case nkBinary: {
      TzeqMemoryStream data(std::move(aObject.Bytes));
      DoEventBinary(connection, data);
      break;
    }
    case nkError:
      DoEventError(connection, aObject.Text);
      break;
    case nkException:
    case nkComponentException:
      raise(aObject.Exception);
      break;
  }
}

namespace {
bool MayNotify(const TzeqComponent_Base& aComponent, TzeqWSConnection* aConnection) {
  return !aComponent.IsDestroying() && aConnection != nullptr && !aConnection->IsInternal();
}
std::shared_ptr<TzeqWSConnection> Share(TzeqWSConnection* aConnection) {
  return aConnection ? aConnection->shared_from_this() : nullptr;
}
}  // namespace

void TzeqWSComponent_Base::DoNotifyConnect(TzeqWSConnection* aConnection) {
  if (!MayNotify(*this, aConnection) || !aConnection->NotifyConnection()) return;
  auto object = std::make_unique<TNotifyObject>();
  object->Connection = Share(aConnection);
  Dispatch(nkConnect, std::move(object));
}

void TzeqWSComponent_Base::DoNotifyDisconnect(TzeqWSConnection* aConnection) {
  if (!MayNotify(*this, aConnection)) return;
  if (!aConnection->NotifyDisconnection()) {
    DoFreeConnection(aConnection);
    return;
  }
  auto object = std::make_unique<TNotifyObject>();
  object->Connection = Share(aConnection);
  object->Code = aConnection->CloseCode();
  Dispatch(nkDisconnect, std::move(object));
}

void TzeqWSComponent_Base::DoNotifyMessage(TzeqWSConnection* aConnection) {
  if (!MayNotify(*this, aConnection)) return;
  auto object = std::make_unique<TNotifyObject>();
  object->Connection = Share(aConnection);
  object->Text = aConnection->MsgReceived();
  Dispatch(nkMessage, std::move(object));
}

void TzeqWSComponent_Base::DoNotifyBinary(TzeqWSConnection* aConnection) {
  if (!MayNotify(*this, aConnection)) return;
  if (NotifyEvents() == neNoSync) {
    // In the calling thread the stream itself is handed on, without a copy.
    TzeqMemoryStream& data = aConnection->MsgBinaryReceived();
    data.SetPosition(0);
    DoEventBinary(aConnection, data);
    return;
  }
  auto object = std::make_unique<TNotifyObject>();
  object->Connection = Share(aConnection);
  object->Bytes = aConnection->MsgBinaryReceived().Bytes();
  Dispatch(nkBinary, std::move(object));
}

void TzeqWSComponent_Base::DoNotifyError(TzeqWSConnection* aConnection) {
  if (!MayNotify(*this, aConnection)) return;
  auto object = std::make_unique<TNotifyObject>();
  object->Connection = Share(aConnection);
  object->Text = aConnection->MsgError();
  Dispatch(nkError, std::move(object));
}

void TzeqWSComponent_Base::DoNotifyException(TzeqWSConnection* aConnection) {
  if (!MayNotify(*this, aConnection)) return;
  auto object = std::make_unique<TNotifyObject>();
  object->Connection = Share(aConnection);
  object->Text = aConnection->MsgException();
  object->Exception = aConnection->RawException();
  Dispatch(nkException, std::move(object));
}

void TzeqWSComponent_Base::DoNotifyComponentException(std::exception_ptr aException) {
  if (IsDestroying()) return;
  auto object = std::make_unique<TNotifyObject>();
  object->Exception = std::move(aException);
  Dispatch(nkComponentException, std::move(object));
}

void TzeqWSComponent_Base::DoEventConnect(TzeqWSConnection* aConnection) {
  if (OnConnect) OnConnect(aConnection);
}

void TzeqWSComponent_Base::DoEventDisconnect(TzeqWSConnection* aConnection, int aCloseCode) {
  if (OnDisconnect) OnDisconnect(aConnection, aCloseCode);
}

void TzeqWSComponent_Base::DoEventMessage(TzeqWSConnection* aConnection, const std::string& aText) {
  if (OnMessage) OnMessage(aConnection, aText);
}

void TzeqWSComponent_Base::DoEventBinary(TzeqWSConnection* aConnection, TzeqMemoryStream& aData) {
  if (OnBinary) OnBinary(aConnection, aData);
}

void TzeqWSComponent_Base::DoEventError(TzeqWSConnection* aConnection, const std::string& aError) {
  if (OnError) OnError(aConnection, aError);
}

void TzeqWSComponent_Base::DoEventException(TzeqWSConnection* aConnection, const std::exception& E) {
  if (OnException) OnException(aConnection, E);
}

// ---------------------------------------------------------------------------
// TzeqWSComponent: timers

TzeqWSComponent::TzeqWSComponent(TzeqComponent_Base* aOwner) : TzeqWSComponent_Base(aOwner) {}

TzeqWSComponent::~TzeqWSComponent() {
  BeginDestroy();
  FreeTimers();
}

TzeqWSSpecifications& TzeqWSComponent::Specifications() {
  FSpecifications.Drafts().SetHixie76(false);
  return FSpecifications;
}

void TzeqWSComponent::SetNotifyEvents(TwsNotifyEvent aValue) {
  TzeqWSComponent_Base::SetNotifyEvents(aValue);
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  for (auto* timer : {FHeartBeatTimer.get(), FHeartBeatTimeoutTimer.get(), FWatchDogTimer.get()})
    if (timer) timer->SetNotifyEvents(aValue);
}

std::shared_ptr<TzeqClock> TzeqWSComponent::Clock() const {
  std::lock_guard<std::mutex> lock(FClockLock);
  return FClock;
}

void TzeqWSComponent::SetClock(std::shared_ptr<TzeqClock> aValue) {
  if (!aValue) aValue = TzeqClock::Steady();
  {
    std::lock_guard<std::mutex> lock(FClockLock);
    FClock = aValue;
  }
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  for (auto* timer : {FHeartBeatTimer.get(), FHeartBeatTimeoutTimer.get(), FWatchDogTimer.get()})
    if (timer) timer->SetClock(aValue);
}

namespace {
// Makes the timer on first use and (re)starts it with aIntervalMs; a period
// of 0 stops it, so that it never ticks without pause. Its handlers run
// through aTicks (nothing of them once it is closed).
// A timer that runs elsewhere than aHost says is handed back in aReplaced
// (for the caller to free outside its lock) and made again.
void StartTimer(std::unique_ptr<TzeqTimer>& aTimer, const char* aName, TwsNotifyEvent aNotify,
                const std::shared_ptr<TzeqClock>& aClock, const std::shared_ptr<TzeqTickGuard>& aTicks,
                int aIntervalMs, std::function<void(TzeqTimer*)> aOnTimer,
                std::function<void(TzeqTimer*, const std::exception&)> aOnException,
                const std::shared_ptr<TzeqTimerHost>& aHost = nullptr,
                std::unique_ptr<TzeqTimer>* aReplaced = nullptr) {
  if (aTimer && aReplaced && aTimer->Host() != aHost) *aReplaced = std::move(aTimer);
  if (!aTimer) {
    aTimer = std::make_unique<TzeqTimer>();
    aTimer->SetHost(aHost);
    aTimer->SetDebugName(aName);
    aTimer->SetNotifyEvents(aNotify);
    aTimer->SetClock(aClock);
    aTimer->OnTimer = [aTicks, tick = std::move(aOnTimer)](TzeqTimer* aSender) {
      aTicks->Run([&] { tick(aSender); });
    };
    aTimer->OnException = [aTicks, handler = std::move(aOnException)](TzeqTimer* aSender,
                                                                      const std::exception& E) {
      aTicks->Run([&] { handler(aSender, E); });
    };
  }
  aTimer->SetInterval(aIntervalMs);
  if (aIntervalMs > 0) {
    if (!aTimer->Enabled()) aTimer->SetEnabled(true);
  } else if (aTimer->Enabled()) {
    aTimer->SetEnabled(false);
  }
}
}  // namespace

void TzeqWSComponent::SetTimerHost(std::shared_ptr<TzeqTimerHost> aValue) {
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  FTimerHost = std::move(aValue);
}

void TzeqWSComponent::DoStartHeartBeat() {
  if (!FHeartBeat.Enabled() || IsDestroying()) return;
  std::unique_ptr<TzeqTimer> replaced;  // freed after the lock
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  StartTimer(
      FHeartBeatTimer, "HeartBeat", NotifyEvents(), Clock(), FTicks, FHeartBeat.IntervalMs(),
      [this](TzeqTimer* aSender) { OnHeartBeatEvent(aSender); },
      [this](TzeqTimer* aSender, const std::exception& E) { OnTimerExceptionEvent(aSender, E); }, FTimerHost,
      &replaced);
}

void TzeqWSComponent::DoStopHeartBeat() {
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
}

void TzeqWSComponent::DoStartHeartBeatTimeout() {
  if (FHeartBeat.Timeout() < 1 || IsDestroying()) return;
  std::unique_ptr<TzeqTimer> replaced;  // freed after the lock
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  StartTimer(
      FHeartBeatTimeoutTimer, "HeartBeatTimeout", NotifyEvents(), Clock(), FTicks,
      FHeartBeat.Timeout() * 1000, [this](TzeqTimer* aSender) { OnHeartBeatTimeoutEvent(aSender); },
      [this](TzeqTimer* aSender, const std::exception& E) { OnTimerExceptionEvent(aSender, E); }, FTimerHost,
      &replaced);
}

void TzeqWSComponent::DoStopHeartBeatTimeout() {
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  if (FHeartBeatTimeoutTimer) FHeartBeatTimeoutTimer->SetEnabled(false);
}

void TzeqWSComponent::DoStartWatchDog() {
  if (!WatchDogOptions().Enabled() || IsDestroying()) return;
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  StartTimer(
      FWatchDogTimer, "WatchDog", NotifyEvents(), Clock(), FTicks, WatchDogOptions().Interval() * 1000,
      [this](TzeqTimer* aSender) { OnWatchDogEvent(aSender); },
      [this](TzeqTimer* aSender, const std::exception& E) { OnTimerExceptionEvent(aSender, E); });
}

void TzeqWSComponent::DoStopWatchDog() {
  std::unique_ptr<TzeqTimer> timer;
  {
    std::lock_guard<std::recursive_mutex> lock(FTimersLock);
    timer = std::move(FWatchDogTimer);
  }
  timer.reset();  // outside the lock: a running tick may need it
}

void TzeqWSComponent::FreeHeartBeatTimers() {
  std::unique_ptr<TzeqTimer> heartBeat, timeout;
  {
    std::lock_guard<std::recursive_mutex> lock(FTimersLock);
    heartBeat = std::move(FHeartBeatTimer);
    timeout = std::move(FHeartBeatTimeoutTimer);
    FTimerHost.reset();  // the next connection's engine brings its own
  }
}

void TzeqWSComponent::FreeTimers() {
  FTicks->Close();
  FreeHeartBeatTimers();
  DoStopWatchDog();
}

bool TzeqWSComponent::HeartBeatTimerEnabled() {
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  return FHeartBeatTimer && FHeartBeatTimer->Enabled();
}

bool TzeqWSComponent::HeartBeatTimeoutTimerEnabled() {
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  return FHeartBeatTimeoutTimer && FHeartBeatTimeoutTimer->Enabled();
}

bool TzeqWSComponent::WatchDogTimerEnabled() {
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  return FWatchDogTimer && FWatchDogTimer->Enabled();
}

int TzeqWSComponent::HeartBeatTimerInterval() {
  std::lock_guard<std::recursive_mutex> lock(FTimersLock);
  return FHeartBeatTimer ? FHeartBeatTimer->Interval() : 0;
}

std::vector<TzeqWSProtocol*> TzeqWSComponent::ProtocolsSnapshot() {
  std::lock_guard<std::recursive_mutex> lock(FProtocolsLock);
  return FProtocols;
}

// ---------------------------------------------------------------------------
// TzeqWSComponent_Client: protocol registration

void TzeqWSComponent_Client::RegisterProtocol(TzeqWSProtocol* aObject) {
  if (auto* client = dynamic_cast<TzeqWSProtocol_Client*>(aObject)) {
    client->SetClient(dynamic_cast<TzeqWSClient*>(this));
    return;
  }
  DoRegisterProtocol(aObject);
}

void TzeqWSComponent_Client::UnRegisterProtocol(TzeqWSProtocol* aObject) {
  if (auto* client = dynamic_cast<TzeqWSProtocol_Client*>(aObject)) {
    if (client->Client() == this) client->SetClient(nullptr);
    return;
  }
  DoUnRegisterProtocol(aObject);
}

void TzeqWSComponent_Client::DoRegisterProtocol(TzeqWSProtocol* aObject) {
  if (!aObject) return;
  aObject->SetNotifyEvents(NotifyEvents());
  std::lock_guard<std::recursive_mutex> lock(FProtocolsLock);
  if (std::find(FProtocols.begin(), FProtocols.end(), aObject) == FProtocols.end())
    FProtocols.push_back(aObject);
}

void TzeqWSComponent_Client::DoUnRegisterProtocol(TzeqWSProtocol* aObject) {
  std::lock_guard<std::recursive_mutex> lock(FProtocolsLock);
  FProtocols.erase(std::remove(FProtocols.begin(), FProtocols.end(), aObject), FProtocols.end());
}

// ---------------------------------------------------------------------------
// Protocol components

TzeqWSProtocol_Client::~TzeqWSProtocol_Client() {
  BeginDestroy();
  SetClient(nullptr);
}

void TzeqWSProtocol_Client::SetClient(TzeqWSClient* aValue) {
  if (IsLoading() || IsDesigning()) {
    FLoadingClient = aValue;
    return;
  }
  TzeqWSClient* old = FClient.load();
  if (old == aValue) return;
  if (old) old->DoUnRegisterProtocol(this);
  FClient = aValue;
  if (aValue) aValue->DoRegisterProtocol(this);
}

void TzeqWSProtocol_Client::Loaded() {
  TzeqWSProtocol::Loaded();
  if (FLoadingClient) {
    TzeqWSClient* client = FLoadingClient;
    FLoadingClient = nullptr;
    SetClient(client);
  }
}

void TzeqWSProtocol_Client::ClientDestroyed() {
  FClient = nullptr;
}

void TzeqWSProtocol_Client::WriteData(const std::string& aText, int aSize, bool aStreaming) {
  if (TzeqWSClient* client = FClient.load()) client->WriteData(aText, aSize, aStreaming);
}

void TzeqWSProtocol_Client::WriteData(TzeqMemoryStream& aStream, int aSize, bool aStreaming) {
  if (TzeqWSClient* client = FClient.load()) client->WriteData(aStream, aSize, aStreaming);
}

void TzeqWSProtocol_Client::DoEventConnect(TzeqWSConnection* aConnection) {
  TzeqWSClient* client = FClient.load();
  if (client) client->DoStopWatchDog();
  TzeqWSProtocol::DoEventConnect(aConnection);
  if (client) client->SetWatchDogAttempts(0);
}

void TzeqWSProtocol_Client::DoEventDisconnect(TzeqWSConnection* aConnection, int aCloseCode) {
  TzeqWSClient* client = FClient.load();
  if (client) {
    client->DoStopHeartBeat();
    client->DoStopHeartBeatTimeout();
  }
  TzeqWSProtocol::DoEventDisconnect(aConnection, aCloseCode);
  if (client && client->WatchDogMayRetry()) client->DoStartWatchDog();
}

void TzeqWSProtocol_Client::DoFreeConnection(TzeqWSConnection* aConnection) {
  if (TzeqWSClient* client = FClient.load())
    client->DoFreeConnection(aConnection);
  else
    TzeqWSProtocol::DoFreeConnection(aConnection);
}

}  // namespace zeq
