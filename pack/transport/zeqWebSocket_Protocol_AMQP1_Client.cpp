/*
 * Runs AMQP 1.0 over the WebSocket client: each connection owns an engine, and a spare one serves
 * requests made without a connection. Received binary goes from DoNotifyBinary into the engine's
 * Read, and the bytes it produces come back through its write event to WriteData. Engine events
 * pass a THandlerScope, then an event method that may update the reconnect record, then a raiser
 * that calls the application. Requests get their engine from CurrentEngine, which also keeps its
 * connection alive. FReconnect->Lock guards the record of sessions, links and messages, and the
 * event methods release it before they call the application.
 */
#include "zeqWebSocket_Protocol_AMQP1_Client.h"

#include <algorithm>
#include <chrono>

#include "zeqSafeText.h"

namespace zeq {

// Counts a handler in progress while the component is alive.
class TzeqWSProtocol_AMQP1_Client_Base::THandlerScope {
 public:
  // Holds aLife: a Shutdown woken by the last one out may let the component
  // go before that one has left Leave.
  explicit THandlerScope(const std::shared_ptr<TLife>& aLife) : FLife(aLife) {
    // State holds the number of handlers inside plus the flag kGone. The count goes up before the
    // flag is tested, so Shutdown either sees this handler and waits for it, or this handler sees
    // the flag and stays out.
    FEntered = (FLife->State.fetch_add(1) & TLife::kGone) == 0;
    if (!FEntered) Leave();
  }
  ~THandlerScope() {
    if (FEntered) Leave();
  }
  THandlerScope(const THandlerScope&) = delete;
  THandlerScope& operator=(const THandlerScope&) = delete;
  explicit operator bool() const { return FEntered; }

 private:
  // With two handlers inside when Shutdown sets the flag, State goes from kGone + 2 to kGone + 1
  // and then kGone; only the decrement that reaches kGone notifies. A scope that was refused entry
  // comes through here too, to take back its own count.
  void Leave() {
    // The last one out after Shutdown began wakes it; the lock orders the
    // wake-up after its look at the count.
    if (FLife->State.fetch_sub(1) - 1 == TLife::kGone) {
      { std::lock_guard<std::mutex> lock(FLife->Lock); }
      FLife->Changed.notify_all();
    }
  }

  std::shared_ptr<TLife> FLife;
  bool FEntered = false;
};

// FWSMessageId is a GUID of this component's own: it is the key of its engine in a connection's
// protocol data, so components that share a connection find separate engines.
TzeqWSProtocol_AMQP1_Client_Base::TzeqWSProtocol_AMQP1_Client_Base(TzeqComponent_Base* aOwner)
    : TzeqWSProtocol_Client_Base(aOwner),
      FWSMessageId(NewGuidText()),
      FAMQPOptions(std::make_unique<TzeqAMQP1Options>()),
      FReconnect(std::make_unique<TReconnect>()) {
  SetProtocol("amqp1");
  SetMessageType(1);
}

TzeqWSProtocol_AMQP1_Client_Base::~TzeqWSProtocol_AMQP1_Client_Base() {
  // Shutdown comes first, because until it returns handlers may still run and use the engine and
  // the connection released below.
  Shutdown();
  FWSMessage.reset();
  std::lock_guard<std::mutex> lock(FWSConnectionLock);
  FWSConnection.reset();
}

void TzeqWSProtocol_AMQP1_Client_Base::Shutdown() {
  // A second call returns at once. A handler of this component must not call this, as the wait at
  // the end would include that handler's own count.
  if (FShutDown) return;
  FShutDown = true;
  // No further reconnect attempt; a drop in progress ends; then no more
  // notifications from the transport (and none still running), then no
  // more engine events.
  StopReconnect(std::string(), false);
  JoinDropThread();
  SetClient(nullptr);
  WaitForNotifications();
  std::unique_lock<std::mutex> lock(FLife->Lock);
  // Set under the lock that Leave takes before it notifies, so the last handler's wake-up cannot
  // fall between the look at State and the start of the wait.
  FLife->State.fetch_or(TLife::kGone);
  FLife->Changed.wait(lock, [this] { return FLife->State.load() == TLife::kGone; });
}

// ---------------------------------------------------------------------------
// Engines

std::shared_ptr<TzeqWSConnection> TzeqWSProtocol_AMQP1_Client_Base::WSConnection() {
  std::lock_guard<std::mutex> lock(FWSConnectionLock);
  return FWSConnection;
}

// Looks without creating, so that a disconnect of a connection that never had an engine does not
// make one. The item is found under this component's key, and null stands for no connection, no
// item or an item of another type.
TzeqWSAMQP1Message* TzeqWSProtocol_AMQP1_Client_Base::FindConnectionEngine(TzeqWSConnection* aConnection) {
  if (!aConnection) return nullptr;
  auto* item = dynamic_cast<TzeqQueueItemProtocolMessage*>(aConnection->ProtocolData().Find(FWSMessageId));
  return item ? item->WSMessage<TzeqWSAMQP1Message>() : nullptr;
}

TzeqWSAMQP1Message* TzeqWSProtocol_AMQP1_Client_Base::GetConnectionEngine(TzeqWSConnection* aConnection) {
  if (!aConnection) return nullptr;
  // One lock covers the search and the creation, so two threads that ask at once get the same
  // engine. The connection's protocol data owns it; the pointer returned is good only while the
  // connection is kept.
  std::lock_guard<std::mutex> lock(FEnginesLock);
  if (TzeqWSAMQP1Message* engine = FindConnectionEngine(aConnection)) return engine;
  auto engine = std::make_unique<TzeqWSAMQP1Message>();
  InitializeEngine(engine.get());
  engine->SetConnectionId(aConnection->Guid());
  engine->SetClock(aConnection->Clock());  // the client's clock, as its timers have
  TzeqWSAMQP1Message* result = engine.get();
  aConnection->ProtocolData().Add(
      std::make_unique<TzeqQueueItemProtocolMessage>(FWSMessageId, std::move(engine)));
  return result;
}

TzeqWSAMQP1Message* TzeqWSProtocol_AMQP1_Client_Base::CurrentEngine(
    std::shared_ptr<TzeqWSConnection>& aHold) {
  // The result is not null, and callers rely on that. aHold keeps the connection, and with it the
  // engine it owns, alive for the caller's use; it stays null when the component's own spare
  // engine is returned.
  aHold = WSConnection();
  if (aHold) return GetConnectionEngine(aHold.get());
  std::lock_guard<std::mutex> lock(FEnginesLock);
  if (!FWSMessage) {
    FWSMessage = std::make_unique<TzeqWSAMQP1Message>(this);
    InitializeEngine(FWSMessage.get());
  }
  return FWSMessage.get();
}

TzeqWSAMQP1Message* TzeqWSProtocol_AMQP1_Client_Base::GetEngine() {
  std::shared_ptr<TzeqWSConnection> hold;
  return CurrentEngine(hold);
}

void TzeqWSProtocol_AMQP1_Client_Base::InitializeEngine(TzeqWSAMQP1Message* aEngine) {
  if (!aEngine) return;
  // Each handler takes its own share of FLife, which can therefore outlive the component; the
  // component is touched only once the scope has let the call in. The scope lives to the end of
  // the if statement, so the count covers the whole call. Events that come after Shutdown are
  // dropped and leave Handled or DeliveryState as the engine passed it.
  std::shared_ptr<TLife> life = FLife;
  aEngine->OnAMQPBeforeReadFrame = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Frame* aFrame, bool& Handled) {
    if (THandlerScope scope{life}) OnAMQPBeforeReadFrameEvent(Sender, aFrame, Handled);
  };
  aEngine->OnAMQPBeforeWriteFrame = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Frame* aFrame, bool& Handled) {
    if (THandlerScope scope{life}) OnAMQPBeforeWriteFrameEvent(Sender, aFrame, Handled);
  };
  aEngine->OnAMQPWriteBytes = [this, life](TzeqAMQP1* Sender, const TBytes& aBytes) {
    if (THandlerScope scope{life}) OnAMQPWriteBytesEvent(Sender, aBytes);
  };
  aEngine->OnAMQPSASLAuthentication = [this, life](TzeqAMQP1* Sender, TzeqAMQP1SaslCode aCode,
                                                   const std::string& aDescription, bool& Handled) {
    if (THandlerScope scope{life}) OnAMQPSASLAuthenticationEvent(Sender, aCode, aDescription, Handled);
  };
  aEngine->OnAMQPConnect = [this, life](TzeqAMQP1* Sender, TzeqAMQP1FrameOpen* aOpen) {
    if (THandlerScope scope{life}) OnAMQPConnectEvent(Sender, aOpen);
  };
  aEngine->OnAMQPClose = [this, life](TzeqAMQP1* Sender, TzeqAMQP1FrameError* aError) {
    if (THandlerScope scope{life}) OnAMQPCloseEvent(Sender, aError);
  };
  aEngine->OnAMQPException = [this, life](TzeqAMQP1* Sender, const Exception& E) {
    if (THandlerScope scope{life}) OnAMQPExceptionEvent(Sender, E);
  };
  aEngine->OnAMQPSessionOpen = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                            TzeqAMQP1FrameBegin* aBegin) {
    if (THandlerScope scope{life}) OnAMQPSessionOpenEvent(Sender, aSession, aBegin);
  };
  aEngine->OnAMQPSessionClose = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                             TzeqAMQP1FrameEnd* aEnd) {
    if (THandlerScope scope{life}) OnAMQPSessionCloseEvent(Sender, aSession, aEnd);
  };
  aEngine->OnAMQPMessage = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                        TzeqAMQP1ReceiverLink* aLink, TzeqAMQP1Message* aMessage,
                                        TzeqAMQP1MessageDeliveryState& DeliveryState) {
    if (THandlerScope scope{life}) OnAMQPMessageEvent(Sender, aSession, aLink, aMessage, DeliveryState);
  };
  aEngine->OnAMQPMessageSent = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                            TzeqAMQP1SenderLink* aLink, const std::string& aMessageId) {
    if (THandlerScope scope{life}) OnAMQPMessageSentEvent(Sender, aSession, aLink, aMessageId);
  };
  aEngine->OnAMQPMessageSentAck = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                               TzeqAMQP1SenderLink* aLink, const std::string& aMessageId,
                                               TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                               TzeqAMQP1FrameDisposition* aDisposition) {
    if (THandlerScope scope{life})
      OnAMQPMessageSentAckEvent(Sender, aSession, aLink, aMessageId, aDeliveryState, aDisposition);
  };
  aEngine->OnAMQPMessageSendFailed = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                                  TzeqAMQP1SenderLink* aLink, const std::string& aMessageId,
                                                  const std::string& aReason) {
    if (THandlerScope scope{life}) OnAMQPMessageSendFailedEvent(Sender, aSession, aLink, aMessageId, aReason);
  };
  aEngine->OnAMQPLinkOpen = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                         TzeqAMQP1FrameAttach* aAttach) {
    if (THandlerScope scope{life}) OnAMQPLinkOpenEvent(Sender, aSession, aLink, aAttach);
  };
  aEngine->OnAMQPLinkClose = [this, life](TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                          TzeqAMQP1FrameDetach* aDetach) {
    if (THandlerScope scope{life}) OnAMQPLinkCloseEvent(Sender, aSession, aLink, aDetach);
  };
  aEngine->AMQPOptions().Assign(*FAMQPOptions);
}

// ---------------------------------------------------------------------------
// Requests

TzeqAMQP1Session* TzeqWSProtocol_AMQP1_Client_Base::CreateSession(
    const std::string& aName, TzeqAMQP1MethodOptions_SessionOpen* aOptions) {
  std::shared_ptr<TzeqWSConnection> hold;
  TzeqAMQP1Session* session = CurrentEngine(hold)->CreateSession(aName, aOptions);
  if (session) {
    // Only a session the engine accepted is recorded for a later connection; the lock is taken
    // after the request, so it is not held while the engine works.
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->Record.AddSession(aName, aOptions);
  }
  return session;
}

bool TzeqWSProtocol_AMQP1_Client_Base::CloseSession(const std::string& aName,
                                                    TzeqAMQP1MethodOptions_SessionClose* aOptions) {
  {
    // Forgotten before the close is asked for, so a connection lost while the close is under way
    // finds no record to restore.
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->Record.RemoveSession(aName);
  }
  std::shared_ptr<TzeqWSConnection> hold;
  return CurrentEngine(hold)->CloseSession(aName, aOptions);
}

TzeqAMQP1SenderLink* TzeqWSProtocol_AMQP1_Client_Base::CreateSenderLink(
    const std::string& aSession, const std::string& aName, const std::string& aTarget,
    TzeqAMQP1MethodOptions_CreateSenderLink* aOptions) {
  std::shared_ptr<TzeqWSConnection> hold;
  TzeqAMQP1SenderLink* link = CurrentEngine(hold)->CreateSenderLink(aSession, aName, aTarget, aOptions);
  if (link) {
    // The last field tells the kinds apart: true for a sender, false for a receiver. Options that
    // were not given are recorded as default ones, so the link can be made again without the
    // caller's object.
    TzeqAMQP1ReconnectRecord::TLink record{aSession, aName, aTarget, std::nullopt, std::nullopt, true};
    record.SenderOptions = aOptions ? *aOptions : TzeqAMQP1MethodOptions_CreateSenderLink();
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->Record.AddLink(std::move(record));
  }
  return link;
}

TzeqAMQP1ReceiverLink* TzeqWSProtocol_AMQP1_Client_Base::CreateReceiverLink(
    const std::string& aSession, const std::string& aName, const std::string& aSource,
    TzeqAMQP1MethodOptions_CreateReceiverLink* aOptions) {
  std::shared_ptr<TzeqWSConnection> hold;
  TzeqAMQP1ReceiverLink* link = CurrentEngine(hold)->CreateReceiverLink(aSession, aName, aSource, aOptions);
  if (link) {
    TzeqAMQP1ReconnectRecord::TLink record{aSession, aName, aSource, std::nullopt, std::nullopt, false};
    record.ReceiverOptions = aOptions ? *aOptions : TzeqAMQP1MethodOptions_CreateReceiverLink();
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->Record.AddLink(std::move(record));
  }
  return link;
}

bool TzeqWSProtocol_AMQP1_Client_Base::CloseLink(const std::string& aSession, const std::string& aName,
                                                 TzeqAMQP1MethodOptions_CloseLink* aOptions) {
  {
    // As in CloseSession the record goes first, whether or not the engine then finds the link.
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->Record.RemoveLink(aSession, aName);
  }
  std::shared_ptr<TzeqWSConnection> hold;
  return CurrentEngine(hold)->CloseLink(aSession, aName, aOptions);
}

bool TzeqWSProtocol_AMQP1_Client_Base::SendMessage(const std::string& aSession, const std::string& aLink,
                                                   const std::string& aText, const std::string& aMessageId,
                                                   TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  // With reconnect on, the text is wrapped in a message, because the other overload is the one
  // that keeps messages for a new connection.
  if (ReconnectOn()) {
    TzeqAMQP1Message message(aText);
    message.SetMessageId(aMessageId);
    return SendMessage(aSession, aLink, &message, aOptions);
  }
  std::shared_ptr<TzeqWSConnection> hold;
  return CurrentEngine(hold)->SendMessage(aSession, aLink, aText, aMessageId, aOptions);
}

bool TzeqWSProtocol_AMQP1_Client_Base::SendMessage(const std::string& aSession, const std::string& aLink,
                                                   TzeqAMQP1Message* aMessage,
                                                   TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  bool taken = false;
  // KeepForReconnect may take the message over entirely; its answer in taken is then the result
  // and the engine is not asked. Otherwise the engine gets it, and a refusal or an exception goes
  // through notTaken, which reports success only when the message waits for the next connection.
  if (aMessage && KeepForReconnect(aSession, aLink, *aMessage, aOptions, taken)) return taken;
  const bool kept = aMessage && ReconnectOn();
  // Not taken by the link: no longer kept, unless the connection was lost
  // meanwhile and the message waits for the next one.
  auto notTaken = [&] {
    if (!kept) return false;
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    // The link must still be on record: a message for a link closed meanwhile has no next
    // connection to wait for, so it is struck off and the refusal stands.
    if (FReconnect->Active && FReconnect->Record.FindLink(aSession, aLink)) return true;
    FReconnect->Record.Finished(aSession, aLink, aMessage->MessageId());
    return false;
  };
  try {
    std::shared_ptr<TzeqWSConnection> hold;
    if (CurrentEngine(hold)->SendMessage(aSession, aLink, aMessage, aOptions)) return true;
  } catch (...) {
    // The exception is swallowed only when the message is kept for the next connection; otherwise
    // the caller sees it.
    if (notTaken()) return true;
    throw;
  }
  return notTaken();
}

bool TzeqWSProtocol_AMQP1_Client_Base::GetMessage(const std::string& aSession, const std::string& aLink,
                                                  int aTimeout) {
  // While the connection is made again, the wait counts against the time-out.
  if (ReconnectOn()) aTimeout = WaitWhileReconnecting(aTimeout);
  std::shared_ptr<TzeqWSConnection> hold;
  return CurrentEngine(hold)->GetMessage(aSession, aLink, aTimeout);
}

void TzeqWSProtocol_AMQP1_Client_Base::Close(TzeqAMQP1MethodOptions_Close* aOptions) {
  // The application ends the connection: no further attempt, and what was
  // kept for a new connection fails.
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->Closing = true;
  }
  // Runs on every way out, exceptions included: Closing goes back to false and the record is
  // emptied, so the next connection does not bring back old sessions, links or messages.
  struct TClosed {
    TReconnect& r;
    ~TClosed() {
      std::lock_guard<std::mutex> lock(r.Lock);
      r.Closing = false;
      r.Record.Clear();
    }
  } closed{*FReconnect};
  // Read before StopReconnect, which ends the state it asks about.
  const bool wasReconnecting = Reconnecting();
  StopReconnect("The connection was closed before it was made again.");
  std::shared_ptr<TzeqWSConnection> hold;
  TzeqWSAMQP1Message* engine = CurrentEngine(hold);
  if (!hold && wasReconnecting) {
    // Between two connections: ending the attempts was the close.
    if (TzeqWSClient* client = Client(); client && client->Active()) client->SetActive(false);
    return;
  }
  if (!hold) {
    // No connection: only a never-connected engine, which refuses a close.
    engine->Close(aOptions);
    return;
  }
  // No options means wait. The options are copied rather than passed on, because the time-out and
  // the exception setting are changed here; a time-out of 0 or less becomes kCloseWaitMs.
  const bool wait = aOptions == nullptr || aOptions->Await();
  TzeqAMQP1MethodOptions_Close options;
  if (aOptions) {
    options.SetErrorCondition(aOptions->ErrorCondition());
    options.SetErrorDescription(aOptions->ErrorDescription());
    options.SetErrorInfo(aOptions->ErrorInfo());
  }
  options.SetAwait(wait);
  options.SetTimeout(aOptions && aOptions->Timeout() > 0 ? aOptions->Timeout() : kCloseWaitMs);
  // The whole close, the drop included, ends within the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.Timeout());
  // A time-out in the engine does not throw, so the drop at the end is still reached.
  options.SetRaiseTimeoutException(false);
  switch (engine->ConnectionState()) {
    case amqp1csOpenSent:
    case amqp1csOpened:
      // Settles what the application was handed, writes the close and, when
      // asked to, waits for the peer's.
      try {
        engine->Close(&options);
      } catch (const Exception&) {
        // A caller that does not wait gets the exception, as nothing below would end the
        // connection for it.
        if (!wait) throw;
        // The connection went meanwhile (the peer's close crossed this one,
        // or it was lost): the drop below ends it.
      }
      break;
    case amqp1csCloseSent:
    case amqp1csCloseReceived:
    case amqp1csEnd:
      // A close is already out (or answered): wait for the end below.
      if (wait) {
        try {
          engine->Close(&options);
        } catch (const Exception&) {
        }
      }
      break;
    // With wait set this is no error: the method goes on and drops the transport.
    default:
      // Before the open (or after the end) no close can be written.
      if (!wait)
        throw TzeqAMQP1Exception(Format("The connection cannot be closed in the state %s.",
                                        {ConnectionStateText(engine->ConnectionState())}));
      break;
  }
  // Without a wait the transport stays up; the peer's close reaches OnAMQPCloseEvent, which drops
  // it.
  if (!wait) return;
  // The peer's answer makes the reading thread drop the transport itself:
  // let it finish that (its disconnect notification) rather than race it,
  // so that nothing of this connection still runs when the caller goes on
  // (and perhaps frees the transport). Dropped here when it does not come.
  {
    std::unique_lock<std::mutex> lock(FWSConnectionLock);
    // With a time-out of 10000 ms and a peer that took 9000 to answer, at most 1000 ms are left
    // here. Comparing addresses is enough: hold keeps the old connection alive, so a new one
    // cannot have the same address.
    FDisconnected.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs)),
        [&] { return FWSConnection.get() != hold.get(); });
  }
  TzeqWSClient* client = Client();
  if (client && client->Active()) client->SetActive(false);
}

TzeqAMQP1ConnectionState TzeqWSProtocol_AMQP1_Client_Base::ConnectionState() {
  std::shared_ptr<TzeqWSConnection> hold;
  return CurrentEngine(hold)->ConnectionState();
}

std::string TzeqWSProtocol_AMQP1_Client_Base::Host() const {
  std::lock_guard<std::mutex> lock(FWSConnectionLock);
  return FHost;
}

void TzeqWSProtocol_AMQP1_Client_Base::SetHost(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FWSConnectionLock);
  FHost = aValue;
}

// ---------------------------------------------------------------------------
// Transport binding

void TzeqWSProtocol_AMQP1_Client_Base::DoEventConnect(TzeqWSConnection* aConnection) {
  // The transport's calls, like the engines' events, run only while the
  // component lives: its destructor waits for those in progress.
  THandlerScope scope{FLife};
  if (!scope) return;
  TzeqWSProtocol_Client_Base::DoEventConnect(aConnection);
  if (!aConnection) return;
  {
    std::lock_guard<std::mutex> lock(FWSConnectionLock);
    // Published before the AMQP open is started, so that requests made from handlers during the
    // open find this connection's engine and not the spare one. The connection has to be owned by
    // a shared_ptr for this.
    FWSConnection = aConnection->shared_from_this();
  }
  DoConnectAMQP(aConnection);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoConnectAMQP(TzeqWSConnection* aConnection) {
  TzeqWSAMQP1Message* engine = GetConnectionEngine(aConnection);
  if (!engine) return;
  // The open and the sasl-init name the broker's host: brokers route on it.
  std::string host = Host();
  // A host set on the component wins over the client's; with both empty the engine keeps the one
  // it has.
  if (host.empty())
    if (TzeqWSClient* client = Client()) host = client->Host();
  if (!host.empty()) engine->SetHost(host);
  engine->Connect();
}

void TzeqWSProtocol_AMQP1_Client_Base::DoNotifyBinary(TzeqWSConnection* aConnection) {
  THandlerScope scope{FLife};
  if (!scope) return;
  // The component's own binary event is not published; without a handler
  // the chunk is not copied for it.
  if (OnBinary) TzeqWSProtocol_Client_Base::DoNotifyBinary(aConnection);
  if (!aConnection || !aConnection->HasMsgBinaryReceived()) return;
  TzeqWSAMQP1Message* engine = GetConnectionEngine(aConnection);
  // EnterRead refuses once DoEventDisconnect has closed the read gate, and the bytes are then
  // dropped. After it succeeds LeaveRead has to follow on every path, which is why a guard object
  // calls it even when Read throws.
  if (!engine || !engine->EnterRead()) return;
  struct TLeave {
    TzeqWSAMQP1Message* engine;
    ~TLeave() { engine->LeaveRead(); }
  } leave{engine};
  TzeqMemoryStream& stream = aConnection->MsgBinaryReceived();
  // The base class's event may have moved the position, and the engine needs the chunk from its
  // first byte.
  stream.SetPosition(0);
  engine->Read(stream);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoEventDisconnect(TzeqWSConnection* aConnection, int aCloseCode) {
  THandlerScope scope{FLife};
  if (!scope) return;
  std::shared_ptr<TzeqWSConnection> hold;
  // Found, not created: a connection that had no engine has nothing to shut down. Without a
  // connection the current one's engine is meant.
  TzeqWSAMQP1Message* engine = aConnection ? FindConnectionEngine(aConnection) : nullptr;
  if (!aConnection) engine = CurrentEngine(hold);
  // Once per connection: the read thread has left the engine before its
  // sessions go, and bytes that still arrive are dropped.
  const bool first = engine ? engine->CloseReadGate() : true;
  // A loss the component makes good: sends that fail with the engine are kept.
  const TLoss loss = first ? LossToReconnect(aConnection) : lossNone;
  // The limits are taken from the engine before it lets its sessions go. The loss is judged before
  // that too, because OnAMQPMessageSendFailedEvent keeps a failed message only while Losing is
  // set.
  if (loss == lossToReconnect) NoteLimitsLeft(engine);
  if (engine && first) engine->Disconnect();
  if (first) DoAMQPDisconnectEvent(aCloseCode);
  TzeqWSProtocol_Client_Base::DoEventDisconnect(aConnection, aCloseCode);
  std::shared_ptr<TzeqWSConnection> last;
  {
    std::lock_guard<std::mutex> lock(FWSConnectionLock);
    // Only this connection is taken out, so a late notification from an old one leaves a newer one
    // in place. The reference moves to last, so that if it is the final one the connection and its
    // engine go after the lock is released.
    if (!aConnection || FWSConnection.get() == aConnection) last = std::move(FWSConnection);
  }
  FDisconnected.notify_all();
  LossHandled(loss);
}

bool TzeqWSProtocol_AMQP1_Client_Base::DoHeartBeat() {
  THandlerScope scope{FLife};
  if (!scope) return false;
  DoPingAMQP();
  // True tells OnHeartBeatEvent that the beat is done, so the client does not send a WebSocket
  // ping as well.
  return true;
}

void TzeqWSProtocol_AMQP1_Client_Base::DoPingAMQP() {
  std::shared_ptr<TzeqWSConnection> hold;
  TzeqWSAMQP1Message* engine = CurrentEngine(hold);
  // Once the read gate is closed the engine is being taken down, and no ping may be written
  // through it.
  if (hold && engine->ReadGateClosed()) return;
  engine->Ping();
}

void TzeqWSProtocol_AMQP1_Client_Base::DoWriteAMQPBytes(const TBytes& aBytes) {
  TzeqMemoryStream stream(aBytes);
  stream.SetPosition(0);
  WriteData(stream, 0, false);
}

void TzeqWSProtocol_AMQP1_Client_Base::DropTransport() {
  TzeqWSClient* client = Client();
  if (!client || !client->Active()) return;
  {
    // The peer's close or a fault ends the connection: a loss, not a deactivation.
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->DropForLoss = true;
  }
  // Deactivating stops the sessions' threads, so a session thread that did it itself would wait
  // for its own end; such a call is passed to a separate thread, while others deactivate directly.
  if (!TzeqAMQP1SessionThreadBase::InSessionThread()) {
    client->SetActive(false);
    return;
  }
  std::lock_guard<std::mutex> lock(FDropLock);
  // A drop under way ends this connection too; waiting for it here could
  // wait for ourselves (its disconnect stops the sessions' threads).
  if (FDropping) return;
  // The flag is down, so the earlier thread is at its end and the join is short. It is needed
  // because assigning to a std::thread that is still joinable ends the program.
  if (FDropThread.joinable()) FDropThread.join();  // an earlier drop, done
  // Raised before the thread starts, so a second session thread that comes here meanwhile finds a
  // drop under way and leaves.
  FDropping = true;
  FDropThread = std::thread([this, client] {
    struct TDone {
      std::atomic<bool>& flag;
      ~TDone() { flag = false; }
    } done{FDropping};
    client->SetActive(false);
  });
}

void TzeqWSProtocol_AMQP1_Client_Base::JoinDropThread() {
  std::thread drop;
  {
    // The thread is taken out under the lock but joined outside it: its deactivation stops session
    // threads, and one of them may be in DropTransport waiting for this same lock.
    std::lock_guard<std::mutex> lock(FDropLock);
    drop = std::move(FDropThread);
  }
  if (drop.joinable()) drop.join();
}

// ---------------------------------------------------------------------------
// Engine handlers

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPBeforeReadFrameEvent(TzeqAMQP1*, TzeqAMQP1Frame* aFrame,
                                                                  bool& Handled) {
  DoAMQPBeforeReadFrameEvent(aFrame, Handled);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPBeforeWriteFrameEvent(TzeqAMQP1*, TzeqAMQP1Frame* aFrame,
                                                                   bool& Handled) {
  DoAMQPBeforeWriteFrameEvent(aFrame, Handled);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPWriteBytesEvent(TzeqAMQP1*, const TBytes& aBytes) {
  DoWriteAMQPBytes(aBytes);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPSASLAuthenticationEvent(TzeqAMQP1*, TzeqAMQP1SaslCode aCode,
                                                                     const std::string& aDescription,
                                                                     bool& Handled) {
  DoAMQPSASLAuthenticationEvent(aCode, aDescription, Handled);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPConnectEvent(TzeqAMQP1* Sender, TzeqAMQP1FrameOpen* aOpen) {
  {
    // The reconnect state is brought up to date and its waiters are woken before the application
    // hears of the connection. The lock is released before its handler runs, since that handler
    // may create links or send, which take the same lock.
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    ++FReconnect->Generation;
    FReconnect->Opened = true;
    FReconnect->Record.NewConnection();
    FReconnect->Changed.notify_all();
  }
  const std::uint32_t idle = Sender ? Sender->IdleTimeout() : 0;
  TzeqWSClient* client = Client();
  // A peer without an idle time-out leaves the heartbeat as it was. An idle time-out of 30000 ms
  // gives a beat every 15000; one of 1 ms halves to 0 and is raised to 1.
  if (idle > 0 && client) {
    // Empty frames at half the peer's idle time-out, in milliseconds: whole
    // seconds would truncate a short time-out to 0 and stop the heartbeat.
    const int intervalMs = static_cast<int>(std::clamp<std::uint32_t>(idle / 2, 1u, 2147483647u));
    client->HeartBeat().SetEnabled(true);
    client->HeartBeat().SetIntervalMs(intervalMs);
    client->HeartBeat().SetTimeout(0);
    // The heartbeat runs on the connection's owner, as the engine's other timers do.
    if (std::shared_ptr<TzeqAMQP1SessionOwner> owner = Sender->Sessions().Owner())
      client->SetTimerHost(owner->Timers());
    // Started last, after the interval and the timer host are set.
    client->DoStartHeartBeat();
  }
  DoAMQPConnectEvent(aOpen);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPCloseEvent(TzeqAMQP1*, TzeqAMQP1FrameError* aError) {
  if (aError && !aError->Condition().empty()) {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->LastFailure = SafeText(aError->Condition() + ": " + aError->Description());
  }
  // The application is told first, while the connection is still in place; the drop comes after
  // its handler returns.
  DoAMQPCloseEvent(aError);
  DropTransport();
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPExceptionEvent(TzeqAMQP1* Sender, const Exception& E) {
  {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    FReconnect->LastFailure = SafeText(E.what());
  }
  // This raiser swallows what the handler throws, so the error close and the drop below are
  // reached.
  DoAMQPExceptionEvent(E);
  // A connection still open hears why before it is dropped (a failure
  // found in what was received has written its close already); a peer that
  // reads nothing more would only hold the close up.
  if (Sender && dynamic_cast<const TzeqAMQP1PeerNotReadingException*>(&E) == nullptr)
    Sender->WriteErrorClose("amqp:internal-error", E);
  DropTransport();
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPSessionOpenEvent(TzeqAMQP1*, TzeqAMQP1Session* aSession,
                                                              TzeqAMQP1FrameBegin* aBegin) {
  DoAMQPSessionOpenEvent(aSession, aBegin);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPSessionCloseEvent(TzeqAMQP1*, TzeqAMQP1Session* aSession,
                                                               TzeqAMQP1FrameEnd* aEnd) {
  DoAMQPSessionCloseEvent(aSession, aEnd);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPMessageEvent(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                                          TzeqAMQP1ReceiverLink* aLink,
                                                          TzeqAMQP1Message* aMessage,
                                                          TzeqAMQP1MessageDeliveryState& DeliveryState) {
  if (!ReconnectOn()) {
    DoAMQPMessageEvent(aSession, aLink, aMessage, DeliveryState);
    return;
  }
  bool suppress = false;
  ReconnectShown(aLink, aMessage, DeliveryState, suppress);
  if (suppress) {
    // Not shown: the delivery it took is given back to the link's limit.
    if (Sender && aSession && aLink && aLink->MessageLimit() > 0)
      Sender->AllowMessages(aSession->ID(), aLink->Name(), 1);
    return;
  }
  DoAMQPMessageEvent(aSession, aLink, aMessage, DeliveryState);
  if (!aLink) return;
  std::lock_guard<std::mutex> lock(FReconnect->Lock);
  // Counted after the handler has returned, so a handler that throws leaves the message
  // unrecorded. Browsed messages and those without properties are only counted; nothing more is
  // noted of them.
  FReconnect->Record.CountShown(aLink->Name());
  if (aLink->Browse() || !aMessage->HasProperties()) return;
  const TzeqAMQP1MessageDeliveryStates state = DeliveryState.State();
  // Received is not a final outcome, so it is noted as none; any other state is noted as it is.
  FReconnect->Record.Shown(aLink->Name(), aMessage->Properties().MessageId(),
                           state == amqp1mdtsReceived ? std::nullopt : std::optional(state));
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPMessageSentEvent(TzeqAMQP1*, TzeqAMQP1Session* aSession,
                                                              TzeqAMQP1SenderLink* aLink,
                                                              const std::string& aMessageId) {
  if (ReconnectOn() && aSession && aLink) {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    // Noted before the application's event, so the record already has the message as written when
    // the handler runs.
    FReconnect->Record.Written(aSession->ID(), aLink->Name(), aMessageId);
  }
  DoAMQPMessageSentEvent(aSession, aLink, aMessageId);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPMessageSentAckEvent(TzeqAMQP1*, TzeqAMQP1Session* aSession,
                                                                 TzeqAMQP1SenderLink* aLink,
                                                                 const std::string& aMessageId,
                                                                 TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                                                 TzeqAMQP1FrameDisposition* aDisposition) {
  if (ReconnectOn() && aSession && aLink) {
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    // An acknowledged message is struck off whatever the outcome, since aDeliveryState is not
    // looked at: a rejected one is not kept for the next connection either.
    FReconnect->Record.Finished(aSession->ID(), aLink->Name(), aMessageId);
  }
  DoAMQPMessageSentAckEvent(aSession, aLink, aMessageId, aDeliveryState, aDisposition);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPMessageSendFailedEvent(TzeqAMQP1*, TzeqAMQP1Session* aSession,
                                                                    TzeqAMQP1SenderLink* aLink,
                                                                    const std::string& aMessageId,
                                                                    const std::string& aReason) {
  if (ReconnectOn() && aSession && aLink) {
    // While a connection is being lost the failure is also kept from the application, as the
    // method returns before raising the event. Outside a loss, or once the link is off the record,
    // the failure is final and is reported.
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    // Failed with the lost connection: kept for the next one.
    if (FReconnect->Losing && FReconnect->Record.FindLink(aSession->ID(), aLink->Name())) return;
    FReconnect->Record.Finished(aSession->ID(), aLink->Name(), aMessageId);
  }
  DoAMQPMessageSendFailedEvent(aSession, aLink, aMessageId, aReason);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPMessageSendFailedEvent(TzeqAMQP1Session* aSession,
                                                                    TzeqAMQP1SenderLink* aLink,
                                                                    const std::string& aMessageId,
                                                                    const std::string& aReason) {
  if (OnAMQPMessageSendFailed) OnAMQPMessageSendFailed(this, aSession, aLink, aMessageId, aReason);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPLinkOpenEvent(TzeqAMQP1*, TzeqAMQP1Session* aSession,
                                                           TzeqAMQP1Link* aLink,
                                                           TzeqAMQP1FrameAttach* aAttach) {
  DoAMQPLinkOpenEvent(aSession, aLink, aAttach);
}

void TzeqWSProtocol_AMQP1_Client_Base::OnAMQPLinkCloseEvent(TzeqAMQP1*, TzeqAMQP1Session* aSession,
                                                            TzeqAMQP1Link* aLink,
                                                            TzeqAMQP1FrameDetach* aDetach) {
  // A detach frame with its closed flag set ends the link for good; without the flag the link is
  // only detached and its record stays. A null frame, or a link that goes while a connection is
  // lost or made again, does not touch the record.
  if (aDetach && aSession && aLink && ReconnectOn()) {
    // The peer closed the link on a live connection: it does not come back.
    std::lock_guard<std::mutex> lock(FReconnect->Lock);
    if (!FReconnect->Attempting && !FReconnect->Losing && aDetach->Closed())
      FReconnect->Record.RemoveLink(aSession->ID(), aLink->Name());
  }
  DoAMQPLinkCloseEvent(aSession, aLink, aDetach);
}

// ---------------------------------------------------------------------------
// Raisers

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPBeforeReadFrameEvent(TzeqAMQP1Frame* aFrame, bool& Handled) {
  // The handler is optional; without one Handled keeps the value the engine gave it.
  if (OnAMQPBeforeReadFrame) OnAMQPBeforeReadFrame(this, aFrame, Handled);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPBeforeWriteFrameEvent(TzeqAMQP1Frame* aFrame, bool& Handled) {
  if (OnAMQPBeforeWriteFrame) OnAMQPBeforeWriteFrame(this, aFrame, Handled);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPConnectEvent(TzeqAMQP1FrameOpen* aOpen) {
  if (OnAMQPConnect) OnAMQPConnect(this, aOpen);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPCloseEvent(TzeqAMQP1FrameError* aError) {
  if (OnAMQPClose) OnAMQPClose(this, aError);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPSASLAuthenticationEvent(TzeqAMQP1SaslCode aCode,
                                                                     const std::string& aDescription,
                                                                     bool& Handled) {
  if (OnAMQPSASLAuthentication) OnAMQPSASLAuthentication(this, aCode, aDescription, Handled);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPExceptionEvent(const Exception& E) {
  try {
    if (OnAMQPException) OnAMQPException(this, E);
  } catch (...) {
    // An exception of the handler must not hide the one reported.
  }
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPSessionOpenEvent(TzeqAMQP1Session* aSession,
                                                              TzeqAMQP1FrameBegin* aBegin) {
  if (OnAMQPSessionOpen) OnAMQPSessionOpen(this, aSession, aBegin);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPSessionCloseEvent(TzeqAMQP1Session* aSession,
                                                               TzeqAMQP1FrameEnd* aEnd) {
  if (OnAMQPSessionClose) OnAMQPSessionClose(this, aSession, aEnd);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPMessageEvent(TzeqAMQP1Session* aSession,
                                                          TzeqAMQP1ReceiverLink* aLink,
                                                          TzeqAMQP1Message* aMessage,
                                                          TzeqAMQP1MessageDeliveryState& DeliveryState) {
  // The handler sets the outcome through DeliveryState, which OnAMQPMessageEvent reads afterwards
  // when reconnect is on.
  if (OnAMQPMessage) OnAMQPMessage(this, aSession, aLink, aMessage, DeliveryState);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPMessageSentEvent(TzeqAMQP1Session* aSession,
                                                              TzeqAMQP1SenderLink* aLink,
                                                              const std::string& aMessageId) {
  if (OnAMQPMessageSent) OnAMQPMessageSent(this, aSession, aLink, aMessageId);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPMessageSentAckEvent(TzeqAMQP1Session* aSession,
                                                                 TzeqAMQP1SenderLink* aLink,
                                                                 const std::string& aMessageId,
                                                                 TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                                                 TzeqAMQP1FrameDisposition* aDisposition) {
  if (OnAMQPMessageSentAck)
    OnAMQPMessageSentAck(this, aSession, aLink, aMessageId, aDeliveryState, aDisposition);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPLinkCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                                            TzeqAMQP1FrameDetach* aDetach) {
  if (OnAMQPLinkClose) OnAMQPLinkClose(this, aSession, aLink, aDetach);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPLinkOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                                           TzeqAMQP1FrameAttach* aAttach) {
  if (OnAMQPLinkOpen) OnAMQPLinkOpen(this, aSession, aLink, aAttach);
}

void TzeqWSProtocol_AMQP1_Client_Base::DoAMQPDisconnectEvent(int aCode) {
  // For a connection with an engine this runs once, since DoEventDisconnect calls it only when it
  // was the first to close the read gate.
  if (OnAMQPDisconnect) OnAMQPDisconnect(this, aCode);
}

}  // namespace zeq
