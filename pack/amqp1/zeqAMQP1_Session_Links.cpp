// Links: the link list, sender links (deliveries, tags, credit, pending
// deliveries) and receiver links (credit, assembling transfers into messages).
#include <algorithm>
#include <vector>

#include "zeqAMQP1_Session.h"
#include "zeqSysUtils.h"

namespace zeq {

namespace {

// Credit is a plain count of deliveries: 2^31 and more (4294967295 is a
// common "unlimited") is credit like any other.
bool HasCredit(std::uint32_t aCredit) {
  // The test stays unsigned: read as a signed number, 4294967295 would be -1 and a link with that
  // credit would never send.
  return aCredit > 0;
}

// The sender's credit from the peer's flow: the peer's credit counted from
// its delivery-count, less the deliveries this side counted since (which the
// peer had not seen yet). Only the two delivery-counts compare modulo 2^32.
std::uint32_t SenderCredit(std::uint32_t aPeerCount, std::uint32_t aPeerCredit, std::uint32_t aOwnCount) {
  // The unsigned subtraction wraps, and the cast to a signed 32-bit value gives the short distance
  // between the counts. With the peer at 4294967295 and this side at 1, ahead is 2, not a huge
  // negative number.
  const std::int64_t ahead = static_cast<std::int32_t>(aOwnCount - aPeerCount);
  // With a peer count of 5, a credit of 10 and an own count of 8, three deliveries are still
  // unseen by the peer, which leaves 7. 64 bits keep a credit near 2^32 exact here.
  const std::int64_t credit = static_cast<std::int64_t>(aPeerCredit) - ahead;
  // More deliveries may be under way than a reduced credit covers; that counts as no credit rather
  // than wrapping to a huge one.
  if (credit <= 0) return 0;
  // A peer count ahead of this side's makes ahead negative and the sum larger than the credit.
  // 4294967295 with ahead at -1 would be 2^32, which a plain cast would turn into 0.
  return credit > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(credit);
}

}  // namespace

// ---------------------------------------------------------------------------
// TzeqAMQP1Link

TzeqAMQP1Link::TzeqAMQP1Link() = default;
TzeqAMQP1Link::~TzeqAMQP1Link() = default;

// Returns a copy made under the lock, so the caller's text stays valid when another thread sets a
// new one. FRefusalLock guards the address as well.
std::string TzeqAMQP1Link::RefusalText() const {
  std::lock_guard<std::mutex> lock(FRefusalLock);
  return FRefusalText;
}

void TzeqAMQP1Link::SetRefusalText(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FRefusalLock);
  FRefusalText = aValue;
}

// Builds a detach for this link's handle and raises it through OnCommand; nothing is written here.
// The other two overloads end up in this one.
void TzeqAMQP1Link::CloseLink(const TzeqAMQP1RecordError& aError) {
  TzeqAMQP1FrameDetach detach;
  detach.SetHandle(FHandle);
  // The application ends the link; it is not kept for a later resume.
  detach.SetClosed(true);
  // The condition decides whether the detach carries an error at all: with an empty condition, a
  // description or info in aError is dropped.
  if (!aError.Condition.empty()) {
    detach.Error().SetCondition(aError.Condition);
    detach.Error().SetDescription(aError.Description);
    detach.Error().SetInfo(aError.Info);
  }
  // The frame lives on this call's stack, so a handler has to use it or copy it before it returns
  // and must not keep the pointer.
  DoCommandEvent(&detach);
}

void TzeqAMQP1Link::CloseLink() {
  // A default record has an empty condition, so the detach goes out without an error.
  CloseLink(TzeqAMQP1RecordError{});
}

// The text becomes the error's condition, not its description; an empty text closes the link
// without an error.
void TzeqAMQP1Link::CloseLink(const std::string& aError) {
  TzeqAMQP1RecordError error;
  error.Condition = aError;
  CloseLink(error);
}

std::string TzeqAMQP1Link::Address() const {
  std::lock_guard<std::mutex> lock(FRefusalLock);
  return FAddress;
}

void TzeqAMQP1Link::SetAddress(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FRefusalLock);
  FAddress = aValue;
}

void TzeqAMQP1Link::DoExceptionEvent(const Exception& E) {
  if (OnException) OnException(this, E);
}

void TzeqAMQP1Link::DoCommandEvent(TzeqAMQP1DescribedList* aCommand) {
  if (OnCommand) OnCommand(this, aCommand);
}

// ---------------------------------------------------------------------------
// TzeqAMQP1ReceiverLink

TzeqAMQP1ReceiverLink::TzeqAMQP1ReceiverLink() {
  FMode = amqp1lnkReceiver;
}

TzeqAMQP1ReceiverLink::~TzeqAMQP1ReceiverLink() = default;

// Returns false for null as well as for a delivery that the list does not give up.
bool TzeqAMQP1ReceiverLink::RemoveDelivery(TzeqAMQP1Delivery* aDelivery) {
  if (!aDelivery) return false;
  return FDeliveries.RemoveItem(aDelivery);
}

// Shares FSyncLock with DoSyncMessageEvent, which holds it during the callback. Once this returns,
// the event set before is no longer running from there and will not be called again.
void TzeqAMQP1ReceiverLink::SetOnSyncMessage(TzeqAMQP1OnSyncMessageEvent aEvent) {
  std::lock_guard<std::mutex> lock(FSyncLock);
  FOnSyncMessage = std::move(aEvent);
}

// Cuts a credit down to what the message limit still allows; a limit of 0 means none. With a limit
// of 10 and 7 deliveries begun, a wanted credit of 5 becomes 3.
std::uint32_t TzeqAMQP1ReceiverLink::CreditWithinLimit(std::uint32_t aCredit) const {
  const std::uint32_t limit = FMessageLimit.load();
  if (limit == 0) return aCredit;
  const std::uint32_t begun = FDeliveriesBegun.load();
  // The comparison comes before the subtraction because both are unsigned: 12 begun against a
  // limit of 10 must give 0, not a number near 2^32.
  return std::min(aCredit, limit > begun ? limit - begun : 0u);
}

bool TzeqAMQP1ReceiverLink::HasParked() {
  std::lock_guard<std::mutex> lock(FSyncLock);
  return !FParked.empty();
}

// Takes the oldest parked delivery and raises its message event again, provided a sync event is
// set to receive it. True means the message was offered, not that it was kept: the handling may
// park it once more.
bool TzeqAMQP1ReceiverLink::DeliverParked() {
  TzeqAMQP1Message* message = nullptr;
  {
    std::lock_guard<std::mutex> lock(FSyncLock);
    if (FParked.empty() || !FOnSyncMessage) return false;
    TzeqAMQP1Delivery* delivery = FParked.front();
    FParked.pop_front();
    message = delivery->_Message();
    if (!message) return false;
  }
  // The lock is released by now. The handling may call Park or SyncWaiting, which take FSyncLock
  // themselves, and a std::mutex must not be locked twice by one thread.
  TzeqAMQP1MessageDeliveryState state;
  state.SetState(amqp1mdtsAccepted);
  // While this is set, Park puts a delivery at the front. With A taken out and B and C waiting, a
  // parked A comes back before B, so the order of arrival holds.
  FRedelivering = true;
  try {
    DoMessageEvent(this, message, state);
  } catch (...) {
    // The flag has to fall on a throw too, or deliveries parked later would jump the queue.
    FRedelivering = false;
    throw;
  }
  FRedelivering = false;
  return true;
}

bool TzeqAMQP1ReceiverLink::SyncWaiting() {
  std::lock_guard<std::mutex> lock(FSyncLock);
  return static_cast<bool>(FOnSyncMessage);
}

// Stores only the pointer. An entry has to be taken out, or the queue cleared with ClearParked,
// before its delivery is destroyed.
void TzeqAMQP1ReceiverLink::Park(TzeqAMQP1Delivery* aDelivery) {
  std::lock_guard<std::mutex> lock(FSyncLock);
  // One taken out to be handed over goes back where it was.
  if (FRedelivering)
    FParked.push_front(aDelivery);
  else
    FParked.push_back(aDelivery);
}

void TzeqAMQP1ReceiverLink::ClearParked() {
  std::lock_guard<std::mutex> lock(FSyncLock);
  FParked.clear();
}

void TzeqAMQP1ReceiverLink::DoReadFlow(TzeqAMQP1FrameFlow* aFlow) {
  // The receiver's delivery-count follows the sender's in both modes, so the
  // credit this side grants later is counted from where the peer stands.
  FDeliveryCount.SetValue(aFlow->DeliveryCount());
  // In the other modes the credit kept here stays as this side set it, whatever figure the peer
  // reports.
  if (FReadMode == amqp1srmAuto) FCredit.SetValue(aFlow->LinkCredit());
  FAvailable.SetValue(aFlow->Available());
  // The peer's flow answers a drain.
  FDrainPending = false;
}

// Handles one transfer frame: counts the delivery on its first frame, gathers payload until a
// frame without More, then decodes the message and raises its events. Both an aborted and an
// oversized delivery are removed before any message is made of them.
void TzeqAMQP1ReceiverLink::DoReadTransfer(TzeqAMQP1Delivery* aDelivery, TzeqAMQP1FrameTransfer* aTransfer,
                                           TBytes aPayload) {
  // A continuation frame may come without a delivery; it then belongs to the one left open by the
  // frame before it. With neither there is nothing to append to.
  TzeqAMQP1Delivery* delivery = aDelivery ? aDelivery : FCurrentDelivery;
  if (!delivery) throw Exception("Delivery Class does not exists.");
  if (aTransfer->Aborted()) {
    // The sender gave the delivery up: nothing of it reaches the
    // application and it is not settled.
    FCurrentDelivery = nullptr;
    RemoveDelivery(delivery);
    return;
  }
  // Counting happens before the size check, so a delivery refused as too large has still used its
  // credit and counts toward the message limit.
  if (aTransfer->First()) {
    // Credit counts deliveries, however many frames each one spans.
    ++FDeliveriesBegun;
    FDeliveryCount.Inc();
    // A delivery that uses up the credit also ends a drain. One beyond the
    // credit leaves it at none.
    if (FCredit.Value() > 0 && FCredit.Dec() == 0) FDrainPending = false;
    FCreditConsumed.Inc();
    if (FAvailable.Value() > 0) FAvailable.Dec();
    // With FCreditLimit at 100, the hundredth delivery begun since the last report raises OnFlow
    // with 100 and the count starts over. A limit of 0 reports each delivery.
    if (FCreditConsumed.Value() >= FCreditLimit) {
      DoFlowEvent(FCreditConsumed.Value());
      FCreditConsumed.SetValue(0);
    }
  }
  const std::uint64_t limit = FMaxMessageSize.load();
  // Checked before appending, so the excess is never stored. With a limit of 1000 and 600 bytes
  // gathered, a further 400 pass and 401 throw. The size must be read before aPayload is moved
  // from.
  const std::uint64_t size = delivery->PayloadSize() + aPayload.size();
  if (limit != 0 && size > limit) {
    // What was gathered of the message goes at once.
    FCurrentDelivery = nullptr;
    RemoveDelivery(delivery);
    throw TzeqAMQP1LinkError(
        "amqp:link:message-size-exceeded",
        Format("A message on the link %s grew to %d bytes, beyond the max-message-size %d of the link.",
               {Name(), std::to_string(size), std::to_string(limit)}));
  }
  delivery->AppendPayload(std::move(aPayload), limit);
  // Remembered before the More test, so that the next frame of this delivery finds it.
  FCurrentDelivery = delivery;
  if (aTransfer->More()) return;

  // Cleared before decoding and the events: if one of them throws, a later frame cannot be
  // appended to this finished delivery.
  FCurrentDelivery = nullptr;
  auto message = std::make_unique<TzeqAMQP1Message>();
  // The raw pointer is taken before release() because the delivery owns the message from the next
  // line on; it is valid only as long as that delivery lives.
  TzeqAMQP1Message* received = message.get();
  delivery->SetMessageAndFreeOnDestroy(message.release());
  received->SetFormat(delivery->MessageFormat());
  received->SetDelivery(delivery);
  received->SetMessageId(delivery->MessageId());
  // The payload is handed to the decoder whole, without a further copy.
  received->Read(delivery->TakePayload());
  // A manual link's message goes to a waiting GetMessage, which the session
  // tells once the message is handled and settled (or keeps it).
  if (FReadMode != amqp1srmManual) DoSyncMessageEvent(received);
  // The state starts as accepted and is passed by reference through the whole chain of message
  // events, so each handler sees what the one before it set.
  TzeqAMQP1MessageDeliveryState state;
  state.SetState(amqp1mdtsAccepted);
  DoMessageEvent(this, received, state);
}

void TzeqAMQP1ReceiverLink::DoFlowEvent(std::uint32_t aCredit) {
  if (OnFlow) OnFlow(this, aCredit);
}

void TzeqAMQP1ReceiverLink::DoMessageEvent(TzeqAMQP1ReceiverLink* aLink, TzeqAMQP1Message* aMessage,
                                           TzeqAMQP1MessageDeliveryState& DeliveryState) {
  // The session argument is null here: a link does not hand over its session, and the handlers
  // further up have to allow for that.
  if (OnMessage) OnMessage(this, nullptr, aLink, aMessage, DeliveryState);
}

void TzeqAMQP1ReceiverLink::DoSyncMessageEvent(TzeqAMQP1Message* aMessage) {
  // The callback runs under FSyncLock, so it must not call the methods of this link that take that
  // lock, such as Park or SetOnSyncMessage.
  std::lock_guard<std::mutex> lock(FSyncLock);
  if (FOnSyncMessage) FOnSyncMessage(this, aMessage);
}

// ---------------------------------------------------------------------------
// TzeqAMQP1SenderLink

TzeqAMQP1SenderLink::TzeqAMQP1SenderLink() {
  FMode = amqp1lnkSender;
}

// Threads still waiting for room use this link's lock and condition variable, so the members may
// only go once those threads have left.
TzeqAMQP1SenderLink::~TzeqAMQP1SenderLink() {
  StopPendingWaits();
}

// Zero lifts the limit concerned. The waiters are woken because new limits may give them room;
// messages already held are not dropped when the limits shrink.
void TzeqAMQP1SenderLink::SetPendingLimits(std::uint32_t aMessages, std::uint64_t aBytes) {
  std::lock_guard<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  FMaxPendingMessages = aMessages;
  FMaxPendingBytes = aBytes;
  FPendingChanged.notify_all();
}

// Returns true once at least aCount threads wait for room, false if the time runs out first. A
// negative timeout counts as 0.
bool TzeqAMQP1SenderLink::WaitForPendingWaiters(int aCount, int aTimeoutMs) {
  std::unique_lock<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  return FPendingChanged.wait_for(lock, std::chrono::milliseconds(std::max(aTimeoutMs, 0)),
                                  [&] { return FPendingWaiters >= aCount; });
}

// Wakes the waiting senders, which then throw out of WaitPendingRoom, and returns when the last
// has left. The flag is not reset here, so later sends on the link are refused too.
void TzeqAMQP1SenderLink::StopPendingWaits() {
  std::unique_lock<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  FPendingStopped = true;
  FPendingChanged.notify_all();
  FPendingChanged.wait(lock, [this] { return FPendingWaiters == 0; });
}

// Call with the pending list's lock held, as the counters are read together. With a byte limit of
// 1000, 600 bytes pending and 300 queued, a message of 100 bytes fits and one of 101 does not.
bool TzeqAMQP1SenderLink::PendingRoomFor(std::size_t aBytes) {
  // Waiting for credit and waiting for the socket count together.
  const std::uint64_t count = static_cast<std::uint64_t>(FPendingDeliveries.Count()) + FQueuedMessages;
  if (count == 0) return true;  // one message always fits, however large
  if (FMaxPendingMessages != 0 && count >= FMaxPendingMessages) return false;
  return FMaxPendingBytes == 0 || FPendingBytes + FQueuedBytes + aBytes <= FMaxPendingBytes;
}

bool TzeqAMQP1SenderLink::ReleaseQueuedLocked(TzeqAMQP1Delivery* aDelivery) {
  // The flag on the delivery makes the release count once: a second call for the same delivery
  // finds it cleared and changes nothing.
  if (!aDelivery || !aDelivery->QueuedForSocket()) return false;
  aDelivery->SetQueuedForSocket(false);
  const std::uint64_t size = aDelivery->Buffer().size();
  if (FQueuedMessages > 0) --FQueuedMessages;
  FQueuedBytes = FQueuedBytes > size ? FQueuedBytes - size : 0;
  return true;
}

void TzeqAMQP1SenderLink::ReleaseQueued(TzeqAMQP1Delivery* aDelivery) {
  if (!aDelivery) return;
  std::lock_guard<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  if (ReleaseQueuedLocked(aDelivery)) FPendingChanged.notify_all();
}

void TzeqAMQP1SenderLink::ReleaseQueued(const std::unique_ptr<TzeqAMQP1Delivery>* aDeliveries,
                                        std::size_t aCount) {
  std::lock_guard<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  bool released = false;
  // The call stands left of the || on purpose: the other way round, the first release would stop
  // the remaining deliveries from being released.
  for (std::size_t i = 0; i < aCount; ++i) released = ReleaseQueuedLocked(aDeliveries[i].get()) || released;
  if (released) FPendingChanged.notify_all();
}

// Takes the oldest waiting delivery out and its bytes off the total; null when none waits. Both
// callers hold the list's lock, which keeps the list and FPendingBytes in step.
std::unique_ptr<TzeqAMQP1Delivery> TzeqAMQP1SenderLink::ExtractPending() {
  std::unique_ptr<TzeqAMQP1Delivery> delivery = FPendingDeliveries.ExtractFirst();
  if (delivery) {
    const std::uint64_t size = delivery->Buffer().size();
    FPendingBytes = FPendingBytes > size ? FPendingBytes - size : 0;
    FPendingChanged.notify_all();
  }
  return delivery;
}

// With an awaiting option the call also waits for the outcome, otherwise it returns once the
// delivery is sent or queued. False means that no delivery went in; the reason has gone to
// OnException.
bool TzeqAMQP1SenderLink::SendMessage(TzeqAMQP1Message* aMessage,
                                      TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  if (aOptions && aOptions->Await() && FAwait) {
    // Room is waited for before the wait's lock is taken: the session's
    // reader takes that lock for the outcomes it reads.
    std::unique_ptr<TzeqAMQP1Delivery> delivery = Guarded([&] { return MakeDelivery(aMessage, aOptions); });
    if (!delivery || !Guarded([&] { return WaitPendingRoom(delivery->Buffer().size(), aOptions); }))
      return false;
    auto* await = dynamic_cast<TzeqAMQP1Await_Session*>(FAwait);
    FAwait->EnterCS();
    try {
      FAwait->ClearMarks();
      // The id is announced before the delivery is enqueued. The outcome may arrive at once, and
      // the reader needs the lock held here to record it, so it cannot come before the wait is
      // prepared.
      if (await) await->Expect(aMessage->MessageId());
      if (!Guarded([&] { return Enqueue(std::move(delivery), aOptions); })) {
        FAwait->LeaveCS();
        return false;
      }
      FAwait->Execute(aMessage->MessageId(), aOptions);
    } catch (...) {
      FAwait->LeaveCS();
      throw;
    }
    FAwait->LeaveCS();
    return true;
  }
  return DoSendMessage(aMessage, aOptions);
}

bool TzeqAMQP1SenderLink::SendMessage(const std::string& aText, const std::string& aMessageId,
                                      TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  // A message on the stack is enough, because MakeDelivery writes it into the delivery's own
  // buffer and detaches it again.
  TzeqAMQP1Message message(aText);
  message.SetMessageId(aMessageId);
  return SendMessage(&message, aOptions);
}

bool TzeqAMQP1SenderLink::DoSendMessage(TzeqAMQP1Message* aMessage,
                                        TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  std::unique_ptr<TzeqAMQP1Delivery> delivery = Guarded([&] { return MakeDelivery(aMessage, aOptions); });
  return delivery && Guarded([&] { return Enqueue(std::move(delivery), aOptions); });
}

// Runs one step and turns its exception into an OnException event. The caller then gets an empty
// value: false for a bool step, null for one that makes a delivery.
template <typename TStep>
auto TzeqAMQP1SenderLink::Guarded(const TStep& aStep) -> decltype(aStep()) {
  try {
    return aStep();
  } catch (const Exception& E) {
    DoExceptionEvent(E);
  } catch (const std::exception& E) {
    DoExceptionEvent(Exception(E.what()));
  }
  return {};
}

std::unique_ptr<TzeqAMQP1Delivery> TzeqAMQP1SenderLink::MakeDelivery(
    TzeqAMQP1Message* aMessage, TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  auto delivery = std::make_unique<TzeqAMQP1Delivery>();
  delivery->SetID(NewDeliveryName());
  // The delivery keeps copies of what it needs: the caller may free the
  // message as soon as SendMessage returns.
  delivery->SetMessage(aMessage);
  // The message is encoded here, once. The size of this buffer is what the peer's limit, the
  // pending limits and the queue counters all measure.
  delivery->SetBuffer(aMessage->Write());
  // The peer announced the largest message it takes on the link: a larger
  // one is not sent (it would only make the peer end the link).
  const std::uint64_t limit = FPeerMaxMessageSize.load();
  if (limit != 0 && delivery->Buffer().size() > limit)
    throw TzeqAMQP1MessageRefusedException(
        this, aMessage->MessageId(), TooLargeText(aMessage->MessageId(), delivery->Buffer().size(), limit));
  delivery->SetMessageFormat(aMessage->Format());
  delivery->SetHandle(FHandle);
  delivery->SetMessageId(aMessage->MessageId());
  delivery->SetLink(this);
  switch (FSndSettleMode) {
    case amqp1ssmUnsettled:
      delivery->SetSettled(false);
      break;
    case amqp1ssmSettled:
      delivery->SetSettled(true);
      break;
    default:
      // The mode leaves the choice to each message: the options decide, and without options the
      // delivery goes out settled.
      delivery->SetSettled(aOptions ? aOptions->Settled() : true);
      break;
  }
  delivery->SetBatchable(true);
  delivery->SetSndSettleMode(FSndSettleMode);
  // Detaches the caller's message, which may be gone by the time the delivery leaves the queue.
  delivery->SetMessage(nullptr);
  return delivery;
}

bool TzeqAMQP1SenderLink::PendingReady(std::size_t aBytes) {
  return FPendingStopped || PendingRoomFor(aBytes);
}

// Waits until aBytes fit, or throws. A caller that passes its lock still holds it on return, so
// the room found cannot be taken in between; without one the lock is dropped on return and the
// room is not reserved.
bool TzeqAMQP1SenderLink::WaitPendingRoom(std::size_t aBytes, TzeqAMQP1MethodOptions_SendMessage* aOptions,
                                          std::unique_lock<TzeqCriticalSection>* aLocked) {
  std::unique_lock<TzeqCriticalSection> own;
  if (!aLocked) own = std::unique_lock<TzeqCriticalSection>(FPendingDeliveries.CS());
  std::unique_lock<TzeqCriticalSection>& lock = aLocked ? *aLocked : own;
  // Without options the wait is 10000 ms; a negative timeout becomes 0, which means no waiting.
  const int timeout = aOptions ? std::max(aOptions->Timeout(), 0) : 10000;
  if (!PendingReady(aBytes) && !TzeqAMQP1SessionThreadBase::InSessionThread()) {
    // A session's own thread never waits: the flow that makes room is read
    // by such a thread.
    ++FPendingWaiters;
    FPendingChanged.notify_all();  // WaitForPendingWaiters
    // Measured on the clock of the session's awaited requests (the engine's).
    const std::shared_ptr<TzeqClock> clock = FAwait ? FAwait->Clock() : TzeqClock::Steady();
    clock->WaitUntil(lock, FPendingChanged, clock->Now() + std::chrono::milliseconds(timeout),
                     [&] { return PendingReady(aBytes); });
    --FPendingWaiters;
    FPendingChanged.notify_all();
  }
  // Tested first because PendingReady is also true for a stopped link, which would otherwise pass
  // as having room.
  if (FPendingStopped)
    throw TzeqAMQP1Exception("A message was not sent: the link " + Name() + " is closing.");
  // With nothing waiting for credit, the room is taken up by messages handed over for writing
  // alone. That points at a peer that does not read, and it gets an exception type of its own; the
  // next check covers missing credit.
  if (!PendingReady(aBytes) && FPendingDeliveries.Count() == 0)
    throw TzeqAMQP1PeerNotReadingException(
        "A message was not sent: the link " + Name() + " holds " + std::to_string(FQueuedMessages) +
        " messages (" + std::to_string(FQueuedBytes) +
        " bytes) handed over for writing and not yet taken by the connection, and no room came within " +
        std::to_string(timeout) + " ms: the peer has not read what was written.");
  if (!PendingReady(aBytes))
    throw TzeqAMQP1Exception("A message was not sent: the link " + Name() + " holds " +
                             std::to_string(FPendingDeliveries.Count()) + " messages (" +
                             std::to_string(FPendingBytes) +
                             " bytes) waiting for credit from the peer, and no room came within " +
                             std::to_string(timeout) + " ms.");
  return true;
}

bool TzeqAMQP1SenderLink::Enqueue(std::unique_ptr<TzeqAMQP1Delivery> aDelivery,
                                  TzeqAMQP1MethodOptions_SendMessage* aOptions) {
  const std::size_t size = aDelivery->Buffer().size();
  // Deliveries leave in the order they were made: while one waits for
  // credit, every later one queues behind it, as far as the limits allow.
  std::unique_lock<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  WaitPendingRoom(size, aOptions, &lock);
  // Credit alone is not enough: if others still wait, sending this one now would overtake them.
  // The lock is held from the room check to here, so the answer cannot change in between.
  if (HasCredit(FCredit.Value()) && FPendingDeliveries.Count() == 0) {
    DoSendDelivery(aDelivery.release());
  } else {
    // The bytes are added here and taken off in ExtractPending or TakePendingLargerThan; whatever
    // else removes a delivery from the list has to do the same.
    FPendingBytes += size;
    FPendingDeliveries.Add(std::move(aDelivery));
  }
  return true;
}

std::vector<std::unique_ptr<TzeqAMQP1Delivery>> TzeqAMQP1SenderLink::TakePending() {
  std::vector<std::unique_ptr<TzeqAMQP1Delivery>> pending;
  std::lock_guard<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  while (std::unique_ptr<TzeqAMQP1Delivery> delivery = ExtractPending())
    pending.push_back(std::move(delivery));
  return pending;
}

// Takes out the waiting deliveries whose buffer exceeds aLimit and leaves the rest in order. With
// a limit of 1000, one of 1000 bytes stays and one of 1001 is returned to the caller, who then
// owns it.
std::vector<std::unique_ptr<TzeqAMQP1Delivery>> TzeqAMQP1SenderLink::TakePendingLargerThan(
    std::uint64_t aLimit) {
  std::vector<std::unique_ptr<TzeqAMQP1Delivery>> taken;
  std::lock_guard<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  // Gathered first and extracted afterwards, so that the list is not changed while ForEach walks
  // over it.
  std::vector<TzeqAMQP1Delivery*> large;
  FPendingDeliveries.ForEach([&large, aLimit](TzeqAMQP1Delivery* aDelivery) {
    if (aDelivery->Buffer().size() > aLimit) large.push_back(aDelivery);
  });
  for (TzeqAMQP1Delivery* delivery : large) {
    std::unique_ptr<TzeqAMQP1Delivery> owned = FPendingDeliveries.ExtractItem(delivery);
    if (!owned) continue;
    const std::uint64_t size = owned->Buffer().size();
    FPendingBytes = FPendingBytes > size ? FPendingBytes - size : 0;
    taken.push_back(std::move(owned));
  }
  if (!taken.empty()) FPendingChanged.notify_all();
  return taken;
}

std::string TzeqAMQP1SenderLink::TooLargeText(const std::string& aMessageId, std::uint64_t aSize,
                                              std::uint64_t aLimit) const {
  return Format(
      "The message %s was not sent: it is %d bytes, and the peer takes at most %d bytes on the link %s (its "
      "max-message-size).",
      {aMessageId, std::to_string(aSize), std::to_string(aLimit), Name()});
}

// Takes ownership of aDelivery, gives it its tag, uses one credit and passes it on through
// OnDelivery. Enqueue and DoReadFlow call it under the pending list's lock, which keeps tags and
// order in step.
void TzeqAMQP1SenderLink::DoSendDelivery(TzeqAMQP1Delivery* aDelivery) {
  std::unique_ptr<TzeqAMQP1Delivery> owned(aDelivery);
  const std::uint32_t count = FDeliveryCount.Value();
  // The tag is the delivery-count before it is raised, as four bytes with the highest first: a
  // count of 258 gives 0, 0, 1, 2. Deliveries sent one after another thus differ in their tags.
  aDelivery->SetDeliveryTag(TBytes{static_cast<std::uint8_t>(count >> 24),
                                   static_cast<std::uint8_t>(count >> 16),
                                   static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
  FDeliveryCount.Inc();
  FCredit.Dec();
  if (!OnDelivery) return;  // nobody takes it: freed here
  // Counted until its bytes have gone to the transport (ReleaseQueued).
  const std::uint64_t size = aDelivery->Buffer().size();
  // Marked and counted before the event, because the handler may release the delivery before it
  // returns. The size was read earlier for the same reason: the pointer is not ours after
  // release().
  aDelivery->SetQueuedForSocket(true);
  ++FQueuedMessages;
  FQueuedBytes += size;
  try {
    DoDeliveryEvent(owned.release());
  } catch (...) {
    --FQueuedMessages;
    FQueuedBytes -= size;
    throw;
  }
}

// Recomputes the credit and sends what waited for it. Each delivery sent uses one credit, so with
// a credit of 2 and three waiting, two leave and the third stays. The lock keeps a new message
// from slipping in between.
void TzeqAMQP1SenderLink::DoReadFlow(TzeqAMQP1FrameFlow* aFlow) {
  std::lock_guard<TzeqCriticalSection> lock(FPendingDeliveries.CS());
  FCredit.SetValue(SenderCredit(aFlow->DeliveryCount(), aFlow->LinkCredit(), FDeliveryCount.Value()));
  // The session answers a drain once the credit can no longer be used.
  FDrain = aFlow->Drain();
  // Release waiting deliveries, in order, as far as the credit goes.
  while (HasCredit(FCredit.Value())) {
    std::unique_ptr<TzeqAMQP1Delivery> pending = ExtractPending();
    if (!pending) break;
    DoSendDelivery(pending.release());
  }
  FPendingChanged.notify_all();  // credit may let a waiting message go straight out
}

void TzeqAMQP1SenderLink::DoDeliveryEvent(TzeqAMQP1Delivery* aDelivery) {
  if (OnDelivery) OnDelivery(this, aDelivery);
}

// ---------------------------------------------------------------------------
// TzeqAMQP1Links

TzeqAMQP1Links::TzeqAMQP1Links() = default;

TzeqAMQP1Links::~TzeqAMQP1Links() {
  Clear();
}

// Leads the link's events to this list, which raises them again as its own. The callbacks hold a
// plain pointer to the list, so the list has to outlive any event of the link.
void TzeqAMQP1Links::Bind(TzeqAMQP1Link* aLink) {
  aLink->OnCommand = [this](void* Sender, TzeqAMQP1DescribedList* aCommand) {
    OnLinkCommandEvent(Sender, aCommand);
  };
  aLink->OnException = [this](void* Sender, const Exception& E) { OnLinkExceptionEvent(Sender, E); };
  if (auto* sender = dynamic_cast<TzeqAMQP1SenderLink*>(aLink)) {
    sender->OnDelivery = [this](void* Sender, TzeqAMQP1Delivery* aDelivery) {
      OnLinkDeliveryEvent(Sender, aDelivery);
    };
    sender->SetAwait(FAwait);
  } else if (auto* receiver = dynamic_cast<TzeqAMQP1ReceiverLink*>(aLink)) {
    receiver->OnMessage = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aReceiver,
                                 TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState) {
      OnLinkMessageEvent(Sender, aSession, aReceiver, aMessage, DeliveryState);
    };
  }
}

// Finds the lowest unused handle by walking the sorted ones: with 0, 1 and 3 in use, the walk
// stops at 3 and returns 2. aHandleMax itself may still be given out.
std::uint32_t TzeqAMQP1Links::FreeHandle(const std::string& aName, std::uint32_t aHandleMax) {
  // Under the list's lock. A handle is free again once its link has left the
  // list (both sides detached).
  std::vector<std::uint32_t> used;
  for (TzeqAMQP1Link* link : FItems) used.push_back(link->Handle());
  std::sort(used.begin(), used.end());
  // 64 bits wide, so that stepping past a taken 4294967295 gives 2^32 and fails the limit check
  // instead of wrapping to 0.
  std::uint64_t handle = 0;
  for (std::uint32_t taken : used) {
    if (taken > handle) break;
    if (taken == handle) ++handle;
  }
  if (handle > aHandleMax)
    throw TzeqAMQP1Exception(Format("The session has no free handle for the link %s: the handle-max is %d.",
                                    {aName, std::to_string(aHandleMax)}));
  return static_cast<std::uint32_t>(handle);
}

// The list owns the new link; the caller gets a plain pointer. The name check, the choice of
// handle and the insertion share one lock, so two threads cannot end up with the same name or
// handle.
TzeqAMQP1SenderLink* TzeqAMQP1Links::GetNewSenderLink(const std::string& aName, std::uint32_t aHandleMax) {
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  if (Find(aName)) throw Exception(Format("Link %s already exists.", {aName}));
  const std::uint32_t handle = FreeHandle(aName, aHandleMax);
  auto link = std::make_unique<TzeqAMQP1SenderLink>();
  Bind(link.get());
  // A link asked for without a name gets a generated one, so that it can be told from other
  // unnamed links.
  link->SetName(aName.empty() ? NewGuidText() : aName);
  link->SetHandle(handle);
  TzeqAMQP1SenderLink* result = link.get();
  Add(std::move(link));
  return result;
}

TzeqAMQP1ReceiverLink* TzeqAMQP1Links::GetNewReceiverLink(const std::string& aName,
                                                          std::uint32_t aHandleMax) {
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  if (Find(aName)) throw Exception(Format("Link %s already exists.", {aName}));
  const std::uint32_t handle = FreeHandle(aName, aHandleMax);
  auto link = std::make_unique<TzeqAMQP1ReceiverLink>();
  Bind(link.get());
  link->SetName(aName.empty() ? NewGuidText() : aName);
  link->SetHandle(handle);
  TzeqAMQP1ReceiverLink* result = link.get();
  Add(std::move(link));
  return result;
}

TzeqAMQP1Link* TzeqAMQP1Links::GetLink(std::uint32_t aHandle) {
  return FindIf([aHandle](TzeqAMQP1Link* aLink) { return aLink->Handle() == aHandle; });
}

// Looks a link up by the number the peer chose, which is independent of this side's handle. Links
// not attached are skipped, as the remote handle stored in them does not count.
TzeqAMQP1Link* TzeqAMQP1Links::GetLinkByRemoteHandle(std::uint32_t aHandle) {
  return FindIf(
      [aHandle](TzeqAMQP1Link* aLink) { return aLink->Attached() && aLink->RemoteHandle() == aHandle; });
}

// Adds a link made elsewhere. Unlike the GetNew methods it picks neither name nor handle, so the
// caller has to set both beforehand. A name already in the list throws; false is never returned.
bool TzeqAMQP1Links::AddLink(TzeqAMQP1Link* aLink) {
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  if (Find(aLink->Name())) throw Exception(Format("Link %s already exists.", {aLink->Name()}));
  Bind(aLink);
  Add(aLink);
  return true;
}

// The link's own events end here and go out again with the list as the sender, so a handler on the
// list has to take the link from the other arguments.
void TzeqAMQP1Links::OnLinkDeliveryEvent(void*, TzeqAMQP1Delivery* aDelivery) {
  DoDeliveryEvent(aDelivery);
}

void TzeqAMQP1Links::OnLinkMessageEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                        TzeqAMQP1Message* aMessage,
                                        TzeqAMQP1MessageDeliveryState& DeliveryState) {
  DoMessageEvent(aSession, aLink, aMessage, DeliveryState);
}

void TzeqAMQP1Links::OnLinkCommandEvent(void*, TzeqAMQP1DescribedList* aCommand) {
  DoCommandEvent(aCommand);
}

void TzeqAMQP1Links::OnLinkExceptionEvent(void*, const Exception& E) {
  DoExceptionEvent(E);
}

void TzeqAMQP1Links::DoDeliveryEvent(TzeqAMQP1Delivery* aDelivery) {
  if (OnDelivery) OnDelivery(this, aDelivery);
}

void TzeqAMQP1Links::DoMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                    TzeqAMQP1Message* aMessage,
                                    TzeqAMQP1MessageDeliveryState& DeliveryState) {
  if (OnMessage) OnMessage(this, aSession, aLink, aMessage, DeliveryState);
}

void TzeqAMQP1Links::DoCommandEvent(TzeqAMQP1DescribedList* aCommand) {
  if (OnCommand) OnCommand(this, aCommand);
}

void TzeqAMQP1Links::DoExceptionEvent(const Exception& E) {
  if (OnException) OnException(this, E);
}

}  // namespace zeq
