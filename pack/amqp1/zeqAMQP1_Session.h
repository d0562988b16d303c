// AMQP 1.0 sessions, links and deliveries of one connection:
//  - TzeqAMQP1Sessions / TzeqAMQP1Session: the sessions of a connection, their
//    state, flow-control windows and frame intake;
//  - TzeqAMQP1SessionThreadRead / TzeqAMQP1SessionThreadWrite: the two workers
//    of a session (received link frames; transfers to write), each run by a
//    TzeqAMQP1SessionRunner (a thread of its own, or a test's hand), with
//    its TzeqAMQP1SessionWriteDeferral;
//  - TzeqAMQP1Links with TzeqAMQP1SenderLink and TzeqAMQP1ReceiverLink;
//  - TzeqAMQP1Deliveries and TzeqAMQP1MessageDeliveryState;
//  - TzeqAMQP1Await_Session: the waiter of sends that wait for their outcome.
//
// A session never touches the socket: every performative it or one of its
// links sends leaves through OnSendCommand, which the owner (the engine, or a
// test's scripted peer) writes as a frame on the session's channel. Frames
// received for the session are handed over with AddFrame.
//
// Channels and handles are per side in AMQP 1.0: a session keeps the channel
// it chose (Channel) and the peer's channel (RemoteChannel); a link keeps its
// own handle (Handle) and the peer's handle (RemoteHandle). Incoming frames
// are routed by the peer's numbers.
//
// Threads, locks and lifetimes: see docs/threads.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>

#include "zeqAMQP1.h"
#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Message.h"
#include "zeqClasses.h"

namespace zeq {

class TzeqAMQP1Session;
class TzeqAMQP1Sessions;
class TzeqAMQP1Link;
class TzeqAMQP1ReceiverLink;
class TzeqAMQP1SenderLink;
class TzeqAMQP1Links;

// ---------------------------------------------------------------------------
// Counters, states and modes of sessions and links

// A 32-bit counter shared between threads, wrapping modulo 2^32; every
// operation is atomic on its own.
class TzeqSerialNumberArithmetic {
 public:
  TzeqSerialNumberArithmetic() = default;
  TzeqSerialNumberArithmetic(const TzeqSerialNumberArithmetic&) = delete;
  TzeqSerialNumberArithmetic& operator=(const TzeqSerialNumberArithmetic&) = delete;

  // Value + 1 (2^32 - 1 wraps to 0); returns the new value.
  std::uint32_t Inc() { return FValue.fetch_add(1) + 1; }
  // Value - 1 (0 wraps to 2^32 - 1); returns the new value.
  std::uint32_t Dec() { return FValue.fetch_sub(1) - 1; }
  std::uint32_t Value() const { return FValue.load(); }
  void SetValue(std::uint32_t aValue) { FValue.store(aValue); }

 private:
  std::atomic<std::uint32_t> FValue{0};
};

enum TzeqAMQP1SessionState : std::uint8_t {
  amqp1ssUnmapped,
  amqp1ssBeginSent,
  amqp1ssBeginReceived,
  amqp1ssMapped,
  amqp1ssEndReceived,
  amqp1ssEndSent,
  amqp1ssDiscarding,
  amqp1ssEnd
};
// "UNMAPPED", "BEGIN_SENT", ... as messages print the state.
std::string SessionStateText(TzeqAMQP1SessionState aState);

enum TzeqAMQP1LinkMode : std::uint8_t { amqp1lnkUnknown, amqp1lnkReceiver, amqp1lnkSender };
enum TzeqAMQP1SessionReadMode : std::uint8_t { amqp1srmAuto, amqp1srmManual };
enum TzeqAMQP1MessageDeliveryStates : std::uint8_t {
  amqp1mdtsAccepted,
  amqp1mdtsRejected,
  amqp1mdtsReleased,
  amqp1mdtsModified,
  amqp1mdtsReceived
};

// Raised by a session for a transfer that it does not write (the session
// has ended on this side, the connection is closing): the writer reports the
// delivery as not sent, with this text as the reason.
class TzeqAMQP1NotWrittenException : public TzeqAMQP1Exception {
 public:
  using TzeqAMQP1Exception::TzeqAMQP1Exception;
};

// Raised by a send that found no room because what its link handed over for
// writing has not left: the peer reads nothing. The connection cannot go on;
// the protocol component drops it.
class TzeqAMQP1PeerNotReadingException : public TzeqAMQP1Exception {
 public:
  using TzeqAMQP1Exception::TzeqAMQP1Exception;
};

// A fault of the peer against the rules of a session (a frame for a handle
// no link is attached to, an attach on a handle in use), found while the
// session's frames are handled: the session ends at once with Condition.
class TzeqAMQP1SessionError : public TzeqAMQP1Exception {
 public:
  TzeqAMQP1SessionError(const std::string& aCondition, const std::string& aMessage)
      : TzeqAMQP1Exception(aMessage), FCondition(aCondition) {}
  const std::string& Condition() const { return FCondition; }

 private:
  std::string FCondition;
};

// The same for one link (a message beyond the link's max-message-size):
// the link is detached, closed, with Condition.
class TzeqAMQP1LinkError : public TzeqAMQP1Exception {
 public:
  TzeqAMQP1LinkError(const std::string& aCondition, const std::string& aMessage)
      : TzeqAMQP1Exception(aMessage), FCondition(aCondition) {}
  const std::string& Condition() const { return FCondition; }

 private:
  std::string FCondition;
};

class TzeqAMQP1SenderLink;

// A message a sender link refused to take (larger than the peer accepts on
// the link): the session reports it as a send that failed, with the
// message's id and this text as the reason.
class TzeqAMQP1MessageRefusedException : public TzeqAMQP1Exception {
 public:
  TzeqAMQP1MessageRefusedException(TzeqAMQP1SenderLink* aLink, const std::string& aMessageId,
                                   const std::string& aMessage)
      : TzeqAMQP1Exception(aMessage), FLink(aLink), FMessageId(aMessageId) {}
  TzeqAMQP1SenderLink* Link() const { return FLink; }
  const std::string& MessageId() const { return FMessageId; }

 private:
  TzeqAMQP1SenderLink* FLink;
  std::string FMessageId;
};

// The largest message a receiver link takes unless its options say
// otherwise (100 MiB); the attach announces it as max-message-size.
constexpr std::uint64_t kDefaultMaxMessageSize = 104857600;

// The three texts of an error record (condition, description, info).
struct TzeqAMQP1RecordError {
  std::string Condition;
  std::string Description;
  std::string Info;
};

// ---------------------------------------------------------------------------
// Options of the session and link requests (the caller creates and frees them)

class TzeqAMQP1MethodOptions_SessionOpen : public TzeqAMQP1MethodOptions {
 public:
  TzeqAMQP1MethodOptions_SessionOpen() { FMethod = amqp1amSessionOpen; }
};

class TzeqAMQP1MethodOptions_SessionClose : public TzeqAMQP1MethodOptions {
 public:
  TzeqAMQP1MethodOptions_SessionClose() { FMethod = amqp1amSessionClose; }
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

class TzeqAMQP1MethodOptions_CreateSenderLink : public TzeqAMQP1MethodOptions {
 public:
  TzeqAMQP1MethodOptions_CreateSenderLink() { FMethod = amqp1amCreateSenderLink; }
  TzeqAMQP1SenderSettleMode SndSettleMode() const { return FSndSettleMode; }
  void SetSndSettleMode(TzeqAMQP1SenderSettleMode aValue) { FSndSettleMode = aValue; }
  // How much the link holds while the peer grants no credit or does not
  // read what was written (messages handed to the session's writer count
  // until their bytes have gone to the transport): beyond either limit
  // SendMessage waits up to its time-out for room, then fails (one message
  // is always taken, however large). 0: no limit.
  std::uint32_t MaxPendingMessages() const { return FMaxPendingMessages; }
  void SetMaxPendingMessages(std::uint32_t aValue) { FMaxPendingMessages = aValue; }
  std::uint64_t MaxPendingBytes() const { return FMaxPendingBytes; }
  void SetMaxPendingBytes(std::uint64_t aValue) { FMaxPendingBytes = aValue; }

 protected:
  TzeqAMQP1SenderSettleMode FSndSettleMode = amqp1ssmMixed;
  std::uint32_t FMaxPendingMessages = 10000;
  std::uint64_t FMaxPendingBytes = 64u << 20;
};

class TzeqAMQP1MethodOptions_CreateReceiverLink : public TzeqAMQP1MethodOptions {
 public:
  TzeqAMQP1MethodOptions_CreateReceiverLink() { FMethod = amqp1amCreateReceiverLink; }
  TzeqAMQP1ReceiverSettleMode RcvSettleMode() const { return FRcvSettleMode; }
  void SetRcvSettleMode(TzeqAMQP1ReceiverSettleMode aValue) { FRcvSettleMode = aValue; }
  TzeqAMQP1SessionReadMode ReadMode() const { return FReadMode; }
  void SetReadMode(TzeqAMQP1SessionReadMode aValue) { FReadMode = aValue; }
  // The most messages the link asks the peer for over its whole life; 0: no
  // limit. An automatic link never grants credit beyond what is left of it.
  std::uint32_t MessageLimit() const { return FMessageLimit; }
  void SetMessageLimit(std::uint32_t aValue) { FMessageLimit = aValue; }
  // Asks the peer to create the source node (its address is left empty): the
  // link's Address is then the one the peer assigned.
  bool Dynamic() const { return FDynamic; }
  void SetDynamic(bool aValue) { FDynamic = aValue; }
  // The largest message the link takes, in bytes (announced in the attach
  // as max-message-size; 0: no limit). A message that grows beyond it ends
  // the link with amqp:link:message-size-exceeded.
  std::uint64_t MaxMessageSize() const { return FMaxMessageSize; }
  void SetMaxMessageSize(std::uint64_t aValue) { FMaxMessageSize = aValue; }
  // Browses the source instead of taking from it: the attach asks for the
  // distribution-mode copy, and nothing the link shows is settled. A peer
  // whose attach does not confirm copy gets no credit: the link is detached
  // and reported refused.
  bool Browse() const { return FBrowse; }
  void SetBrowse(bool aValue) { FBrowse = aValue; }
  // Where a RabbitMQ stream is read from: the symbol first, last or next, a
  // ulong offset, or a timestamp. It goes in the source's filter-set under
  // rabbitmq:stream-offset-spec, described by that symbol; null: no filter.
  const TzeqAMQP1Value& StreamOffset() const { return FStreamOffset; }
  void SetStreamOffset(TzeqAMQP1Value aValue) { FStreamOffset = std::move(aValue); }

 protected:
  TzeqAMQP1ReceiverSettleMode FRcvSettleMode = amqp1rsmFirst;
  TzeqAMQP1SessionReadMode FReadMode = amqp1srmAuto;
  std::uint32_t FMessageLimit = 0;
  bool FDynamic = false;
  std::uint64_t FMaxMessageSize = kDefaultMaxMessageSize;
  bool FBrowse = false;
  TzeqAMQP1Value FStreamOffset;
};

class TzeqAMQP1MethodOptions_CloseLink : public TzeqAMQP1MethodOptions {
 public:
  TzeqAMQP1MethodOptions_CloseLink() { FMethod = amqp1amCloseLink; }
  const std::string& Error() const { return FError; }
  void SetError(const std::string& aValue) { FError = aValue; }

 protected:
  std::string FError;
};

class TzeqAMQP1MethodOptions_SendMessage : public TzeqAMQP1MethodOptions {
 public:
  TzeqAMQP1MethodOptions_SendMessage() { FMethod = amqp1amSendMessage; }
  bool Settled() const { return FSettled; }
  void SetSettled(bool aValue) { FSettled = aValue; }

 protected:
  bool FSettled = false;
};

// ---------------------------------------------------------------------------
// Received message outcome

// The outcome the application leaves for a received message. The receiver
// link sets State to accepted before the message event; the parts for the
// outcomes that carry data are created on first access and owned.
class TzeqAMQP1MessageDeliveryState {
 public:
  TzeqAMQP1MessageDeliveryState() = default;
  TzeqAMQP1MessageDeliveryState(const TzeqAMQP1MessageDeliveryState&) = delete;
  TzeqAMQP1MessageDeliveryState& operator=(const TzeqAMQP1MessageDeliveryState&) = delete;

  TzeqAMQP1FrameModified& Modified();
  TzeqAMQP1FrameReceived& Received();
  TzeqAMQP1FrameRejected& Rejected();
  TzeqAMQP1MessageDeliveryStates State() const { return FState; }
  void SetState(TzeqAMQP1MessageDeliveryStates aValue) { FState = aValue; }

 private:
  std::unique_ptr<TzeqAMQP1FrameModified> FModified;
  std::unique_ptr<TzeqAMQP1FrameReceived> FReceived;
  std::unique_ptr<TzeqAMQP1FrameRejected> FRejected;
  TzeqAMQP1MessageDeliveryStates FState = amqp1mdtsAccepted;
};

// ---------------------------------------------------------------------------
// Event types

using TzeqAMQP1OnExceptionEvent = std::function<void(void* Sender, const Exception& E)>;
using TzeqAMQP1ThreadExceptionEvent = std::function<void(void* Sender, const Exception& E)>;
using TzeqAMQP1ThreadReadEvent = std::function<void(void* Sender, TzeqAMQP1Frame* aFrame)>;
using TzeqAMQP1OnLinkCommandEvent = std::function<void(void* Sender, TzeqAMQP1DescribedList* aCommand)>;
using TzeqAMQP1OnDeliveryEvent = std::function<void(void* Sender, TzeqAMQP1Delivery* aDelivery)>;
using TzeqAMQP1OnDeliveryFailedEvent =
    std::function<void(void* Sender, TzeqAMQP1Delivery* aDelivery, const std::string& aReason)>;
using TzeqAMQP1OnFlowEvent = std::function<void(void* Sender, std::uint32_t aCredit)>;
using TzeqAMQP1OnSyncMessageEvent = std::function<void(void* Sender, TzeqAMQP1Message* aMessage)>;
using TzeqAMQP1OnMessageEvent =
    std::function<void(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                       TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState)>;
using TzeqAMQP1OnSessionCommandEvent = std::function<void(void* Sender, TzeqAMQP1Session* aSession,
                                                          TzeqAMQP1DescribedList* aCommand, int& BytesSent)>;
using TzeqAMQP1OnMessageSentEvent = std::function<void(
    void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink, const std::string& aMessageId)>;
// A message that was handed to the session but never (wholly) written:
// aReason says why (the link or session ended, the connection closed).
using TzeqAMQP1OnMessageSendFailedEvent =
    std::function<void(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                       const std::string& aMessageId, const std::string& aReason)>;
using TzeqAMQP1OnMessageDispositionEvent =
    std::function<void(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                       TzeqAMQP1FrameDisposition* aDisposition, const std::string& aMessageId)>;
using TzeqAMQP1OnSessionLinkOpenEvent = std::function<void(
    void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink, TzeqAMQP1FrameAttach* aTtach)>;
using TzeqAMQP1OnSessionLinkCloseEvent = std::function<void(
    void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink, TzeqAMQP1FrameDetach* aDetach)>;
// This side ended the session because of a fault of the peer; aEnd is the
// end written, with the error.
using TzeqAMQP1OnSessionErrorEvent =
    std::function<void(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd)>;

// ---------------------------------------------------------------------------
// Deliveries

// One message in transit in either direction. Its ID is its name.
// A name for a new delivery, unique in the process ("delivery_<n>"):
// deliveries are found by number and by link, a name only tells them apart
// in a report, so a counter serves (a random GUID per message cost about as
// much as decoding it).
std::string NewDeliveryName();

class TzeqAMQP1Delivery : public TzeqQueueItemBase {
 public:
  TzeqAMQP1Delivery() = default;
  ~TzeqAMQP1Delivery() override;

  const std::string& Name() const { return FID; }
  void SetName(const std::string& aValue) { FID = aValue; }
  bool FreeMessageOnDestroy() const { return FFreeMessageOnDestroy; }
  bool Batchable() const { return FBatchable; }
  void SetBatchable(bool aValue) { FBatchable = aValue; }
  // Sending: the whole encoded message. Receiving: empty; the payload
  // gathered so far is kept by AppendPayload.
  TBytes& Buffer() { return FBuffer; }
  const TBytes& Buffer() const { return FBuffer; }
  void SetBuffer(TBytes aValue) { FBuffer = std::move(aValue); }
  // Bytes of Buffer already written (sending).
  std::int32_t BytesTransfered() const { return FBytesTransfered; }
  void SetBytesTransfered(std::int32_t aValue) { FBytesTransfered = aValue; }
  std::uint32_t DeliveryId() const { return FDeliveryId; }
  void SetDeliveryId(std::uint32_t aValue) { FDeliveryId = aValue; }
  const TBytes& DeliveryTag() const { return FDeliveryTag; }
  void SetDeliveryTag(const TBytes& aValue) { FDeliveryTag = aValue; }
  void SetDeliveryTag(TBytes&& aValue) { FDeliveryTag = std::move(aValue); }
  std::uint32_t Handle() const { return FHandle; }
  void SetHandle(std::uint32_t aValue) { FHandle = aValue; }
  // The link the delivery belongs to (not owned).
  TzeqAMQP1Link* Link() const { return FLink; }
  void SetLink(TzeqAMQP1Link* aValue) { FLink = aValue; }
  std::uint32_t MessageFormat() const { return FMessageFormat; }
  void SetMessageFormat(std::uint32_t aValue) { FMessageFormat = aValue; }
  const std::string& MessageId() const { return FMessageId; }
  void SetMessageId(const std::string& aValue) { FMessageId = aValue; }
  bool Settled() const { return FSettled; }
  void SetSettled(bool aValue) { FSettled = aValue; }
  // Received: set by a message handler that settles the delivery itself
  // later (TzeqAMQP1::SettleDelivery); no disposition follows the handler.
  bool SettledLater() const { return FSettledLater; }
  void SetSettledLater(bool aValue) { FSettledLater = aValue; }
  TzeqAMQP1SenderSettleMode SndSettleMode() const { return FSndSettleMode; }
  void SetSndSettleMode(TzeqAMQP1SenderSettleMode aValue) { FSndSettleMode = aValue; }
  // The delivery state, owned; an empty one is created on first access.
  TzeqAMQP1DeliveryState& State();
  void SetState(std::unique_ptr<TzeqAMQP1DeliveryState> aValue) { FState = std::move(aValue); }
  bool HasState() const { return FState != nullptr; }
  // The message; owned only when set with SetMessageAndFreeOnDestroy. For an
  // outgoing delivery it is valid only while the sender keeps the message.
  TzeqAMQP1Message* _Message() const { return F_Message; }
  void SetMessage(TzeqAMQP1Message* aMessage);
  // Ownership hand-over: the delivery frees aMessage with itself.
  void SetMessageAndFreeOnDestroy(TzeqAMQP1Message* aMessage);
  // Whether the delivery counts against its sender link's limits as handed
  // to the session's writer and not yet gone to the transport (the link's
  // lock guards it).
  bool QueuedForSocket() const { return FQueuedForSocket; }
  void SetQueuedForSocket(bool aValue) { FQueuedForSocket = aValue; }

  // Receiving: the payload of each transfer frame is kept as it came (no
  // copy of what was gathered before, whatever the number of frames), and
  // joined once when the last frame has come. When the first frame shows a
  // data section whose declared length reaches past it, and the whole stays
  // within aLimit (0: no reservation), the frames go into one buffer of
  // that size instead, so the message is never held twice.
  void AppendPayload(TBytes aPayload, std::uint64_t aLimit = 0);
  // Bytes gathered so far.
  std::uint64_t PayloadSize() const { return FPayloadSize; }
  // The whole payload in one piece; the pieces are freed as they are
  // joined, and a payload of one frame is handed over without a copy.
  TBytes TakePayload();

 private:
  // The first frame's payload, and those of later frames.
  TBytes FPayload;
  std::vector<TBytes> FPayloadMore;
  TBytes FWhole;  // the reserved buffer (FWholeReserved)
  bool FWholeReserved = false;
  std::uint64_t FPayloadSize = 0;
  bool FQueuedForSocket = false;
  bool FFreeMessageOnDestroy = false;
  bool FBatchable = false;
  TBytes FBuffer;
  std::int32_t FBytesTransfered = 0;
  std::uint32_t FDeliveryId = 0;
  TBytes FDeliveryTag;
  std::uint32_t FHandle = 0;
  TzeqAMQP1Link* FLink = nullptr;
  std::uint32_t FMessageFormat = 0;
  std::string FMessageId;
  bool FSettled = false;
  bool FSettledLater = false;
  TzeqAMQP1SenderSettleMode FSndSettleMode = amqp1ssmMixed;
  std::unique_ptr<TzeqAMQP1DeliveryState> FState;
  TzeqAMQP1Message* F_Message = nullptr;
};

// Deliveries by name; owns them.
class TzeqAMQP1Deliveries : public TzeqQueue<TzeqAMQP1Delivery> {
 public:
  TzeqAMQP1Delivery* GetDelivery(const std::string& aName) { return Find(aName); }
  // Raises "Delivery %s already exists." for a name in use; an empty name
  // becomes NewGuidText.
  TzeqAMQP1Delivery* GetNewDelivery(const std::string& aName);
  TzeqAMQP1Delivery* First() { return Items(0); }
  // Moves up to aMax deliveries from the front to the end of aInto, in
  // their order, under one hold of the lock; aTaken runs for each (still
  // under it). Returns how many.
  template <class Each>
  std::size_t ExtractFront(std::size_t aMax, std::deque<std::unique_ptr<TzeqAMQP1Delivery>>& aInto,
                           Each&& aTaken) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    std::size_t n = 0;
    for (; n < aMax && !FItems.empty(); ++n) {
      aInto.emplace_back(FItems.front());
      FItems.pop_front();
      aTaken(*aInto.back());
    }
    return n;
  }
  // Puts aDeliveries back in front, in their order (what a writer pass took
  // and did not get to); aEach runs for each under the lock.
  template <class Each>
  void InsertFront(std::deque<std::unique_ptr<TzeqAMQP1Delivery>>& aDeliveries, Each&& aEach) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    while (!aDeliveries.empty()) {
      aEach(*aDeliveries.back());
      FItems.push_front(aDeliveries.back().release());
      aDeliveries.pop_back();
    }
  }
};

// ---------------------------------------------------------------------------
// Links

class TzeqAMQP1Link : public TzeqQueueItemBase {
 public:
  TzeqAMQP1Link();
  ~TzeqAMQP1Link() override;

  const std::string& Name() const { return FID; }
  void SetName(const std::string& aValue) { FID = aValue; }
  std::uint16_t Channel() const { return FChannel; }
  void SetChannel(std::uint16_t aValue) { FChannel = aValue; }
  TzeqSerialNumberArithmetic& Credit() { return FCredit; }
  TzeqAMQP1Delivery* CurrentDelivery() const { return FCurrentDelivery; }
  void SetCurrentDelivery(TzeqAMQP1Delivery* aValue) { FCurrentDelivery = aValue; }
  TzeqSerialNumberArithmetic& DeliveryCount() { return FDeliveryCount; }
  std::uint32_t Handle() const { return FHandle; }
  void SetHandle(std::uint32_t aValue) { FHandle = aValue; }
  TzeqAMQP1LinkMode Mode() const { return FMode; }
  bool Closed() const { return FClosed.load(); }
  void SetClosed(bool aValue) { FClosed = aValue; }
  // Set when the link has left its list: nothing more is written for it.
  bool Detached() const { return FDetached.load(); }
  void SetDetached(bool aValue) { FDetached = aValue; }
  // A sender link: the drain flag of the peer's last flow. While it is set,
  // credit left when nothing waits to be sent is given up with a flow.
  bool Drain() const { return FDrain.load(); }
  void SetDrain(bool aValue) { FDrain = aValue; }
  // A drain answer waits for the writer to write the deliveries already
  // counted (their transfers go out before the flow that counts past them).
  bool DrainOwed() const { return FDrainOwed.load(); }
  void SetDrainOwed(bool aValue) { FDrainOwed = aValue; }
  // The node at the peer: the source of a receiver link, the target of a
  // sender link. Set when the attach goes out; the peer's attach answer
  // replaces it when it names one (a dynamic node's assigned address).
  std::string Address() const;
  void SetAddress(const std::string& aValue);

  // The peer's handle for this link, known once its attach has arrived.
  std::uint32_t RemoteHandle() const { return FRemoteHandle; }
  bool Attached() const { return FAttached; }
  void SetRemoteHandle(std::uint32_t aValue) {
    FRemoteHandle = aValue;
    FAttached = true;
  }
  // This side detached the link because of a fault of the peer: transfers
  // the peer sent before it saw the detach are dropped, and the close was
  // reported when the detach went out (not again at the peer's answer).
  bool DetachedWithError() const { return FDetachedWithError.load(); }
  void SetDetachedWithError(bool aValue) { FDetachedWithError = aValue; }
  // The peer's attach arrived and the link-open event was raised.
  bool Opened() const { return FOpened.load(); }
  void SetOpened(bool aValue) { FOpened = aValue; }
  // The peer refused the link: its attach came with a null source or target
  // (a terminus without an address is not null), or its detach came before
  // any attach. RefusalText carries the
  // condition and description of the peer's error.
  bool Refused() const { return FRefused.load(); }
  void SetRefused(bool aValue) { FRefused = aValue; }
  std::string RefusalText() const;
  void SetRefusalText(const std::string& aValue);

  // Sends a detach (closed true: the link is ended, not parked) with an
  // error when the condition is not empty.
  void CloseLink(const TzeqAMQP1RecordError& aError);
  void CloseLink();
  void CloseLink(const std::string& aError);

  TzeqAMQP1OnLinkCommandEvent OnCommand;
  TzeqAMQP1OnExceptionEvent OnException;

  virtual void DoReadFlow(TzeqAMQP1FrameFlow* aFlow) = 0;
  virtual void DoExceptionEvent(const Exception& E);
  virtual void DoCommandEvent(TzeqAMQP1DescribedList* aCommand);

 protected:
  std::uint16_t FChannel = 0;
  TzeqSerialNumberArithmetic FCredit;
  TzeqAMQP1Delivery* FCurrentDelivery = nullptr;
  TzeqSerialNumberArithmetic FDeliveryCount;
  std::uint32_t FHandle = 0;
  TzeqAMQP1LinkMode FMode = amqp1lnkUnknown;
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FDetached{false};
  std::atomic<bool> FDrain{false};
  std::atomic<bool> FDrainOwed{false};
  std::uint32_t FRemoteHandle = 0;
  bool FAttached = false;
  std::atomic<bool> FOpened{false};
  std::atomic<bool> FDetachedWithError{false};
  std::atomic<bool> FRefused{false};
  mutable std::mutex FRefusalLock;  // also FAddress
  std::string FRefusalText;
  std::string FAddress;
};

class TzeqAMQP1ReceiverLink : public TzeqAMQP1Link {
 public:
  TzeqAMQP1ReceiverLink();
  ~TzeqAMQP1ReceiverLink() override;

  const std::string& ReplyTo() const { return FReplyTo; }
  void SetReplyTo(const std::string& aValue) { FReplyTo = aValue; }
  std::uint32_t CreditLimit() const { return FCreditLimit.load(); }
  void SetCreditLimit(std::uint32_t aValue) { FCreditLimit = aValue; }
  TzeqSerialNumberArithmetic& CreditConsumed() { return FCreditConsumed; }
  TzeqAMQP1ReceiverSettleMode RcvSettleMode() const { return FRcvSettleMode; }
  void SetRcvSettleMode(TzeqAMQP1ReceiverSettleMode aValue) { FRcvSettleMode = aValue; }
  TzeqAMQP1SessionReadMode ReadMode() const { return FReadMode; }
  void SetReadMode(TzeqAMQP1SessionReadMode aValue) { FReadMode = aValue; }
  TzeqSerialNumberArithmetic& Available() { return FAvailable; }
  TzeqAMQP1Deliveries& Deliveries() { return FDeliveries; }

  // A drain this side asked for that the peer has not answered yet.
  bool DrainPending() const { return FDrainPending.load(); }
  void SetDrainPending(bool aValue) { FDrainPending = aValue; }

  void AddDelivery(TzeqAMQP1Delivery* aDelivery) { FDeliveries.Add(aDelivery); }
  bool RemoveDelivery(TzeqAMQP1Delivery* aDelivery);

  // Asks for a dynamic source (see the request's option).
  bool Dynamic() const { return FDynamic; }
  void SetDynamic(bool aValue) { FDynamic = aValue; }
  // The largest message the link takes (see the request's option); 0: no
  // limit.
  std::uint64_t MaxMessageSize() const { return FMaxMessageSize.load(); }
  void SetMaxMessageSize(std::uint64_t aValue) { FMaxMessageSize = aValue; }
  // Browsing (distribution-mode copy): what the link shows is not settled.
  bool Browse() const { return FBrowse.load(); }
  void SetBrowse(bool aValue) { FBrowse = aValue; }
  // Where a RabbitMQ stream is read from (see the request's option): set
  // before the attach, read when the attach is written.
  const TzeqAMQP1Value& StreamOffset() const { return FStreamOffset; }
  void SetStreamOffset(TzeqAMQP1Value aValue) { FStreamOffset = std::move(aValue); }

  // Binding and firing of OnSyncMessage are guarded: GetMessage binds it on
  // the application's thread while the reader thread may fire it.
  void SetOnSyncMessage(TzeqAMQP1OnSyncMessageEvent aEvent);
  // The most messages the link asks for over its life (0: no limit), and
  // how many deliveries have begun on it.
  std::uint32_t MessageLimit() const { return FMessageLimit.load(); }
  void SetMessageLimit(std::uint32_t aValue) { FMessageLimit = aValue; }
  std::uint32_t DeliveriesBegun() const { return FDeliveriesBegun.load(); }
  // aCredit cut to what is left of MessageLimit.
  std::uint32_t CreditWithinLimit(std::uint32_t aCredit) const;
  // A manual link keeps a message that arrives while no GetMessage waits
  // (unsettled, not reported) for the next GetMessage.
  bool HasParked();
  // On the reader thread: hands the first kept message to the waiting
  // GetMessage and the application; false when none is kept or nobody waits.
  bool DeliverParked();
  // Forgets the kept messages (their deliveries go with the link's).
  void ClearParked();
  // Whether a GetMessage waits for a message now.
  bool SyncWaiting();
  // Keeps a received delivery for the next GetMessage.
  void Park(TzeqAMQP1Delivery* aDelivery);
  // Messages of this manual link handed to the application and settled.
  std::uint64_t HandedOut() const { return FHandedOut.load(); }
  void CountHandedOut() { ++FHandedOut; }

  TzeqAMQP1OnFlowEvent OnFlow;
  TzeqAMQP1OnMessageEvent OnMessage;

  void DoReadFlow(TzeqAMQP1FrameFlow* aFlow) override;
  // Raises TzeqAMQP1LinkError (amqp:link:message-size-exceeded) when the
  // payload makes the message larger than MaxMessageSize; the delivery is
  // then freed.
  virtual void DoReadTransfer(TzeqAMQP1Delivery* aDelivery, TzeqAMQP1FrameTransfer* aTransfer,
                              TBytes aPayload);
  virtual void DoFlowEvent(std::uint32_t aCredit);
  virtual void DoMessageEvent(TzeqAMQP1ReceiverLink* aLink, TzeqAMQP1Message* aMessage,
                              TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void DoSyncMessageEvent(TzeqAMQP1Message* aMessage);

 protected:
  std::string FReplyTo;
  std::atomic<std::uint32_t> FCreditLimit{0};
  TzeqSerialNumberArithmetic FCreditConsumed;
  TzeqAMQP1ReceiverSettleMode FRcvSettleMode = amqp1rsmFirst;
  TzeqAMQP1SessionReadMode FReadMode = amqp1srmAuto;
  TzeqSerialNumberArithmetic FAvailable;
  TzeqAMQP1Deliveries FDeliveries;
  TzeqAMQP1OnSyncMessageEvent FOnSyncMessage;
  std::mutex FSyncLock;                    // also FParked
  std::deque<TzeqAMQP1Delivery*> FParked;  // owned by FDeliveries
  std::atomic<bool> FDrainPending{false};
  std::atomic<std::uint32_t> FMessageLimit{0};
  std::atomic<std::uint32_t> FDeliveriesBegun{0};
  std::atomic<std::uint64_t> FHandedOut{0};
  bool FRedelivering = false;  // reader thread only
  bool FDynamic = false;
  std::atomic<std::uint64_t> FMaxMessageSize{kDefaultMaxMessageSize};
  std::atomic<bool> FBrowse{false};
  TzeqAMQP1Value FStreamOffset;
};

class TzeqAMQP1SenderLink : public TzeqAMQP1Link {
 public:
  TzeqAMQP1SenderLink();
  ~TzeqAMQP1SenderLink() override;

  TzeqAMQP1SenderSettleMode SndSettleMode() const { return FSndSettleMode; }
  void SetSndSettleMode(TzeqAMQP1SenderSettleMode aValue) { FSndSettleMode = aValue; }
  TzeqAMQP1Deliveries& PendingDeliveries() { return FPendingDeliveries; }
  // Takes every delivery still waiting for credit, in order.
  std::vector<std::unique_ptr<TzeqAMQP1Delivery>> TakePending();
  // The largest message the peer takes on the link (the max-message-size of
  // its attach; 0: no limit). A larger one is not sent: SendMessage returns
  // false and the send is reported as failed.
  std::uint64_t PeerMaxMessageSize() const { return FPeerMaxMessageSize.load(); }
  void SetPeerMaxMessageSize(std::uint64_t aValue) { FPeerMaxMessageSize = aValue; }
  // Takes the deliveries waiting for credit that are larger than aLimit
  // (made before the peer announced its limit), in order.
  std::vector<std::unique_ptr<TzeqAMQP1Delivery>> TakePendingLargerThan(std::uint64_t aLimit);
  // Why a message of aSize bytes is not sent to a peer that takes at most
  // aLimit.
  std::string TooLargeText(const std::string& aMessageId, std::uint64_t aSize, std::uint64_t aLimit) const;
  TzeqAMQP1Await* Await() const { return FAwait; }
  void SetAwait(TzeqAMQP1Await* aValue) { FAwait = aValue; }

  // Deliveries waiting for credit, and those handed to the session's writer
  // whose bytes have not gone to the transport yet, are held up to these
  // limits together (0: none); see TzeqAMQP1MethodOptions_CreateSenderLink.
  void SetPendingLimits(std::uint32_t aMessages, std::uint64_t aBytes);
  // A delivery of this link handed to the session's writer stops counting
  // against the limits: its bytes have gone to the transport, or it failed.
  // Any thread; nothing for a delivery that does not count (any more).
  void ReleaseQueued(TzeqAMQP1Delivery* aDelivery);
  // The same for aCount deliveries of this link, under one hold of its lock.
  void ReleaseQueued(const std::unique_ptr<TzeqAMQP1Delivery>* aDeliveries, std::size_t aCount);
  // Ends every wait for room: the link is going (detached, its session
  // ended, the connection gone); a waiting SendMessage fails. Returns once no
  // call waits any more.
  void StopPendingWaits();
  // Waits (at most aTimeoutMs) until aCount sends wait for room; false on
  // time-out. Lets a caller act once a send is known to be waiting.
  bool WaitForPendingWaiters(int aCount, int aTimeoutMs);

  // The caller keeps aMessage; the delivery holds a copy of its encoding.
  // False when the message was not taken (the link holds as much as its
  // limits allow and no room came within the time-out, or the link is
  // going); the exception event says why.
  bool SendMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1MethodOptions_SendMessage* aOptions);
  bool SendMessage(const std::string& aText, const std::string& aMessageId,
                   TzeqAMQP1MethodOptions_SendMessage* aOptions);

  TzeqAMQP1OnDeliveryEvent OnDelivery;

  void DoReadFlow(TzeqAMQP1FrameFlow* aFlow) override;
  virtual void DoSendDelivery(TzeqAMQP1Delivery* aDelivery);
  virtual bool DoSendMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1MethodOptions_SendMessage* aOptions);
  virtual void DoDeliveryEvent(TzeqAMQP1Delivery* aDelivery);

 protected:
  std::unique_ptr<TzeqAMQP1Delivery> MakeDelivery(TzeqAMQP1Message* aMessage,
                                                  TzeqAMQP1MethodOptions_SendMessage* aOptions);
  // Waits (up to the options' time-out) until a delivery of aBytes may be
  // taken; raises when none may. aLocked: FPendingDeliveries' lock, held.
  bool WaitPendingRoom(std::size_t aBytes, TzeqAMQP1MethodOptions_SendMessage* aOptions,
                       std::unique_lock<TzeqCriticalSection>* aLocked = nullptr);
  bool Enqueue(std::unique_ptr<TzeqAMQP1Delivery> aDelivery, TzeqAMQP1MethodOptions_SendMessage* aOptions);
  // The step's result, or its value-initialised type after the exception
  // event reported what it raised.
  template <typename TStep>
  auto Guarded(const TStep& aStep) -> decltype(aStep());
  // Under FPendingDeliveries' lock.
  bool PendingRoomFor(std::size_t aBytes);
  bool PendingReady(std::size_t aBytes);
  std::unique_ptr<TzeqAMQP1Delivery> ExtractPending();
  // aDelivery stops counting as queued for the socket; false when it did not.
  bool ReleaseQueuedLocked(TzeqAMQP1Delivery* aDelivery);

  TzeqAMQP1SenderSettleMode FSndSettleMode = amqp1ssmMixed;
  TzeqAMQP1Deliveries FPendingDeliveries;
  TzeqAMQP1Await* FAwait = nullptr;
  // Guarded by FPendingDeliveries' lock.
  std::uint32_t FMaxPendingMessages = 10000;
  std::uint64_t FMaxPendingBytes = 64u << 20;
  std::uint64_t FPendingBytes = 0;
  // Handed to the session's writer, their bytes not yet gone to the
  // transport (a peer that reads nothing keeps them here).
  std::uint32_t FQueuedMessages = 0;
  std::uint64_t FQueuedBytes = 0;
  int FPendingWaiters = 0;
  bool FPendingStopped = false;
  std::condition_variable_any FPendingChanged;
  std::atomic<std::uint64_t> FPeerMaxMessageSize{0};
};

// The links of a session; owns them, names them and numbers their handles.
class TzeqAMQP1Links : public TzeqQueue<TzeqAMQP1Link> {
 public:
  TzeqAMQP1Links();
  ~TzeqAMQP1Links() override;

  // A new link takes the lowest handle no link in the list holds; raises
  // "The session has no free handle for the link %s: the handle-max is %d."
  // when every handle up to aHandleMax is taken.
  TzeqAMQP1SenderLink* GetNewSenderLink(const std::string& aName, std::uint32_t aHandleMax = 4294967295u);
  TzeqAMQP1ReceiverLink* GetNewReceiverLink(const std::string& aName, std::uint32_t aHandleMax = 4294967295u);
  TzeqAMQP1Link* GetLink(const std::string& aName) { return Find(aName); }
  TzeqAMQP1Link* GetLink(std::uint32_t aHandle);
  // The attached link whose peer handle is aHandle.
  TzeqAMQP1Link* GetLinkByRemoteHandle(std::uint32_t aHandle);
  bool AddLink(TzeqAMQP1Link* aLink);
  bool DeleteLink(const std::string& aName) { return Remove(aName); }

  TzeqAMQP1Await* Await() const { return FAwait; }
  void SetAwait(TzeqAMQP1Await* aValue) { FAwait = aValue; }
  TzeqSerialNumberArithmetic& HandleNum() { return FHandleNum; }

  TzeqAMQP1OnLinkCommandEvent OnCommand;
  TzeqAMQP1OnDeliveryEvent OnDelivery;
  TzeqAMQP1OnExceptionEvent OnException;
  TzeqAMQP1OnMessageEvent OnMessage;

  virtual void OnLinkDeliveryEvent(void* Sender, TzeqAMQP1Delivery* aDelivery);
  virtual void OnLinkMessageEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                  TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void OnLinkCommandEvent(void* Sender, TzeqAMQP1DescribedList* aCommand);
  virtual void OnLinkExceptionEvent(void* Sender, const Exception& E);
  virtual void DoDeliveryEvent(TzeqAMQP1Delivery* aDelivery);
  virtual void DoMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                              TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void DoCommandEvent(TzeqAMQP1DescribedList* aCommand);
  virtual void DoExceptionEvent(const Exception& E);

 private:
  void Bind(TzeqAMQP1Link* aLink);
  std::uint32_t FreeHandle(const std::string& aName, std::uint32_t aHandleMax);
  TzeqSerialNumberArithmetic FHandleNum;
  TzeqAMQP1Await* FAwait = nullptr;
};

// ---------------------------------------------------------------------------
// Session threads

class TzeqAMQP1SessionThreadBase;

// Who runs the passes of a session's reader and writer.
enum TzeqAMQP1SessionRunMode : std::uint8_t {
  // Each has a thread of its own, woken by a condition variable.
  amqp1runThreads,
  // No thread: a wake-up only notes that work waits, and whoever holds the
  // session runs the passes on its own thread (RunPasses), one at a time.
  amqp1runManual,
  // The connection's owner (TzeqAMQP1SessionOwner): one thread runs the
  // passes of every session of the connection, one pass at a time, in the
  // order their work came.
  amqp1runOwner
};

class TzeqAMQP1SessionOwnerRunner;
class TzeqTimerHost;

// The one thread that runs the session passes and the timers of a
// connection. A worker woken for work is queued once; the thread runs one
// pass of the first queued worker at a time (a worker woken again meanwhile
// queues behind the others), so no session keeps the others waiting for
// more than a pass. Between passes it runs the ticks of Timers() that are
// due; with nothing queued it sleeps until the next deadline. Shared by
// the connection and the runners it serves; its thread ends (joined, or
// handed to the reaper when the last holder goes on the thread itself)
// with the last.
class TzeqAMQP1SessionOwner {
 public:
  TzeqAMQP1SessionOwner();
  ~TzeqAMQP1SessionOwner();
  TzeqAMQP1SessionOwner(const TzeqAMQP1SessionOwner&) = delete;
  TzeqAMQP1SessionOwner& operator=(const TzeqAMQP1SessionOwner&) = delete;

  // True on the owner's thread.
  bool OnThread() const { return std::this_thread::get_id() == FThreadID; }
  // The connection's timers, whose ticks run on the owner's thread.
  const std::shared_ptr<TzeqTimerHost>& Timers() const { return FTimers; }

  // The queue and the thread's loop: shared with the thread, which may
  // outlive the owner by the rest of a pass when the owner goes on it.
  struct TState;

 private:
  friend class TzeqAMQP1SessionOwnerRunner;
  // Queues aRunner unless it is queued already or gone.
  void Schedule(TzeqAMQP1SessionOwnerRunner* aRunner);
  // aRunner runs no more: out of the queue, and once this returns no pass
  // of it runs (except when called inside that pass).
  void Remove(TzeqAMQP1SessionOwnerRunner* aRunner);

  std::shared_ptr<TzeqTimerHost> FTimers;
  std::shared_ptr<TState> FState;
  std::thread FThread;
  std::thread::id FThreadID;
};

// The write deferral of one session worker (reader or writer): frames its
// pass writes inside a TDeferWrites scope (the transfers of a writer pass;
// the settlements and flows of received transfers) may wait in the
// connection's output buffer until the pass ends, so that a pass costs one
// socket write. A TDeferWrites(..., false) scope (around an application's
// handler) lifts that: what the handler writes, and everything buffered
// before it, leaves at once. Only the thread running the worker's pass
// touches it; the session hands it out to that thread alone (PassDeferral).
class TzeqAMQP1SessionWriteDeferral {
 public:
  TzeqAMQP1SessionWriteDeferral() = default;
  TzeqAMQP1SessionWriteDeferral(const TzeqAMQP1SessionWriteDeferral&) = delete;
  TzeqAMQP1SessionWriteDeferral& operator=(const TzeqAMQP1SessionWriteDeferral&) = delete;

  // Inside a deferring scope of the pass.
  bool Deferring() const { return FDepth > 0; }
  // aEngine's output buffer holds frames of this pass: flushed at its end.
  // A worker writes for one connection; should another be owed, its frames
  // go first.
  void Owe(TzeqAMQP1* aEngine);
  // Hands on what the pass left in the owed connection's output buffer;
  // raises what the transport raises.
  void FlushOwed();

  // Defers (aDefer true) or lifts the deferral (false) while it lives;
  // nothing when aDeferral is nullptr (no pass of the session runs on this
  // thread).
  class TDeferWrites {
   public:
    explicit TDeferWrites(TzeqAMQP1SessionWriteDeferral* aDeferral, bool aDefer = true);
    ~TDeferWrites();
    TDeferWrites(const TDeferWrites&) = delete;
    TDeferWrites& operator=(const TDeferWrites&) = delete;

   private:
    TzeqAMQP1SessionWriteDeferral* FDeferral;
    int FPrevious = 0;
  };

 private:
  int FDepth = 0;
  TzeqAMQP1* FOwed = nullptr;
};

// Runs the passes of one session worker. The threaded runner gives the
// worker a thread that waits for a wake-up and runs a pass (the worker's
// Execute loop); the manual runner starts none, and its passes run on the
// thread that calls RunWaiting. Made by Make for the worker's run mode.
class TzeqAMQP1SessionRunner {
 public:
  explicit TzeqAMQP1SessionRunner(TzeqAMQP1SessionThreadBase& aWorker) : FWorker(aWorker) {}
  virtual ~TzeqAMQP1SessionRunner() = default;
  TzeqAMQP1SessionRunner(const TzeqAMQP1SessionRunner&) = delete;
  TzeqAMQP1SessionRunner& operator=(const TzeqAMQP1SessionRunner&) = delete;

  // aOwner: the connection's owner (amqp1runOwner; one of the worker's own
  // when none is given).
  static std::unique_ptr<TzeqAMQP1SessionRunner> Make(
      TzeqAMQP1SessionRunMode aMode, TzeqAMQP1SessionThreadBase& aWorker,
      std::shared_ptr<TzeqAMQP1SessionOwner> aOwner = nullptr);
  virtual TzeqAMQP1SessionRunMode Mode() const = 0;
  // Called once the worker is complete: the threaded runner starts its
  // thread.
  virtual void Start() = 0;
  // Work waits: notes it and wakes the thread (queues the worker on its
  // owner).
  void Wake();
  // On the thread that runs this runner's passes when it is not inside one
  // (the owner's thread, running another session's pass): nothing there can
  // wait for this worker's passes.
  virtual bool OnRunnerThread() const { return false; }
  // Requests the end of the passes and wakes the thread; does not wait.
  void Terminate();
  bool Terminated() const;
  // Terminates and waits until no pass runs any more (joins the thread),
  // except on the thread running the pass itself.
  virtual void WaitFor() = 0;
  // Terminated, and nothing of the worker runs any more.
  virtual bool Joined() const = 0;
  // The runner's thread; a manual runner's is the thread inside a pass now
  // (none between passes).
  virtual std::thread::id ThreadID() const = 0;
  // Manual runner: runs passes on the calling thread while work waits (a
  // pass that leaves work behind wakes the next) and returns how many ran;
  // 0 inside one of its own passes and after Terminate. Threaded: 0.
  virtual int RunWaiting() = 0;
  // Blocks until woken or terminated; clears the wake-up (threaded loop).
  void WaitForWork();

 protected:
  // Takes the wake-up: true when work waits and the runner is not
  // terminated.
  bool TakeWake();
  // Called by Wake once the work is noted.
  virtual void Woken() {}
  // The worker's loop (Execute), on the runner's thread.
  void ExecuteWorker();

  TzeqAMQP1SessionThreadBase& FWorker;

 private:
  mutable std::mutex FWakeLock;
  std::condition_variable FWakeCond;
  std::atomic<bool> FSignalled{false};   // raised without FWakeLock, lowered under it
  std::atomic<bool> FTerminated{false};  // set under FWakeLock, read without it
};

// A session worker: the queue it serves and its pass, run by its runner
// (a thread of its own unless the session runs manually).
class TzeqAMQP1SessionThreadBase {
 public:
  explicit TzeqAMQP1SessionThreadBase(TzeqAMQP1SessionRunMode aMode = amqp1runThreads,
                                      std::shared_ptr<TzeqAMQP1SessionOwner> aOwner = nullptr);
  virtual ~TzeqAMQP1SessionThreadBase();
  TzeqAMQP1SessionThreadBase(const TzeqAMQP1SessionThreadBase&) = delete;
  TzeqAMQP1SessionThreadBase& operator=(const TzeqAMQP1SessionThreadBase&) = delete;

  std::int32_t BlockSize() const { return FBlockSize; }
  void SetBlockSize(std::int32_t aValue) { FBlockSize = aValue; }
  TzeqAMQP1ThreadExceptionEvent OnException;

  // Requests the end of the loop and wakes it; does not wait.
  void Terminate() { FRunner->Terminate(); }
  bool Terminated() const { return FRunner->Terminated(); }
  // Terminates and joins the thread (no-op when called on the thread itself
  // or after it was joined; run by hand, waits for a pass under way on
  // another thread). Every derived destructor calls it first.
  void WaitFor() { FRunner->WaitFor(); }
  // The thread has been joined (or never ran): nothing of it runs any more.
  bool Joined() const { return FRunner->Joined(); }
  // Wakes the loop for another pass.
  void Wake() { FRunner->Wake(); }
  std::thread::id ThreadID() const { return FRunner->ThreadID(); }
  TzeqAMQP1SessionRunner& Runner() { return *FRunner; }
  bool Manual() const { return FRunner->Mode() == amqp1runManual; }
  // True on the reader or writer thread of any session: a threaded
  // runner's thread, or a thread while it runs a pass by hand.
  static bool InSessionThread();

  // The worker's write deferral (see TzeqAMQP1SessionWriteDeferral).
  TzeqAMQP1SessionWriteDeferral& Deferral() { return FDeferral; }
  using TDeferWrites = TzeqAMQP1SessionWriteDeferral::TDeferWrites;

  // What one wake-up does: the reader handles its tasks and up to
  // BlockSize frames; the writer writes passes until nothing more can be
  // written. Then what the pass deferred leaves in one write.
  virtual void RunPass() = 0;
  // Manual run mode: runs the passes of the work waiting on the calling
  // thread until none waits; returns how many ran (0 with a thread).
  int RunWaitingPasses() { return FRunner->RunWaiting(); }

 protected:
  // Starts the runner (the thread); called by the derived constructor once
  // the object is complete.
  void CreateThread();
  friend class TzeqAMQP1SessionRunner;
  // The thread's loop: waits for work, runs a pass, until terminated.
  virtual void Execute();
  virtual void DoException(const Exception& E);
  // Blocks until woken or terminated; clears the wake signal.
  void WaitForWork() { FRunner->WaitForWork(); }
  // Hands on what this worker's pass left in the connection's output
  // buffer; a failure is reported through DoException.
  void FlushOwedWrites();

  std::int32_t FBlockSize = 100;

 private:
  std::unique_ptr<TzeqAMQP1SessionRunner> FRunner;
  TzeqAMQP1SessionWriteDeferral FDeferral;
};

class TzeqAMQP1SessionThreadRead : public TzeqAMQP1SessionThreadBase {
 public:
  explicit TzeqAMQP1SessionThreadRead(TzeqAMQP1SessionRunMode aMode = amqp1runThreads,
                                      std::shared_ptr<TzeqAMQP1SessionOwner> aOwner = nullptr);
  ~TzeqAMQP1SessionThreadRead() override;

  // Takes ownership of aFrame and queues it.
  void AddFrame(TzeqAMQP1Frame* aFrame);
  TzeqQueue<TzeqAMQP1Frame>& Frames() { return FFrames; }
  TzeqAMQP1ThreadReadEvent OnFrame;
  // Runs at the end of every pass, inside the pass's deferral (what it
  // writes leaves with the pass).
  std::function<void()> OnPassEnd;
  // Runs aTask on the reader thread at the start of its next pass, before
  // the frames queued; dropped when the thread ends first.
  void Post(std::function<void()> aTask);
  // Waits until every frame queued before the call has been handled, the
  // thread has ended, or aTimeoutMs has passed; true unless it timed out.
  // Returns at once on the reader thread itself. Run manually, it runs the
  // reader's waiting passes on the calling thread first.
  bool WaitHandled(int aTimeoutMs);
  // Moves the frame shells the passes are done with into aInto (which
  // should be empty): the hand-over of received frames refills them
  // instead of allocating a frame per frame on the transport's thread.
  void TakeSpareFrames(std::vector<std::unique_ptr<TzeqAMQP1Frame>>& aInto);
  // The tasks posted, then up to BlockSize frames (more left: another
  // wake-up), then what the pass deferred leaves in one write.
  void RunPass() override;

 protected:
  void Execute() override;
  virtual void DoFrameEvent(TzeqAMQP1Frame* aFrame);

 private:
  TzeqQueue<TzeqAMQP1Frame> FFrames;
  std::mutex FProgressLock;
  std::condition_variable FProgress;
  std::atomic<std::uint64_t> FQueued{0};  // frames queued so far
  std::uint64_t FHandled = 0;             // frames handled (or dropped) so far
  // Shells of handled frames kept for TakeSpareFrames (FProgressLock), and
  // those of the pass under way (its thread only).
  std::vector<std::unique_ptr<TzeqAMQP1Frame>> FSpareFrames;
  std::vector<std::unique_ptr<TzeqAMQP1Frame>> FSpent;
  bool FEnded = false;
  std::deque<std::function<void()>> FTasks;
};

class TzeqAMQP1SessionThreadWrite : public TzeqAMQP1SessionThreadBase {
 public:
  explicit TzeqAMQP1SessionThreadWrite(TzeqAMQP1SessionRunMode aMode = amqp1runThreads,
                                       std::shared_ptr<TzeqAMQP1SessionOwner> aOwner = nullptr);
  ~TzeqAMQP1SessionThreadWrite() override;

  std::uint32_t RemoteMaxFrameSize() const { return FRemoteMaxFrameSize.load(); }
  void SetRemoteMaxFrameSize(std::uint32_t aValue) { FRemoteMaxFrameSize = aValue; }
  TzeqSerialNumberArithmetic& NextOutgoingId() { return FNextOutgoingId; }
  TzeqSerialNumberArithmetic& OutgoingWindow() { return FOutgoingWindow; }
  TzeqSerialNumberArithmetic& OutgoingDeliveryId() { return FOutgoingDeliveryId; }
  TzeqAMQP1Deliveries& Deliveries() { return FDeliveries; }

  // The peer's flow: the transfers it still takes, counted from its
  // next-incoming-id against this side's next-outgoing-id, read and set
  // together with the writer's own steps of both; wakes the writer.
  void ApplyPeerWindow(std::uint32_t aNextIncomingId, std::uint32_t aIncomingWindow);
  // True while a delivery of aLink waits in the queue (or half written).
  bool HasQueuedFor(const TzeqAMQP1Link* aLink);

  // Takes ownership of aDelivery; raises "Delivery %s already exists." for a
  // name already queued (the delivery is then the caller's again).
  void AddDelivery(TzeqAMQP1Delivery* aDelivery);
  // Held while a delivery is written and handed off, so that the peer's
  // disposition for it is handled only after the hand-off.
  void SetHandOffLock(TzeqCriticalSection* aLock) { FHandOffLock = aLock; }

  TzeqAMQP1OnLinkCommandEvent OnCommand;
  TzeqAMQP1OnDeliveryEvent OnDeliverySent;
  // A delivery taken from the queue and not (wholly) written; it is freed
  // after the event.
  TzeqAMQP1OnDeliveryFailedEvent OnDeliveryFailed;
  // Takes what is still queued (after the thread has ended).
  std::vector<std::unique_ptr<TzeqAMQP1Delivery>> TakeQueued();
  // aDelivery no longer counts against its sender link's limits.
  static void ReleaseQueued(TzeqAMQP1Delivery* aDelivery);
  // The same for a pass's deliveries, one lock hold per run of one link's.
  static void ReleaseQueued(const std::vector<std::unique_ptr<TzeqAMQP1Delivery>>& aDeliveries);
  // True when a delivery waiting to be written belongs to aLink.
  bool Queues(const TzeqAMQP1Link* aLink);

  // Writes the delivery's next transfer frames while the window allows; true
  // when its last frame has been written.
  virtual bool DoWriteDelivery(TzeqAMQP1Delivery* aDelivery);
  virtual void DoCommandEvent(TzeqAMQP1DescribedList* aCommand);
  virtual void DoDeliverySentEvent(TzeqAMQP1Delivery* aDelivery);
  virtual void DoDeliveryFailedEvent(TzeqAMQP1Delivery* aDelivery, const std::string& aReason);

  // Write passes until nothing more can be written (or the runner is
  // terminated).
  void RunPass() override;

 protected:
  // Writes up to BlockSize deliveries while the window allows, flushes them
  // in one write, then hands them off; true when more are queued.
  bool WritePass();

 private:
  std::atomic<std::uint32_t> FRemoteMaxFrameSize{4294967295u};
  TzeqSerialNumberArithmetic FNextOutgoingId;
  TzeqSerialNumberArithmetic FOutgoingWindow;
  TzeqSerialNumberArithmetic FOutgoingDeliveryId;
  // Held while the window and next-outgoing-id move together.
  std::mutex FWindowLock;
  TzeqAMQP1Deliveries FDeliveries;
  // The IDs in FDeliveries (under its lock): the duplicate check of
  // AddDelivery without a walk over the whole queue.
  std::unordered_set<std::string> FQueuedIds;
  TzeqCriticalSection* FHandOffLock = nullptr;
};

// ---------------------------------------------------------------------------
// Waiter of sends

// The session's waiter: marks come from the writer thread (written) and the
// reader thread (disposition). A wait for amqp1amSendMessageAck also checks the
// outcome of the message waited for (and only of that message).
class TzeqAMQP1Await_Session : public TzeqAMQP1Await {
 public:
  // The last outcome a disposition reported (accepted until the first).
  TzeqAMQP1FrameDeliveryStates DeliveryState() const;
  void SetDeliveryState(TzeqAMQP1FrameDeliveryStates aValue);
  // Names the message the next wait is for; called before the send.
  void Expect(const std::string& aMessageId);
  using TzeqAMQP1Await::Mark;
  // Sets Method, Id and DeliveryState and wakes the waiting caller.
  void Mark(TzeqAMQP1AwaitMethods aMethod, const std::string& aId, TzeqAMQP1FrameDeliveryStates aState);
  // The message aId was not written: a send waiting for it ends at once and
  // raises aReason.
  void Fail(const std::string& aId, const std::string& aReason);

 protected:
  bool DoExecute(const std::string& aAwaitId, TzeqAMQP1MethodOptions* aOptions) override;

 private:
  mutable std::mutex FStateLock;
  TzeqAMQP1FrameDeliveryStates FDeliveryState = amqp1fdtsAccepted;
  std::string FExpected;
  TzeqAMQP1FrameDeliveryStates FExpectedState = amqp1fdtsAccepted;
  std::string FExpectedFailure;
};

// ---------------------------------------------------------------------------
// Sessions

class TzeqAMQP1Session : public TzeqQueueItemBase {
 public:
  // aMode: who runs the passes of its reader and writer (threads of their
  // own in production; see TzeqAMQP1SessionRunMode).
  // aOwner: the connection's owner its passes run on (amqp1runOwner; one of
  // the session's own when none is given).
  explicit TzeqAMQP1Session(TzeqAMQP1SessionRunMode aMode = amqp1runOwner,
                            std::shared_ptr<TzeqAMQP1SessionOwner> aOwner = nullptr);
  // Ends and joins both threads before anything they use is freed.
  ~TzeqAMQP1Session() override;
  // Ends both threads and waits for them (the frames and deliveries still
  // queued are dropped). Must not be called on the session's own threads.
  void Stop();

  std::uint32_t NextOutgoingId() { return FThreadWrite->NextOutgoingId().Value(); }
  std::uint32_t OutgoingDeliveryId() { return FThreadWrite->OutgoingDeliveryId().Value(); }
  std::uint32_t OutgoingWindow() { return FThreadWrite->OutgoingWindow().Value(); }
  TzeqSerialNumberArithmetic& NextOutgoingIdCounter() { return FThreadWrite->NextOutgoingId(); }
  TzeqSerialNumberArithmetic& OutgoingWindowCounter() { return FThreadWrite->OutgoingWindow(); }
  void SetNextOutgoingId(std::uint32_t aValue) { FThreadWrite->NextOutgoingId().SetValue(aValue); }
  // Setting the outgoing window wakes the writer.
  void SetOutgoingWindow(std::uint32_t aValue);
  TzeqAMQP1Deliveries& OutgoingDeliveries() { return FOutgoingDeliveries; }
  std::uint32_t WindowSize() const { return FWindowSize; }
  void SetWindowSize(std::uint32_t aValue) { FWindowSize = aValue; }
  std::uint32_t CreditSize() const { return FCreditSize; }
  void SetCreditSize(std::uint32_t aValue) { FCreditSize = aValue; }
  std::uint32_t RemoteMaxFrameSize() const { return FRemoteMaxFrameSize; }
  void SetRemoteMaxFrameSize(std::uint32_t aValue);
  std::uint16_t Channel() const { return FChannel.load(); }
  void SetChannel(std::uint16_t aValue) { FChannel = aValue; }
  // The peer's channel for this session, from its begin; -1 until then.
  std::int32_t RemoteChannel() const { return FRemoteChannel.load(); }
  void SetRemoteChannel(std::int32_t aValue) { FRemoteChannel = aValue; }
  std::uint32_t HandleMax() const { return FHandleMax; }
  void SetHandleMax(std::uint32_t aValue) { FHandleMax = aValue; }
  TzeqSerialNumberArithmetic& NextIncomingId() { return FNextIncomingId; }
  std::int64_t IncomingDeliveryId() const { return FIncomingDeliveryId; }
  void SetIncomingDeliveryId(std::int64_t aValue) { FIncomingDeliveryId = aValue; }
  TzeqSerialNumberArithmetic& IncomingWindow() { return FIncomingWindow; }
  TzeqAMQP1SessionState SessionState() const;
  // Received deliveries of links in receiver settle mode second whose
  // outcome went out unsettled: the peer settles them first.
  std::size_t AwaitingSettlement();
  TzeqAMQP1Links& Links() { return FLinks; }
  TzeqAMQP1Await_Session& Await() { return FAwait; }
  TzeqAMQP1SessionThreadRead& ThreadRead() { return *FThreadRead; }
  TzeqAMQP1SessionThreadWrite& ThreadWrite() { return *FThreadWrite; }

  // Takes the frame over (sets Async) and queues it for the reader thread.
  void AddFrame(TzeqAMQP1Frame* aFrame);
  TzeqAMQP1SenderLink* CreateSenderLink(const std::string& aName);
  TzeqAMQP1ReceiverLink* CreateReceiverLink(const std::string& aName);
  bool CloseLink(const std::string& aName, const std::string& aError);
  bool GetMessage(const std::string& aLink, int aTimeout);
  // Settles the received delivery aDeliveryId with aState (lent) after its
  // handler deferred it; any thread. False when this side has ended the
  // session, which leaves the delivery to the peer.
  bool SettleDelivery(std::uint32_t aDeliveryId, TzeqAMQP1DeliveryState* aState);
  // Applies a state event; atomic against the other thread applying one.
  // Returns the state it replaced.
  TzeqAMQP1SessionState DoSessionState(TzeqAMQP1SessionState aState);
  // True on the session's reader or writer thread.
  bool InOwnThread() const;
  // The write deferral of the session's pass running on the calling thread
  // (its reader's or its writer's); nullptr anywhere else.
  TzeqAMQP1SessionWriteDeferral* PassDeferral();
  TzeqAMQP1SessionRunMode RunMode() const { return FRunMode; }
  // Manual run mode: runs the reader's and the writer's waiting passes on
  // the calling thread, by turns, until neither has work waiting; returns
  // how many passes ran (0 with threads).
  int RunPasses();
  // Puts back aBefore, the state that DoSessionState(aEvent) had moved on
  // from for a write which did not happen, unless the state moved again
  // meanwhile (the peer's end read on the connection's thread): that stays.
  void RestoreSessionState(TzeqAMQP1SessionState aBefore, TzeqAMQP1SessionState aEvent);
  // The connection is closing: no further unsettled message is handed to the
  // application (the peer gives it to another receiver).
  bool Closing() const { return FClosing.load(); }
  void SetClosing(bool aValue) { FClosing = aValue; }
  // Before a close: sets Closing and waits (at most aTimeoutMs) until a
  // message being handed to the application is settled, so that its
  // disposition is written ahead of the close. False on time-out.
  bool HandOver(int aTimeoutMs);
  // Waits (at most aTimeoutMs) until the reader thread has handled every
  // frame queued so far; at once on the session's own threads.
  bool WaitFramesHandled(int aTimeoutMs);
  // After Stop: every message handed to the session and not written fails
  // with aReason (OnMessageSendFailed, and a send waiting for it raises
  // aReason), and every request still waiting on the session ends with it.
  void FailUnsent(const std::string& aReason);
  // Both threads of the session joined (see Stop).
  bool ThreadsJoined() const;
  // Detached links are kept until nothing can refer to them: the engine
  // counts each one it may free (aCounter, which must outlive the session)
  // and frees them once no request of the application is inside it.
  void SetReclaimCounter(std::atomic<int>* aCounter) { FReclaimCounter = aCounter; }
  std::vector<std::unique_ptr<TzeqAMQP1Link>> TakeDetachedLinks();
  void PutBackDetachedLinks(std::vector<std::unique_ptr<TzeqAMQP1Link>> aLinks);
  // Frees those of aLinks no delivery waiting for the writer refers to (no
  // write pass runs meanwhile); keeps the others. Returns how many it kept.
  std::size_t FreeDetachedLinks(std::vector<std::unique_ptr<TzeqAMQP1Link>> aLinks);
  // Ends the session at once with aError (the peer broke its rules): the
  // end goes out, the session discards what the peer sends until its
  // answering end, and OnSessionError reports it. False when the session
  // was ending already (nothing is written then).
  bool EndWithError(const TzeqAMQP1RecordError& aError);
  // True once EndWithError has ended the session and reported it.
  bool EndedWithError() const { return FEndedWithError.load(); }
  // Detaches aLink at once, closed, with aError (the peer broke the link's
  // rules): the close is reported now, the transfers the peer still sends
  // on it are dropped, and the link goes when the peer's detach comes.
  // Received deliveries of the link that were never shown, and aDropped
  // (the delivery that broke the rule, when unsettled; -1: none), are
  // released first, so that the peer may hand them to another receiver at
  // once (a peer keeps a detached link's unsettled deliveries otherwise
  // until the session ends); so are deliveries that begin on the link after
  // the detach.
  void DetachWithError(TzeqAMQP1Link* aLink, const TzeqAMQP1RecordError& aError, std::int64_t aDropped = -1);
  // Held while a received message is handed to the application and settled.
  // Whoever ends a link or the session takes it first (waiting at most
  // aTimeoutMs), so that a message reported to the application is settled
  // before the detach or end leaves; the lock may come back not owned.
  class TSettlement;
  TSettlement HoldSettlement(int aTimeoutMs);
  static constexpr int kSettlementWaitMs = 10000;
  // Writes the disposition range the reader's pass left open, if any; with
  // aWaitForWrites, also waits until a range another thread took is written.
  void FlushSettlements(bool aWaitForWrites = false);

  // A re-entrant lock whose waits can time out, built on a condition
  // variable; a TSettlement holds it while it lives (when it got it).
  class TSettleLock {
   public:
    // Waits at most aTimeoutMs (forever when negative); false on time-out.
    bool Lock(int aTimeoutMs);
    void Unlock();

   private:
    std::mutex FLock;
    std::condition_variable FFree;
    std::thread::id FOwner;
    int FDepth = 0;
    int FWaiters = 0;  // threads waiting in Lock (Unlock wakes only those)
  };
  class TSettlement {
   public:
    TSettlement(TSettleLock& aLock, int aTimeoutMs) : FLock(aLock), FOwned(aLock.Lock(aTimeoutMs)) {}
    TSettlement(TSettlement&& aOther) noexcept : FLock(aOther.FLock), FOwned(aOther.FOwned) {
      aOther.FOwned = false;
    }
    TSettlement(const TSettlement&) = delete;
    TSettlement& operator=(const TSettlement&) = delete;
    ~TSettlement() {
      if (FOwned) FLock.Unlock();
    }
    bool Owned() const { return FOwned; }

   private:
    TSettleLock& FLock;
    bool FOwned;
  };

  TzeqAMQP1OnExceptionEvent OnException;
  TzeqAMQP1OnSessionLinkCloseEvent OnLinkClose;
  TzeqAMQP1OnSessionLinkOpenEvent OnLinkOpen;
  TzeqAMQP1OnMessageEvent OnMessage;
  TzeqAMQP1OnMessageDispositionEvent OnMessageDisposition;
  TzeqAMQP1OnMessageSentEvent OnMessageSent;
  TzeqAMQP1OnMessageSendFailedEvent OnMessageSendFailed;
  TzeqAMQP1OnSessionCommandEvent OnSendCommand;
  TzeqAMQP1OnSessionErrorEvent OnSessionError;

  virtual void OnWriteCommandEvent(void* Sender, TzeqAMQP1DescribedList* aCommand);
  virtual void OnDeliveryFailedEvent(void* Sender, TzeqAMQP1Delivery* aDelivery, const std::string& aReason);
  virtual void DoMessageSendFailedEvent(TzeqAMQP1SenderLink* aLink, const std::string& aMessageId,
                                        const std::string& aReason);
  virtual void OnReadFrameEvent(void* Sender, TzeqAMQP1Frame* aFrame);
  virtual void OnThreadExceptionEvent(void* Sender, const Exception& E);
  virtual void OnDeliverySentEvent(void* Sender, TzeqAMQP1Delivery* aDelivery);
  virtual void OnLinkDeliveryEvent(void* Sender, TzeqAMQP1Delivery* aDelivery);
  virtual void OnLinkMessageEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                  TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void OnLinkFlowEvent(void* Sender, std::uint32_t aCredit);
  virtual void OnLinkCommandEvent(void* Sender, TzeqAMQP1DescribedList* aCommand);
  virtual void OnLinkExceptionEvent(void* Sender, const Exception& E);
  virtual void DoSendFlow(TzeqAMQP1Link* aLink, std::uint32_t aCredit);
  virtual void DoSendFlowWindow(TzeqAMQP1Link* aLink, std::uint32_t aWindow);
  virtual void DoReadAttach(TzeqAMQP1Frame* aFrame);
  virtual void DoReadDetach(TzeqAMQP1Frame* aFrame);
  virtual void DoReadFlow(TzeqAMQP1Frame* aFrame);
  virtual void DoReadTransfer(TzeqAMQP1Frame* aFrame);
  virtual void DoReadDisposition(TzeqAMQP1Frame* aFrame);
  virtual void DoReadFrame(TzeqAMQP1Frame* aFrame);
  virtual bool DoCloseLink(const std::string& aName, const std::string& aError);
  virtual void OnLinkSyncMessageEvent(void* Sender, TzeqAMQP1Message* aMessage);
  virtual void DoAcceptMessage(TzeqAMQP1Message* aMessage);
  virtual void DoRejectMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState);
  virtual void DoReleaseMessage(TzeqAMQP1Message* aMessage);
  virtual void DoModifyMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState);
  virtual void DoReceivedMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState);
  virtual int DoSendCommand(TzeqAMQP1DescribedList* aCommand);
  // DoSendCommand without writing the open settlement range first.
  int WriteCommand(TzeqAMQP1DescribedList* aCommand);
  virtual void DoMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                              TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void DoMessageDispositionEvent(TzeqAMQP1Link* aLink, TzeqAMQP1FrameDisposition* aDisposition,
                                         const std::string& aMessageId);
  virtual void DoMessageSentEvent(TzeqAMQP1SenderLink* aLink, const std::string& aMessageId);
  virtual void DoLinkOpenEvent(TzeqAMQP1Link* aLink, TzeqAMQP1FrameAttach* aAttach);
  virtual void DoLinkCloseEvent(TzeqAMQP1Link* aLink, TzeqAMQP1FrameDetach* aDetach);
  virtual void DoExceptionEvent(const Exception& E);
  virtual void DoSessionErrorEvent(TzeqAMQP1FrameEnd* aEnd);

 protected:
  // Sends a disposition settling a received delivery with aState (lent).
  void DoSettleMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1DeliveryState* aState);
  // Consecutive deliveries settled alike by the reader's pass leave as one
  // disposition range: the range open is written when the next settlement
  // does not extend it, before any other frame of the session, when the
  // pass ends and when the settlement is held (an end, a detach, a close).
  struct TSettleRange {
    bool Open = false;
    std::uint32_t First = 0;
    std::uint32_t Last = 0;
    bool Settled = true;
    std::uint8_t State = 0;  // the outcome's descriptor code
  };
  void WriteSettleRange(const TSettleRange& aRange);
  // Held while a range is taken and written: whoever holds the settlement
  // and flushes (an end, a close) waits for a range another thread took and
  // writes meanwhile, so that it leaves first.
  std::recursive_mutex FSettleRangeLock;
  TSettleRange FSettleRange;
  std::atomic<bool> FSettleRangeOpen{false};
  // Settles the received delivery aDeliveryId as released: it was never
  // shown, and the peer may deliver it again.
  void ReleaseUnshown(std::uint32_t aDeliveryId);
  // A flow for aLink that keeps its credit, only reopening the session's
  // incoming window (a link whose credit the application hands out).
  void DoSendWindowFlow(TzeqAMQP1Link* aLink);
  void SendLinkFlow(TzeqAMQP1Link* aLink, std::uint32_t aCredit, bool aDrain);
  // Takes a link out of the list. It stays allocated (detached) until the
  // session is destroyed, since deliveries and callers may still point at it;
  // its deliveries waiting for a disposition are dropped.
  // Takes the link out of the list, runs aWhileRemoved, then ends what
  // still waits on the link and keeps it for the engine to free.
  void DoRemoveLink(TzeqAMQP1Link* aLink, const std::function<void()>& aWhileRemoved = nullptr);
  // Whether a received, unsettled message can still be settled.
  bool CanSettle() const;
  // A flow of a sender link: gives up the credit left while the peer drains
  // and nothing waits to be sent (once the writer has written what was
  // counted), and answers the peer's echo.
  void SendSenderFlow(TzeqAMQP1SenderLink* aLink, bool aEcho);

 private:
  TzeqAMQP1SessionRunMode FRunMode;
  std::unique_ptr<TzeqAMQP1SessionThreadWrite> FThreadWrite;
  std::unique_ptr<TzeqAMQP1SessionThreadRead> FThreadRead;
  TzeqAMQP1Await_Session FAwait;
  TzeqAMQP1Delivery* FCurrentDelivery = nullptr;
  std::atomic<std::uint16_t> FChannel{0};
  std::atomic<std::int32_t> FRemoteChannel{-1};
  std::uint32_t FHandleMax = 4294967295u;
  TzeqSerialNumberArithmetic FIncomingWindow;
  TzeqAMQP1Links FLinks;
  TzeqSerialNumberArithmetic FNextIncomingId;
  std::int64_t FIncomingDeliveryId = -1;
  std::atomic<TzeqAMQP1SessionState> FSessionState{amqp1ssUnmapped};
  std::atomic<bool> FClosing{false};
  std::atomic<bool> FEndedWithError{false};
  std::uint32_t FWindowSize = 0;
  std::uint32_t FCreditSize = 0;
  std::uint32_t FRemoteMaxFrameSize = 4294967295u;
  TzeqAMQP1Deliveries FOutgoingDeliveries;
  // GetMessage: one at a time per session; the message caught is signalled.
  // A GetMessage also ends at once when its link goes or the session ends or
  // stops: no message can come any more (FSyncLock is taken alone).
  std::mutex FGetMessageLock;
  std::mutex FSyncLock;
  std::condition_variable FSyncCond;
  TzeqAMQP1Message* FSyncMessage = nullptr;
  std::atomic<bool> FStopped{false};
  void WakeGetMessage();
  bool Receiving() const;
  std::mutex FDetachedLock;
  std::vector<std::unique_ptr<TzeqAMQP1Link>> FDetachedLinks;
  std::atomic<int>* FReclaimCounter = nullptr;
  // Delivery-id to link of the deliveries of AwaitingSettlement.
  std::mutex FAwaitingLock;
  std::map<std::uint32_t, const TzeqAMQP1Link*> FAwaitingSettlement;
  TSettleLock FSettleLock;
  std::mutex FShellLock;
  std::unique_ptr<TzeqAMQP1Frame> FHandedOver;
  std::vector<std::unique_ptr<TzeqAMQP1Frame>> FSpareShells;  // FShellLock
};

// The sessions of a connection; owns them.
class TzeqAMQP1Sessions : public TzeqQueue<TzeqAMQP1Session> {
 public:
  TzeqAMQP1Sessions() = default;
  ~TzeqAMQP1Sessions() override;

  // Raises "Session %s already exists." for a name in use.
  TzeqAMQP1Session* GetNewSession(const std::string& aName);
  TzeqAMQP1Session* GetSession(const std::string& aName) { return Find(aName); }
  TzeqAMQP1Session* GetSession(std::uint16_t aChannel);
  // The session whose peer channel (from the peer's begin) is aChannel.
  TzeqAMQP1Session* GetSessionByRemoteChannel(std::uint16_t aChannel);
  // The channel a new session takes, up to aChannelMax: one never used yet
  // (the lowest), else the free channel freed longest ago, so that a peer
  // still finishing an end on a channel does not see it begin again at once.
  // Raises "No channel is free for a new session: the channel-max is %d."
  std::uint16_t FreeChannel(std::uint16_t aChannelMax = 65535);
  // A session on aChannel has left the list (its end is complete).
  void ChannelFreed(std::uint16_t aChannel);

  std::uint32_t WindowSize() const { return FWindowSize; }
  void SetWindowSize(std::uint32_t aValue) { FWindowSize = aValue; }
  std::uint32_t CreditSize() const { return FCreditSize; }
  void SetCreditSize(std::uint32_t aValue) { FCreditSize = aValue; }
  std::uint32_t RemoteMaxFrameSize() const { return FRemoteMaxFrameSize; }
  void SetRemoteMaxFrameSize(std::uint32_t aValue) { FRemoteMaxFrameSize = aValue; }
  // How the sessions made from now on run their reader and writer (threads
  // unless a test asks otherwise).
  TzeqAMQP1SessionRunMode RunMode() const { return FRunMode; }
  void SetRunMode(TzeqAMQP1SessionRunMode aValue) { FRunMode = aValue; }
  // The connection's owner, made when first asked for (amqp1runOwner; null
  // in the other run modes): its thread runs the sessions and the timers.
  std::shared_ptr<TzeqAMQP1SessionOwner> Owner();
  // Manual run mode: runs the waiting passes of every session in the list
  // (TzeqAMQP1Session::RunPasses) until none has work waiting; returns how
  // many passes ran.
  int RunPasses();

  TzeqAMQP1OnExceptionEvent OnException;
  TzeqAMQP1OnSessionLinkCloseEvent OnLinkClose;
  TzeqAMQP1OnSessionLinkOpenEvent OnLinkOpen;
  TzeqAMQP1OnMessageEvent OnMessage;
  TzeqAMQP1OnMessageDispositionEvent OnMessageDisposition;
  TzeqAMQP1OnMessageSentEvent OnMessageSent;
  TzeqAMQP1OnMessageSendFailedEvent OnMessageSendFailed;
  TzeqAMQP1OnSessionCommandEvent OnSendCommand;
  TzeqAMQP1OnSessionErrorEvent OnSessionError;

  virtual void OnSessionSendCommandEvent(void* Sender, TzeqAMQP1Session* aSession,
                                         TzeqAMQP1DescribedList* aCommand, int& BytesSent);
  virtual void OnSessionMessageEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                     TzeqAMQP1Message* aMessage,
                                     TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void OnSessionMessageSentEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                         const std::string& aMessageId);
  virtual void OnSessionMessageDispositionEvent(void* Sender, TzeqAMQP1Session* aSession,
                                                TzeqAMQP1Link* aLink, TzeqAMQP1FrameDisposition* aDisposition,
                                                const std::string& aMessageId);
  virtual void OnSessionLinkOpenEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                      TzeqAMQP1FrameAttach* aAttach);
  virtual void OnSessionLinkCloseEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                       TzeqAMQP1FrameDetach* aDetach);
  virtual void OnSessionExceptionEvent(void* Sender, const Exception& E);
  virtual void DoSendCommandEvent(TzeqAMQP1Session* aSession, TzeqAMQP1DescribedList* aCommand,
                                  int& BytesSent);
  virtual void DoMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                              TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState);
  virtual void DoMessageSentEvent(TzeqAMQP1Session* aSession, TzeqAMQP1SenderLink* aLink,
                                  const std::string& aMessageId);
  virtual void DoMessageDispositionEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                         TzeqAMQP1FrameDisposition* aDisposition,
                                         const std::string& aMessageId);
  virtual void DoLinkCloseEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                                TzeqAMQP1FrameDetach* aDetach);
  virtual void DoExceptionEvent(const Exception& E);
  virtual void DoLinkOpenEvent(TzeqAMQP1Session* aSession, TzeqAMQP1Link* aLink,
                               TzeqAMQP1FrameAttach* aAttach);
  virtual void OnSessionSessionErrorEvent(void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd);
  virtual void DoSessionErrorEvent(TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd);

 private:
  std::uint32_t FWindowSize = 0;
  std::uint32_t FCreditSize = 0;
  std::uint32_t FRemoteMaxFrameSize = 4294967295u;
  TzeqAMQP1SessionRunMode FRunMode = amqp1runOwner;
  // The connection's owner of the sessions it makes (amqp1runOwner).
  std::shared_ptr<TzeqAMQP1SessionOwner> FOwner;
  // FreeChannel's memory (under the list's lock): the channels in use at its
  // last call, the lowest channel never handed out, and when each channel
  // was seen freed (a count of calls; a channel without one is oldest).
  std::set<std::uint16_t> FChannelsInUse;
  std::uint32_t FNextUnusedChannel = 0;
  std::uint64_t FChannelTick = 0;
  std::map<std::uint16_t, std::uint64_t> FChannelFreed;
};

}  // namespace zeq
