// The engine of one AMQP 1.0 connection.
//
// Threads, locks and lifetimes: see docs/threads.md.
//
// TzeqAMQP1 owns no socket: received bytes are pushed in through Read, every
// byte for the peer leaves through OnAMQPWriteBytes. Between the two it checks
// the protocol headers, cuts the byte stream into frames, keeps the connection
// state machine of AMQP 1.0 (transport, section 2.4), refuses to send a frame
// that the current state does not allow, handles open and close, and reports
// what happens through events. The client role (zeqAMQP1_Client) derives from
// it and fills the hooks for SASL and the connect sequence.
//
// TzeqAMQP1 is implemented in two files: zeqAMQP1.cpp holds construction, the
// intake (headers, frames, open and close), the writer lock and the output
// buffer, and the connection state machine; zeqAMQP1_SessionBinding.cpp holds
// its side of the sessions: the session list and the handlers bound to it,
// removing and reclaiming ended sessions, the hand-over of frames to the
// session of their channel, the message requests it forwards to the sessions
// (SendMessage, GetMessage), and the link and message events.
//
// Threads and locks. Read runs on the transport's reading thread; frames are
// written from the reading thread, from session threads, from timers and from
// the application. Three locks keep that sound:
//  - the read lock serialises intake passes (Read from several threads is
//    safe; a Read made from inside an event of the same thread's intake is
//    queued and handled right after the frame that is being handled);
//  - the writer lock is held from the send check until the frame's bytes
//    are appended to the output buffer, so frames leave whole and in the
//    order in which they passed the check; a sequence such as "AMQP header,
//    open" holds it throughout so that no other frame comes in between. It is
//    re-entrant. When a thread lets go of its outermost hold, the buffer is
//    handed to OnAMQPWriteBytes under the flush lock, outside the writer lock
//    (one call per frame, frames that other threads wrote meanwhile in the
//    same flush), so a writer blocked on a slow socket does not stop others
//    from encoding. A session thread may defer that flush to the end of its
//    pass: the frames of the pass (transfers, or settlements and flows) then
//    leave in one call, one socket write. Any other write, and the end of the
//    pass, hands everything buffered on, in order;
//  - the engine lock guards the connection state and is held only for short
//    steps that call nothing outside the engine: it is never held while an
//    event handler runs.
// A flush waits for the flush lock without a bound, except inside Close,
// which waits only until its time-out and leaves its frames to the thread
// holding the lock (a peer that reads nothing holds that thread in its write
// until the transport's write time-out or the drop).
// Lock order: await object, then flush lock, then writer lock, then engine lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Frames.h"
#include "zeqClasses.h"
#include "zeqClock.h"
#include "zeqSafeText.h"
#include "zeqSysUtils.h"

namespace zeq {

// ---------------------------------------------------------------------------
// Types shared by the engine, the client role and the requests

// Whether the SASL layer is used, and which mechanism the client prefers
// when the peer does not offer PLAIN.
enum TzeqAMQP1AuthenticationType : std::uint8_t {
  amqp1authNone,
  amqp1authSASLAnonymous,
  amqp1authSASLPlain,
  amqp1authSASLExternal
};

// What a waiting request waits for.
enum TzeqAMQP1AwaitMethods : std::uint8_t {
  amqp1amUnknown,
  amqp1amSessionOpen,
  amqp1amSessionClose,
  amqp1amCreateSenderLink,
  amqp1amCreateReceiverLink,
  amqp1amCloseLink,
  amqp1amClose,
  amqp1amSendMessage,
  amqp1amSendMessageAck
};

// Options of a request; base of the options of every request. The caller
// creates and frees them; the engine only reads them.
class TzeqAMQP1MethodOptions {
 public:
  TzeqAMQP1MethodOptions() = default;
  virtual ~TzeqAMQP1MethodOptions() = default;

  bool Await() const { return FAwait; }
  void SetAwait(bool aValue) { FAwait = aValue; }
  TzeqAMQP1AwaitMethods Method() const { return FMethod; }
  void SetMethod(TzeqAMQP1AwaitMethods aValue) { FMethod = aValue; }
  bool RaiseTimeoutException() const { return FRaiseTimeoutException; }
  void SetRaiseTimeoutException(bool aValue) { FRaiseTimeoutException = aValue; }
  // Milliseconds.
  std::int32_t Timeout() const { return FTimeout; }
  void SetTimeout(std::int32_t aValue) { FTimeout = aValue; }

 protected:
  bool FAwait = false;
  TzeqAMQP1AwaitMethods FMethod = amqp1amUnknown;
  bool FRaiseTimeoutException = true;
  std::int32_t FTimeout = 10000;
};

// Options of Close: the error record of the close written.
class TzeqAMQP1MethodOptions_Close : public TzeqAMQP1MethodOptions {
 public:
  TzeqAMQP1MethodOptions_Close() { FMethod = amqp1amClose; }

  const std::string& ErrorCondition() const { return FErrorCondition; }
  void SetErrorCondition(const std::string& aValue) { FErrorCondition = aValue; }
  const std::string& ErrorDescription() const { return FErrorDescription; }
  void SetErrorDescription(const std::string& aValue) { FErrorDescription = aValue; }
  const std::string& ErrorInfo() const { return FErrorInfo; }
  void SetErrorInfo(const std::string& aValue) { FErrorInfo = aValue; }

 protected:
  std::string FErrorCondition;
  std::string FErrorDescription;
  std::string FErrorInfo;
};

// The waiter that makes a request synchronous.
//
// A request that waits: EnterCS (one waiting request per connection), clear
// the marks (ClearMarks), write its frame, Execute(id, options), LeaveCS (also
// when an exception passes). The side that handles the answer leaves a mark
// (Method and Id, then Update; or Mark) without taking the request lock.
// Execute blocks on a condition variable until a mark equal to the options'
// Method and the id waited for has been left since the marks were cleared, or
// until the options' Timeout has passed. A mark counts even when a later event
// overwrites Method and Id before the waiting thread wakes up, however many
// marks follow it: marks are kept from ClearMarks until the wait starts (the
// time it takes to write the request), and from then on only the one waited
// for is looked for.
//
// Abandon ends every wait at once, and every later one before it starts, with
// the reason given (the connection or session the request waits on is gone);
// Reset makes the waiter usable again.
class TzeqAMQP1Await : public TzeqThreadSafe {
 public:
  TzeqAMQP1Await() = default;
  ~TzeqAMQP1Await() override = default;
  TzeqAMQP1Await(const TzeqAMQP1Await&) = delete;
  TzeqAMQP1Await& operator=(const TzeqAMQP1Await&) = delete;

  std::string Id() const;
  void SetId(const std::string& aValue);
  TzeqAMQP1AwaitMethods Method() const;
  // Setting amqp1amUnknown clears the marks (as ClearMarks does).
  void SetMethod(TzeqAMQP1AwaitMethods aValue);
  bool Waiting() const;

  // Publishes the current Method and Id to a waiting request and wakes it.
  void Update();
  // Sets Method and Id together and publishes them.
  void Mark(TzeqAMQP1AwaitMethods aMethod, const std::string& aId);
  // Method amqp1amUnknown, Id empty, and no mark left so far.
  void ClearMarks();
  // Waits as described above; returns at once without options or when
  // their Await is False. Raises "The Await Timeout has been exceeded." when
  // no answer came in time and the options' RaiseTimeoutException is True,
  // and the reason given to Abandon when the waiter was abandoned.
  void Execute(const std::string& aAwaitId, TzeqAMQP1MethodOptions* aOptions);
  // Ends waits with aReason (the first reason given stays) until Reset.
  void Abandon(const std::string& aReason);
  void Reset();
  // The reason given to Abandon; empty while the waiter is usable.
  std::string Abandoned() const;
  // How many marks are kept for a request about to wait.
  std::size_t MarksKept() const;
  // The clock its time-outs are measured on (the monotonic clock unless set;
  // set it before the first wait).
  const std::shared_ptr<TzeqClock>& Clock() const { return FClock; }
  void SetClock(std::shared_ptr<TzeqClock> aValue) { FClock = std::move(aValue); }

 protected:
  // The wait itself; returns whether the answer came. Derived waiters run it
  // first and then check what else they need.
  virtual bool DoExecute(const std::string& aAwaitId, TzeqAMQP1MethodOptions* aOptions);
  // Records a mark; call with FMarkLock held.
  void Publish();
  // True when a mark equal to (aMethod, aId) has been left since the marks
  // were cleared. Call with FMarkLock held.
  bool Marked(TzeqAMQP1AwaitMethods aMethod, const std::string& aId) const;

  mutable std::mutex FMarkLock;
  std::condition_variable FMarked;
  std::string FId;
  TzeqAMQP1AwaitMethods FMethod = amqp1amUnknown;
  bool FWaiting = false;
  // Marks left since the marks were cleared (ClearMarks arms the record),
  // until a wait starts; none is kept while no request is being made, and
  // no more than kMaxMarks (the oldest go).
  static constexpr std::size_t kMaxMarks = 65536;
  bool FRecording = false;
  std::deque<std::pair<TzeqAMQP1AwaitMethods, std::string>> FMarks;
  // While a wait runs: what it waits for, and whether it has been left.
  TzeqAMQP1AwaitMethods FWantedMethod = amqp1amUnknown;
  std::string FWantedId;
  bool FWantedSeen = false;
  std::string FAbandoned;
  std::shared_ptr<TzeqClock> FClock = TzeqClock::Steady();
};

// ---------------------------------------------------------------------------
// The engine

enum TzeqAMQP1ConnectionState : std::uint8_t {
  amqp1csUnknown,
  amqp1csStart,
  amqp1csHeaderReceived,
  amqp1csHeaderSent,
  amqp1csHeaderExchanged,
  amqp1csOpenPipe,
  amqp1csOpenClosePipe,
  amqp1csOpenReceived,
  amqp1csOpenSent,
  amqp1csClosePipe,
  amqp1csOpened,
  amqp1csCloseReceived,
  amqp1csCloseSent,
  amqp1csDiscarding,
  amqp1csEnd
};
// "UNKNOWN", "START", "HEADER_RECEIVED", ... as messages print the state.
std::string ConnectionStateText(TzeqAMQP1ConnectionState aState);

// The kinds of outgoing frame that the send check tells apart.
enum TzeqAMQP1FrameKind : std::uint8_t { amqp1fkHeader, amqp1fkOpen, amqp1fkOther };
// "HEADER", "OPEN", "OTHER".
std::string FrameKindText(TzeqAMQP1FrameKind aKind);

// What the peer's protocol header announced.
class TzeqAMQP1_VersionNegotiation {
 public:
  // amqp1authSASLPlain once a header with protocol id 3 (SASL) has been read.
  TzeqAMQP1AuthenticationType Authentication() const { return FAuthentication; }
  void SetAuthentication(TzeqAMQP1AuthenticationType aValue) { FAuthentication = aValue; }

 private:
  TzeqAMQP1AuthenticationType FAuthentication = amqp1authNone;
};

// ---------------------------------------------------------------------------
// Sessions of the engine (zeqAMQP1_Session). The engine keeps them by pointer
// to incomplete types here; zeqAMQP1_Session.h gives the classes.

class TzeqAMQP1Session;
class TzeqAMQP1Sessions;
class TzeqAMQP1Link;
class TzeqAMQP1SenderLink;
class TzeqAMQP1ReceiverLink;
class TzeqAMQP1Message;
class TzeqAMQP1MessageDeliveryState;
class TzeqAMQP1MethodOptions_SendMessage;

class TzeqAMQP1;

// A fault of the peer found while its frames were read: the close written
// before the drop carries Condition ("amqp:connection:framing-error", ...).
class TzeqAMQP1PeerError : public TzeqAMQP1Exception {
 public:
  TzeqAMQP1PeerError(const std::string& aCondition, const std::string& aMessage)
      : TzeqAMQP1Exception(aMessage), FCondition(aCondition) {}
  const std::string& Condition() const { return FCondition; }

 private:
  std::string FCondition;
};

// Text chosen by the peer (a close's description, a mechanisms list, an
// error's info) as it may be logged, shown or put into an exception text:
// SafeText (zeqSafeText.h): controls and invalid UTF-8 as visible escapes, at
// most kPeerTextLimit bytes, cut at a whole UTF-8 character, with " (cut,
// N bytes in all)" added when it was longer.
constexpr std::size_t kPeerTextLimit = kSafeTextLimit;
std::string PeerText(const std::string& aText, std::size_t aLimit = kPeerTextLimit);

// "Invalid Version Negotiation.", carrying the bytes (up to 8) that came
// where a protocol header was due, so that the line showing it can say what
// answered (ProtocolHeaderText, zeqAMQP1_FrameText.h).
class TzeqAMQP1VersionNegotiationException : public TzeqAMQP1Exception {
 public:
  explicit TzeqAMQP1VersionNegotiationException(TBytes aReceived)
      : TzeqAMQP1Exception("Invalid Version Negotiation."), FReceived(std::move(aReceived)) {}
  const TBytes& Received() const { return FReceived; }

 private:
  TBytes FReceived;
};

// Events. Sender is the engine; every object passed lives only during the call.
using TzeqAMQP1BeforeReadFrameEvent =
    std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Frame* aFrame, bool& Handled)>;
using TzeqAMQP1BeforeWriteFrameEvent =
    std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Frame* aFrame, bool& Handled)>;
using TzeqAMQP1WriteBytesEvent = std::function<void(TzeqAMQP1* Sender, const TBytes& aBytes)>;
using TzeqAMQP1ExceptionEvent = std::function<void(TzeqAMQP1* Sender, const Exception& E)>;
using TzeqAMQP1ConnectEvent = std::function<void(TzeqAMQP1* Sender, TzeqAMQP1FrameOpen* aOpen)>;
using TzeqAMQP1BeginEvent = std::function<void(TzeqAMQP1* Sender, TzeqAMQP1FrameBegin* aFrame)>;
using TzeqAMQP1CloseEvent = std::function<void(TzeqAMQP1* Sender, TzeqAMQP1FrameError* aError)>;
// Link and message events (Sender is the engine). They are raised on the
// session's threads: its reader thread for link attach and detach, received
// messages and dispositions, its writer thread for messages written.
using TzeqAMQP1LinkOpenEvent = std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                                  TzeqAMQP1Link* aLink, TzeqAMQP1FrameAttach* aAttach)>;
using TzeqAMQP1LinkCloseEvent = std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession,
                                                   TzeqAMQP1Link* aLink, TzeqAMQP1FrameDetach* aDetach)>;
using TzeqAMQP1MessagenEvent =
    std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                       TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState)>;
using TzeqAMQP1MessageSentEvent =
    std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                       const std::string& aMessageId)>;
// A message handed to a sender link that was never (wholly) written; the
// waiting send, if any, fails with the same reason.
using TzeqAMQP1MessageSendFailedEvent =
    std::function<void(TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                       const std::string& aMessageId, const std::string& aReason)>;
using TzeqAMQP1MessageSentAckEvent = std::function<void(
    TzeqAMQP1* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink, const std::string& aMessageId,
    TzeqAMQP1FrameDeliveryStates aDeliveryState, TzeqAMQP1FrameDisposition* aDisposition)>;

class TzeqAMQP1 {
 public:
  // The owner plays no part; engines are created like the pack's components.
  explicit TzeqAMQP1(void* aOwner = nullptr);
  virtual ~TzeqAMQP1();
  TzeqAMQP1(const TzeqAMQP1&) = delete;
  TzeqAMQP1& operator=(const TzeqAMQP1&) = delete;

  // Feeds the bytes of aData from its position to the end (the stream is
  // left at its end) and stamps the time of the last read. Nothing is raised:
  // failures reach OnAMQPException.
  void Read(TzeqMemoryStream& aData);
  void Read(TzeqMemoryStream* aData);
  // The same for a byte array; leaves the time of the last read unchanged.
  void Read(const TBytes& aBytes);
  // Writes a close (and waits for the peer's close when aOptions asks for
  // it). Raises when the connection state does not allow a close. Returns
  // within the options' time-out (2000 ms without): a flush held up by a
  // write the peer does not take is left to that writer (TFlushDeadline).
  void Close(TzeqAMQP1MethodOptions_Close* aOptions = nullptr);
  // Drops the sessions and resets the time of the last read.
  void Clear() { DoClear(); }
  // Writes one empty frame (a heartbeat).
  void Ping() { DoPing(); }
  // Hands the frames waiting in the output buffer to OnAMQPWriteBytes, in
  // order: one call per frame, one for the frames of a deferred pass; raises
  // what the handler raises. Frames written outside a deferred pass are
  // flushed before their write returns.
  void FlushWrites();

  TzeqAMQP1ConnectionState ConnectionState() const { return FConnectionState.load(); }
  TzeqAMQP1_VersionNegotiation& VersionNegotiation() { return GetVersionNegotiation(); }
  std::uint16_t ChannelMax() const { return FChannelMax; }
  void SetChannelMax(std::uint16_t aValue) { FChannelMax = aValue; }
  std::uint32_t WindowSize() const { return FWindowSize; }
  void SetWindowSize(std::uint32_t aValue) { FWindowSize = aValue; }
  std::uint32_t CreditSize() const { return FCreditSize; }
  void SetCreditSize(std::uint32_t aValue) { FCreditSize = aValue; }
  // The peer's idle-time-out in milliseconds.
  std::uint32_t IdleTimeout() const { return FIdleTimeout; }
  void SetIdleTimeout(std::uint32_t aValue) { FIdleTimeout = aValue; }
  // The peer's max-frame-size: the largest frame this side may send.
  std::uint32_t RemoteMaxFrameSize() const { return FRemoteMaxFrameSize; }
  void SetRemoteMaxFrameSize(std::uint32_t aValue) { FRemoteMaxFrameSize = aValue; }
  // This side's max-frame-size: the largest frame accepted from the peer
  // (the client sets it from its options when it connects).
  std::uint32_t MaxFrameSize() const { return FMaxFrameSize; }
  void SetMaxFrameSize(std::uint32_t aValue) { FMaxFrameSize = aValue; }
  // Moment of the last Read of a stream (days since 1899-12-30, local time; 0 before it),
  // for people to read.
  TDateTime LastTimeRead() const { return FLastTimeRead; }
  // The same moment on the engine's clock, which the idle supervision
  // measures with (the epoch before the first read).
  std::chrono::steady_clock::time_point LastReadTick() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(FLastReadTick.load()));
  }
  // The clock the engine's waits (requests, the close) and the client's idle
  // supervision measure time with: the monotonic clock unless set. Tests set
  // a manual clock before connecting.
  const std::shared_ptr<TzeqClock>& Clock() const { return FClock; }
  void SetClock(std::shared_ptr<TzeqClock> aValue);

  TzeqAMQP1BeforeReadFrameEvent OnAMQPBeforeReadFrame;
  TzeqAMQP1BeforeWriteFrameEvent OnAMQPBeforeWriteFrame;
  TzeqAMQP1WriteBytesEvent OnAMQPWriteBytes;
  TzeqAMQP1ExceptionEvent OnAMQPException;
  TzeqAMQP1ConnectEvent OnAMQPConnect;
  TzeqAMQP1BeginEvent OnAMQPBegin;
  TzeqAMQP1CloseEvent OnAMQPClose;

  // -------------------------------------------------------------------------
  // Sessions (zeqAMQP1_SessionBinding.cpp)

  // The session list, created on first use with this engine's WindowSize,
  // CreditSize and RemoteMaxFrameSize; Clear empties it.
  TzeqAMQP1Sessions& GetSessions();
  TzeqAMQP1Sessions& Sessions() { return GetSessions(); }
  // A text message (amqp-value) with aMessageId on the sender link aLink of
  // session aSession; false when either is missing or aLink is no sender.
  bool SendMessage(const std::string& aSession, const std::string& aLink, const std::string& aText,
                   const std::string& aMessageId, TzeqAMQP1MethodOptions_SendMessage* aOptions = nullptr);
  // The same with a ready message, which stays the caller's.
  bool SendMessage(const std::string& aSession, const std::string& aLink, TzeqAMQP1Message* aMessage,
                   TzeqAMQP1MethodOptions_SendMessage* aOptions = nullptr);
  // One message on a receiver link (aTimeout in ms); false when the session
  // is missing or nothing came in time.
  bool GetMessage(const std::string& aSession, const std::string& aLink, int aTimeout);
  // Settles a received delivery whose handler deferred its outcome
  // (TzeqAMQP1Delivery::SetSettledLater); any thread. False when the
  // session is gone or ended.
  bool SettleDelivery(const std::string& aSession, std::uint32_t aDeliveryId, TzeqAMQP1DeliveryState* aState);
  // Raises the message limit of the receiver link aLink by aMore and grants
  // the credit it now allows, on the session's reader; any thread. Lets an
  // application hand out credit as it takes messages. False when the session
  // is gone.
  bool AllowMessages(const std::string& aSession, const std::string& aLink, std::uint32_t aMore);

  TzeqAMQP1LinkOpenEvent OnAMQPLinkOpen;
  TzeqAMQP1LinkCloseEvent OnAMQPLinkClose;
  TzeqAMQP1MessagenEvent OnAMQPMessage;
  TzeqAMQP1MessageSentEvent OnAMQPMessageSent;
  TzeqAMQP1MessageSentAckEvent OnAMQPMessageSentAck;
  TzeqAMQP1MessageSendFailedEvent OnAMQPMessageSendFailed;

  // Handlers bound to the session list's callbacks.
  virtual void OnSessionsSendCommandEvent(void* Sender, TzeqAMQP1Session* aSession,
                                          TzeqAMQP1DescribedList* aCommand, int& BytesSent);
  virtual void OnSessionsMessageEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                      TzeqAMQP1Message* aMessage,
                                      TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void OnSessionsMessageSentEvent(void* Sender, TzeqAMQP1Session* aSession,
                                          TzeqAMQP1SenderLink* aLink, const std::string& aMessageId);
  virtual void OnSessionsMessageDispositionEvent(void* Sender, TzeqAMQP1Session* aSession,
                                                 TzeqAMQP1Link* aLink,
                                                 TzeqAMQP1FrameDisposition* aDisposition,
                                                 const std::string& aMessageId);
  virtual void OnSessionsLinkOpenEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                       TzeqAMQP1FrameAttach* aAttach);
  virtual void OnSessionsLinkCloseEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                        TzeqAMQP1FrameDetach* aDetach);
  virtual void OnSessionsExceptionEvent(void* Sender, const Exception& E);
  // A session ended itself for a fault of the peer (aEnd: the end it wrote,
  // with the error). The engine alone reports nothing; the client role
  // reports the session closed.
  virtual void OnSessionsSessionErrorEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd);
  // Raisers of the link and message events.
  virtual void DoLinkCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                TzeqAMQP1FrameDetach* aDetach);
  virtual void DoLinkOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                               TzeqAMQP1FrameAttach* aAttach);
  virtual void DoMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                              TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void DoMessageSentEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                  const std::string& aMessageId);
  virtual void DoMessageSentAckEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                     const std::string& aMessageId,
                                     TzeqAMQP1FrameDeliveryStates aDeliveryState,
                                     TzeqAMQP1FrameDisposition* aDisposition);
  virtual void DoMessageSendFailedEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                        const std::string& aMessageId, const std::string& aReason);
  // Why the connection ended (or is ending), for the requests and messages
  // it ends: the peer's close error when it sent one, else closed or lost.
  std::string ConnectionEndReason();
  // Keeps the first reason given (the peer's close error, an intake failure).
  void SetConnectionEndReason(const std::string& aReason);

  // -------------------------------------------------------------------------
  // Virtual operations. Public so that a binding (or a test) can drive a
  // single step; applications use the methods above.

  // Dispatch by frame type: AMQP frames to DoReadAMQPFrame, SASL frames to
  // DoReadSASLFrame, others ignored. The result is not used.
  virtual bool DoReadFrame(TzeqAMQP1Frame* aFrame);
  virtual void DoReadSASLFrame(TzeqAMQP1Frame* aFrame);
  virtual void DoReadSASLMechanisms(TzeqAMQP1Frame* aFrame);
  virtual void DoReadSASLOutcome(TzeqAMQP1Frame* aFrame);
  virtual void DoReadAMQPFrame(TzeqAMQP1Frame* aFrame);
  virtual void DoReadOpen(TzeqAMQP1Frame* aFrame);
  virtual void DoReadClose(TzeqAMQP1Frame* aFrame);
  virtual void DoReadBegin(TzeqAMQP1Frame* aFrame);
  virtual void DoReadEnd(TzeqAMQP1Frame* aFrame);
  // A frame without performative: the heartbeat of AMQP 1.0.
  virtual void DoReadEmptyFrame(TzeqAMQP1Frame* aFrame);
  // Any other AMQP performative (attach, flow, transfer, disposition,
  // detach, ...): handed to the session that owns the frame's channel. A
  // session that keeps the frame sets its Async flag and takes it over.
  // On a channel where no session of the peer has begun, the frame is a
  // fault of the peer: TzeqAMQP1PeerError amqp:not-found (framing-error
  // above the channel-max), which closes the connection.
  virtual void DoReadSessionFrame(TzeqAMQP1Frame* aFrame);
  // The intake loop over one received chunk.
  virtual void DoReadBytes(TzeqAMQP1ByteArray& aBytes);
  // Writes aCommand as one frame of aFrameType (amqp1ftAMQP or amqp1ftSASL)
  // on aChannel; returns the number of bytes written (0 when suppressed or
  // nobody listens). The caller keeps aCommand. Raises when the send check
  // refuses an AMQP frame.
  virtual std::int32_t DoWriteFrame(std::uint8_t aFrameType, TzeqAMQP1RestrictedDescribed* aCommand,
                                    std::uint16_t aChannel);
  // "AMQP" 3 1 0 0 with aSASL, else "AMQP" 0 1 0 0. No state change here.
  virtual void DoWriteProtocolHeader(bool aSASL);
  // Applies a state event (named by the state it stands for); raises when
  // the state machine refuses it.
  virtual void DoConnectionState(TzeqAMQP1ConnectionState aState);
  virtual void DoClear();
  virtual void DoPing();
  virtual bool DoBeforeReadFrameEvent(TzeqAMQP1Frame* aFrame);
  virtual bool DoBeforeWriteFrameEvent(TzeqAMQP1Frame* aFrame);
  // Hands raw bytes to OnAMQPWriteBytes unless the state is CLOSE_SENT or END.
  virtual void DoWriteBytes(const TBytes& aBytes);
  virtual void DoExceptionEvent(const Exception& E);
  virtual void DoCloseEvent(TzeqAMQP1FrameError* aError);
  virtual void DoConnectEvent(TzeqAMQP1FrameOpen* aOpen);
  virtual void DoBeginEvent(TzeqAMQP1FrameBegin* aBegin);

  // Helpers.
  TzeqAMQP1Await& GetAwait();
  TzeqAMQP1_VersionNegotiation& GetVersionNegotiation();
  // Checks and consumes the 8 bytes of a protocol header.
  void DoReadProtocolHeader(TzeqAMQP1ByteArray& aBytes);
  // Raises "The Frame %s is not legal to be sent when the connection state is %s."
  // when the current state does not allow a frame of that kind.
  void DoValidateWriteFrame(TzeqAMQP1FrameKind aKind);
  // Runs aStep for every session with the milliseconds left of aTimeoutMs.
  void ForEachSessionWithin(int aTimeoutMs, const std::function<void(TzeqAMQP1Session*, int)>& aStep);
  // Every session sets Closing and settles the message it is handing to the
  // application, within aTimeoutMs in all (the first step of Close).
  void HandOverSessions(int aTimeoutMs);
  // Waits (within aTimeoutMs in all) until every session's reader has
  // handled the frames queued so far.
  void WaitSessionFrames(int aTimeoutMs);
  // Ends every waiting request of the connection and of its sessions with
  // aReason, now and until the next connect.
  void AbandonRequests(const std::string& aReason);
  static constexpr int kHandOverWaitMs = 2000;
  // Writes an end for every session that is begun and not yet ended; true
  // when at least one was written.
  bool EndSessionsForClose();
  // Writes the close that Close left pending, at once with aNow, else only
  // when no session waits for the peer's answering end any more.
  void WritePendingClose(bool aNow);
  // Forgets a pending close (the peer closed, the connection ended).
  void DropPendingClose();
  // Writes a close with aCondition and the failure's text when the state
  // allows one (the peer's header received, no close written yet).
  void WriteErrorClose(const char* aCondition, const std::exception& E) noexcept;
  // Writes a close with that error record, then applies the state event close sent.
  void DoWriteClose(const std::string& aCondition, const std::string& aDescription, const std::string& aInfo);

 protected:
  // Reports an exception of any type through DoExceptionEvent; never raises.
  void ReportException(const std::exception& E) noexcept;
  // The state event for an open just written: open pipe while the peer's
  // header has not arrived (HEADER_SENT), open sent otherwise. Chosen under
  // the engine lock, so a peer's header or open handled meanwhile on the
  // reading thread cannot make the event illegal.
  void DoOpenWritten();
  // Holds the writer lock while it lives (see the comment at the top).
  // Release lets go and, for the thread's outermost hold, flushes the output
  // buffer (raising what the transport raises); the destructor does the same
  // without raising.
  class TWriterLock {
   public:
    explicit TWriterLock(TzeqAMQP1& aOwner);
    ~TWriterLock();
    TWriterLock(const TWriterLock&) = delete;
    TWriterLock& operator=(const TWriterLock&) = delete;
    void Release();

   private:
    // Lets go of the lock; true when it was the thread's outermost hold.
    bool Unlock();
    TzeqAMQP1* FOwner;
  };
  TWriterLock LockWriter() { return TWriterLock(*this); }
  // While one lives, the frames this engine writes on this thread stay in
  // the output buffer when the writer lock is let go; whoever flushes next
  // (this thread at the end of its pass, or any other writer) hands them on.
  class TDeferFlush {
   public:
    explicit TDeferFlush(const TzeqAMQP1* aEngine);
    ~TDeferFlush();
    TDeferFlush(const TDeferFlush&) = delete;
    TDeferFlush& operator=(const TDeferFlush&) = delete;

   private:
    const TzeqAMQP1* FPrevious;
  };
  // While one lives, a flush on this thread waits for the flush lock (held
  // by a thread writing to a peer that reads nothing) only until aDeadline;
  // then it leaves its frames to the holder and returns. Close runs under
  // one, so that it ends within its time-out.
  class TFlushDeadline {
   public:
    explicit TFlushDeadline(std::chrono::steady_clock::time_point aDeadline);
    ~TFlushDeadline();
    TFlushDeadline(const TFlushDeadline&) = delete;
    TFlushDeadline& operator=(const TFlushDeadline&) = delete;

   private:
    std::optional<std::chrono::steady_clock::time_point> FPrevious;
  };
  // Appends raw bytes to the output buffer as a piece of their own; call
  // with the writer lock held.
  void AppendOutput(const TBytes& aBytes);
  // Ends the piece of the output buffer being built (see FOutputEnds).
  void CloseOutputPiece();
  // Takes the output buffer and hands it to OnAMQPWriteBytes, piece by
  // piece; call with the flush lock held.
  void HandOnOutput();
  // The bytes kept back until a whole frame (or protocol header) is there;
  // nullptr when there are none.
  TzeqAMQP1ByteArray* GetPendingBytes() { return FPendingBytes.get(); }

  std::unique_ptr<TzeqAMQP1ByteArray> FPendingBytes;
  std::atomic<bool> FConnected{false};
  bool FHeaderVersion = true;
  std::atomic<TDateTime> FLastTimeRead{0};
  std::atomic<std::chrono::steady_clock::rep> FLastReadTick{0};
  std::shared_ptr<TzeqClock> FClock = TzeqClock::Steady();
  // Set by a framing error: the byte stream cannot be cut into frames any
  // more, so every later byte is dropped unread (until the next START).
  std::atomic<bool> FIntakeStopped{false};
  // Set while the transport is being let go (Disconnect): a failure seen
  // then comes from the loss, and no error close is written for it.
  std::atomic<bool> FTransportGoing{false};
  // The protocol id of the header this side sent last (0 AMQP, 3 SASL; -1
  // none yet): the peer's header must carry the same one.
  std::atomic<int> FProtocolIdSent{-1};
  // Set when the peer's open has been read: a second one is refused.
  std::atomic<bool> FOpenReceived{false};
  std::unique_ptr<TzeqAMQP1_VersionNegotiation> FVersionNegotiation;
  std::atomic<std::uint32_t> FRemoteMaxFrameSize{2147483647u};
  std::atomic<std::uint32_t> FMaxFrameSize{2147483647u};
  std::atomic<std::uint32_t> FIdleTimeout{0};
  std::atomic<std::uint16_t> FChannelMax{255};
  std::atomic<std::uint32_t> FWindowSize{0};
  std::atomic<std::uint32_t> FCreditSize{0};
  std::atomic<TzeqAMQP1ConnectionState> FConnectionState{amqp1csUnknown};
  std::unique_ptr<TzeqAMQP1Await> FAwait;

  // -------------------------------------------------------------------------
  // Sessions (zeqAMQP1_SessionBinding.cpp)

  // Takes a session that both sides have ended out of the list (its name and
  // channel are free again from here on), runs aWhileRemoved (the close
  // event, which still gets the object), then ends its threads. The object
  // stays (ended) until the engine goes, because callers may still hold it.
  // Unsent messages of the session fail, and its waiting sends end, with
  // aReason (empty: "The session %s has ended.").
  void DoRemoveSession(TzeqAMQP1Session* aSession, const std::function<void()>& aWhileRemoved = {},
                       const std::string& aReason = {});
  // Takes every session out of the list and ends its threads (Clear); the
  // objects are freed with aFree (the destructors, before anything the
  // sessions' threads use goes).
  void DoClearSessions(bool aFree = false);
  // A create request that cannot succeed any more (the peer refused the
  // link or ended its session): remembered by link name until the request
  // has seen it.
  void SetLinkRefusal(const std::string& aLink, const std::string& aText);
  std::string TakeLinkRefusal(const std::string& aLink);

  std::mutex FSessionsLock;
  std::unique_ptr<TzeqAMQP1Sessions> FSessions;
  bool FSessionsCleared = false;
  // FSessions exists and is not cleared: GetSessions returns it without the
  // lock (the list object, once made, stays until the engine goes).
  std::atomic<bool> FSessionsReady{false};
  std::vector<std::unique_ptr<TzeqAMQP1Session>> FEndedSessions;

  // Ended sessions and detached links are freed once nothing can refer to
  // them: their own threads are joined (a session) or hold none of them (a
  // link), and no request is inside the engine - a request that looked a
  // session or link up a moment before it went may still use it. Each
  // request, and each intake pass, is counted by a TInUse while it runs; the
  // last one out frees what ended meanwhile.
  class TInUse {
   public:
    explicit TInUse(TzeqAMQP1* aEngine) : FEngine(aEngine) { FEngine->FInUse.fetch_add(1); }
    ~TInUse() {
      if (FEngine->FInUse.fetch_sub(1) == 1) FEngine->ReclaimEnded();
    }
    TInUse(const TInUse&) = delete;
    TInUse& operator=(const TInUse&) = delete;

   private:
    TzeqAMQP1* FEngine;
  };
  void ReclaimEnded() noexcept;
  std::atomic<int> FInUse{0};
  std::atomic<int> FReclaimable{0};  // ended sessions and detached links not freed yet
  std::mutex FReclaimLock;
  std::mutex FRefusalLock;  // also FEndReason
  std::vector<std::pair<std::string, std::string>> FLinkRefusals;
  std::string FEndReason;
  // A close that waits for the peer's answers to the ends Close wrote.
  struct TPendingClose {
    std::string Condition, Description, Info;
  };
  std::mutex FPendingCloseLock;
  std::condition_variable FPendingCloseDone;
  bool FClosePending = false;
  TPendingClose FPendingClose;

 private:
  // One intake pass over aBytes, then over whatever an event handler of this
  // thread fed in meanwhile.
  void ReadChunk(TBytes aBytes);
  // The state machine; call with the engine lock held.
  void ApplyConnectionState(TzeqAMQP1ConnectionState aState);

  std::mutex FLock;                             // engine lock: connection state, lazily created objects
  TzeqCriticalSection FWriteLock;               // writer lock
  int FWriterDepth = 0;                         // holds of the writer lock by its owner thread
  std::atomic<std::thread::id> FWriterOwner{};  // the thread holding the writer lock
  TzeqAMQP1ByteArray FOutput;                   // encoded frames not yet handed on (writer lock)
  // Where each piece of FOutput ends: a flush hands each piece to
  // OnAMQPWriteBytes in one call. A frame written outside a deferred pass is
  // a piece of its own (one call per frame, as without the buffer); the
  // frames of one deferred pass run together into one piece.
  std::vector<std::int32_t> FOutputEnds;
  TBytes FSpareOutput;  // the last flushed buffer, kept for its capacity
  // A re-entrant lock whose wait may be bounded, made of a mutex and a
  // condition variable (which the thread sanitizer follows, unlike a timed
  // pthread lock).
  class TFlushLock {
   public:
    void lock() { (void)Acquire(std::nullopt); }
    bool try_lock() { return Acquire(std::chrono::steady_clock::time_point::min()); }
    bool try_lock_until(std::chrono::steady_clock::time_point aDeadline) { return Acquire(aDeadline); }
    void unlock();

   private:
    bool Acquire(std::optional<std::chrono::steady_clock::time_point> aDeadline);
    std::mutex FLock;
    std::condition_variable FFree;
    std::thread::id FOwner;
    int FDepth = 0;
  };
  // One hand-over to OnAMQPWriteBytes at a time, in order. Re-entrant; timed
  // for a flush bound by a deadline (TFlushDeadline).
  TFlushLock FFlushLock;
  // Set by a flush that gave up waiting for the flush lock: the holder hands
  // on what it left before letting go.
  std::atomic<bool> FFlushLeft{false};
  std::mutex FReadLock;  // one intake pass at a time
  std::atomic<std::thread::id> FReadingThread{};
  std::vector<TBytes> FReentrantReads;  // fed by the reading thread's own handlers
};

}  // namespace zeq
