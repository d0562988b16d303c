// The delivery side of a session: received transfers and dispositions, the
// flows it sends, settlement of received messages, the hand-off of written
// deliveries, GetMessage and the waiter of sends.
#include <chrono>
#include <exception>
#include <typeinfo>

#include "zeqAMQP1_Session.h"
#include "zeqSysUtils.h"

namespace zeq {

namespace {

// dynamic_cast for the casts made once or twice per message: an object of
// exactly T (the usual case) is taken as it is; anything else (a subclass,
// another class) goes through dynamic_cast.
template <class T, class B>
T* CastTo(B* aObject) {
  if (aObject != nullptr && typeid(*aObject) == typeid(T)) return static_cast<T*>(aObject);
  return dynamic_cast<T*>(aObject);
}

const char* FrameDeliveryStateName(TzeqAMQP1FrameDeliveryStates aState) {
  switch (aState) {
    case amqp1fdtsAccepted:
      return "ACCEPTED";
    case amqp1fdtsRejected:
      return "REJECTED";
    case amqp1fdtsReleased:
      return "RELEASED";
    case amqp1fdtsModified:
      return "MODIFIED";
    case amqp1fdtsReceived:
      return "RECEIVED";
    case amqp1fdtsDeclared:
      return "DECLARED";
  }
  return "";
}

bool SettledBySender(const TzeqAMQP1Delivery* aDelivery) {
  switch (aDelivery->SndSettleMode()) {
    case amqp1ssmUnsettled:
      return false;
    case amqp1ssmSettled:
      return true;
    default:
      return aDelivery->Settled();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TzeqAMQP1Await_Session

TzeqAMQP1FrameDeliveryStates TzeqAMQP1Await_Session::DeliveryState() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FDeliveryState;
}

void TzeqAMQP1Await_Session::SetDeliveryState(TzeqAMQP1FrameDeliveryStates aValue) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FDeliveryState = aValue;
}

void TzeqAMQP1Await_Session::Expect(const std::string& aMessageId) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FExpected = aMessageId;
  FExpectedState = amqp1fdtsAccepted;
  FExpectedFailure.clear();
}

void TzeqAMQP1Await_Session::Fail(const std::string& aId, const std::string& aReason) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (aId != FExpected) return;
    FExpectedFailure = aReason;
  }
  // Either wait (written, or answered) ends.
  TzeqAMQP1Await::Mark(amqp1amSendMessage, aId);
  TzeqAMQP1Await::Mark(amqp1amSendMessageAck, aId);
}

void TzeqAMQP1Await_Session::Mark(TzeqAMQP1AwaitMethods aMethod, const std::string& aId,
                                  TzeqAMQP1FrameDeliveryStates aState) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (aMethod == amqp1amSendMessageAck) {
      FDeliveryState = aState;
      if (aId == FExpected) FExpectedState = aState;
    }
  }
  TzeqAMQP1Await::Mark(aMethod, aId);
}

bool TzeqAMQP1Await_Session::DoExecute(const std::string& aAwaitId, TzeqAMQP1MethodOptions* aOptions) {
  const bool found = TzeqAMQP1Await::DoExecute(aAwaitId, aOptions);
  if (!found || !aOptions || !aOptions->Await()) return found;
  TzeqAMQP1FrameDeliveryStates state;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    state = aAwaitId == FExpected ? FExpectedState : FDeliveryState;
    if (aAwaitId == FExpected) failure = FExpectedFailure;
  }
  if (!failure.empty()) throw TzeqAMQP1Exception(failure);
  if (aOptions->Method() != amqp1amSendMessageAck) return found;
  if (state != amqp1fdtsAccepted && state != amqp1fdtsReceived)
    throw TzeqAMQP1Exception(
        Format("The Delivery State of the MessageId %s is %s.", {aAwaitId, FrameDeliveryStateName(state)}));
  return found;
}

// ---------------------------------------------------------------------------
// Received transfers

void TzeqAMQP1Session::DoReadTransfer(TzeqAMQP1Frame* aFrame) {
  auto* transfer = CastTo<TzeqAMQP1FrameTransfer>(aFrame->Body().Command());
  if (!transfer) return;
  // The flows and settlements written here leave with the rest of the
  // reader's pass (the handler itself writes at once).
  TzeqAMQP1SessionThreadBase::TDeferWrites defer(PassDeferral());
  // Every transfer frame moves the session's incoming counters.
  FNextIncomingId.Inc();
  FIncomingWindow.Dec();
  TzeqAMQP1Link* attached = FLinks.GetLinkByRemoteHandle(transfer->Handle());
  if (!attached)
    throw TzeqAMQP1SessionError(
        "amqp:session:unattached-handle",
        Format("The peer sent a transfer for the handle %d, which no link is attached to.",
               static_cast<std::int64_t>(transfer->Handle())));
  auto* link = CastTo<TzeqAMQP1ReceiverLink>(attached);
  if (!link) return;
  // Delivery-ids are per session: a transfer begins a delivery when it
  // carries one not seen yet.
  const auto beginsDelivery = [this, transfer] {
    if (!transfer->HasDeliveryId()) return false;
    const std::uint32_t id = transfer->DeliveryId();
    return FIncomingDeliveryId < 0 ||
           static_cast<std::int32_t>(id - static_cast<std::uint32_t>(FIncomingDeliveryId)) > 0;
  };
  if (link->DetachedWithError()) {
    // What the peer sent before it saw this side's detach of the link (for
    // an error) is dropped; a delivery that begins here is given back.
    if (!link->CurrentDelivery() && beginsDelivery()) {
      FIncomingDeliveryId = transfer->DeliveryId();
      if (!transfer->Settled()) ReleaseUnshown(transfer->DeliveryId());
    }
    // The frames dropped count against the session's window all the same:
    // it is reopened for the other links (by a flow of the session alone).
    if (FIncomingWindow.Value() == 0) DoSendFlowWindow(nullptr, FWindowSize);
    return;
  }
  if (FIncomingWindow.Value() == 0) {
    if (link->ReadMode() == amqp1srmAuto)
      DoSendFlow(link, 0);
    else
      DoSendWindowFlow(link);
  }
  // A multi-frame delivery belongs to its link: deliveries of different
  // links may interleave frame by frame. A transfer starts a delivery when
  // its link has none in progress and it carries a delivery-id not seen yet.
  TzeqAMQP1Delivery* delivery = nullptr;
  if (!link->CurrentDelivery() && transfer->HasDeliveryId()) {
    const std::uint32_t id = transfer->DeliveryId();
    if (beginsDelivery()) {
      FIncomingDeliveryId = id;
      auto created = std::make_unique<TzeqAMQP1Delivery>();
      created->SetID(NewDeliveryName());
      created->SetDeliveryId(id);
      created->SetDeliveryTag(transfer->TakeDeliveryTag());
      created->SetSettled(transfer->Settled());
      created->SetBatchable(transfer->Batchable());
      created->SetHandle(link->Handle());
      created->SetLink(link);
      delivery = created.get();
      link->AddDelivery(created.release());
    }
  }
  transfer->SetFirst(delivery != nullptr);
  TzeqAMQP1Delivery* target = delivery ? delivery : link->CurrentDelivery();
  FCurrentDelivery = target;
  // The delivery may be freed while the link handles it (beyond the link's
  // max-message-size): what the detach then gives back.
  const std::int64_t targetUnsettled = target && !target->Settled() ? target->DeliveryId() : -1;
  const bool drainPending = link->DrainPending();
  try {
    // The payload keeps the frame's buffer (the frame is done with after this).
    link->DoReadTransfer(delivery, transfer, aFrame->BytesRead().TakeRemaining());
    if (drainPending && !link->DrainPending()) {
      // The delivery answered a drain that a GetMessage may wait for.
      std::lock_guard<std::mutex> lock(FSyncLock);
      FSyncCond.notify_all();
    }
  } catch (const TzeqAMQP1LinkError& E) {
    // The link's limit was broken (the delivery is freed): the link ends at
    // once, with the condition.
    FCurrentDelivery = nullptr;
    DetachWithError(link, {E.Condition(), E.Message(), ""}, targetUnsettled);
    return;
  } catch (...) {
    FCurrentDelivery = nullptr;
    // A complete delivery that could not be handled (its message does not
    // decode) is rejected, so it is not left unsettled for ever.
    if (target && !transfer->More() && link->Deliveries().IndexOfItem(target) >= 0) {
      if (link->CurrentDelivery() == target) link->SetCurrentDelivery(nullptr);
      TzeqAMQP1FrameRejected rejected;
      rejected.Error().SetCondition("amqp:decode-error");
      TzeqAMQP1FrameDisposition disposition;
      disposition.SetRole(true);
      disposition.SetFirst(target->DeliveryId());
      disposition.SetSettled(true);
      disposition.SetState(&rejected);
      disposition.SetFreeState(false);
      link->RemoveDelivery(target);
      DoSendCommand(&disposition);
    }
    throw;
  }
  FCurrentDelivery = nullptr;
}

// ---------------------------------------------------------------------------
// Received dispositions

void TzeqAMQP1Session::DoReadDisposition(TzeqAMQP1Frame* aFrame) {
  auto* disposition = dynamic_cast<TzeqAMQP1FrameDisposition*>(aFrame->Body().Command());
  if (!disposition) return;
  const std::uint32_t first = disposition->First();
  const std::uint32_t last = disposition->Last();
  // A range may wrap past 2^32 - 1 to 0: ids compare modulo 2^32.
  const bool ranged = disposition->HasLast() && last != first;
  const auto covers = [&](std::uint32_t aId) {
    return aId == first || (ranged && aId - first <= last - first);
  };
  // Delivery-ids are per direction. The peer as sender settling deliveries
  // this side received (receiver settle mode second) ends them here.
  if (!disposition->Role()) {
    if (!disposition->Settled()) return;
    std::lock_guard<std::mutex> lock(FAwaitingLock);
    for (auto it = FAwaitingSettlement.begin(); it != FAwaitingSettlement.end();)
      it = covers(it->first) ? FAwaitingSettlement.erase(it) : std::next(it);
    return;
  }
  TzeqAMQP1DeliveryState* deliveryState = disposition->State();
  // Without a state an unsettled disposition decides nothing yet; a settled
  // one ends the delivery, taken as accepted (the peer received it and keeps
  // no further state, and this side's source declares no default outcome).
  if (!deliveryState && !disposition->Settled()) return;
  const TzeqAMQP1FrameDeliveryStates kind =
      deliveryState ? deliveryState->DeliveryState() : amqp1fdtsAccepted;
  std::uint32_t count = ranged ? last - first + 1 : 1;

  std::lock_guard<TzeqCriticalSection> lock(FOutgoingDeliveries.CS());
  std::vector<int> finished;
  // A handler that raises does not stop the bookkeeping: every delivery the
  // disposition covers is still reported and finished; the first failure is
  // raised afterwards.
  std::exception_ptr failure;
  const int total = FOutgoingDeliveries.Count();
  for (int i = 0; i < total && count > 0; ++i) {
    TzeqAMQP1Delivery* delivery = FOutgoingDeliveries.Items(i);
    if (!covers(delivery->DeliveryId())) continue;
    FAwait.Mark(amqp1amSendMessageAck, delivery->MessageId(), kind);
    try {
      DoMessageDispositionEvent(delivery->Link(), disposition, delivery->MessageId());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (kind != amqp1fdtsReceived) finished.push_back(i);
    --count;
  }
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) FOutgoingDeliveries.Delete(*it);
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Flows

void TzeqAMQP1Session::SendLinkFlow(TzeqAMQP1Link* aLink, std::uint32_t aCredit, bool aDrain) {
  // Under the hand-off lock, which CloseLink holds while it detaches: no
  // flow for a link follows its detach.
  std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
  if (aLink && (aLink->Closed() || aLink->Detached())) return;
  TzeqAMQP1FrameFlow flow;
  if (auto* receiver = dynamic_cast<TzeqAMQP1ReceiverLink*>(aLink)) {
    // Never more than the link still wants.
    aCredit = receiver->CreditWithinLimit(aCredit);
    if (receiver->CreditLimit() == 0) receiver->SetCreditLimit(FCreditSize / 2);
    receiver->CreditConsumed().SetValue(0);
  }
  if (aLink) {
    aLink->Credit().SetValue(aCredit);
    flow.SetDeliveryCount(aLink->DeliveryCount().Value());
    flow.SetHandle(aLink->Handle());
    flow.SetHasHandle(true);
  }
  flow.SetNextOutgoingId(NextOutgoingId());
  // This side's own outgoing-window (what its begin announced), not what
  // the peer still takes.
  flow.SetOutgoingWindow(FWindowSize);
  flow.SetNextIncomingId(FNextIncomingId.Value());
  FIncomingWindow.SetValue(FWindowSize);
  flow.SetIncomingWindow(FWindowSize);
  flow.SetLinkCredit(aCredit);
  flow.SetDrain(aDrain);
  DoSendCommand(&flow);
}

void TzeqAMQP1Session::DoSendFlow(TzeqAMQP1Link* aLink, std::uint32_t aCredit) {
  SendLinkFlow(aLink, aCredit > 0 ? aCredit : FCreditSize, false);
}

void TzeqAMQP1Session::DoSendFlowWindow(TzeqAMQP1Link* aLink, std::uint32_t aWindow) {
  std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
  if (aLink && (aLink->Closed() || aLink->Detached())) return;
  TzeqAMQP1FrameFlow flow;
  std::uint32_t credit = FCreditSize;
  if (auto* receiver = dynamic_cast<TzeqAMQP1ReceiverLink*>(aLink)) {
    credit = receiver->CreditWithinLimit(credit);
    if (receiver->CreditLimit() == 0) receiver->SetCreditLimit(FCreditSize / 2);
    receiver->CreditConsumed().SetValue(0);
  }
  if (aLink) {
    aLink->Credit().SetValue(credit);
    flow.SetDeliveryCount(aLink->DeliveryCount().Value());
    flow.SetHandle(aLink->Handle());
    flow.SetHasHandle(true);
  }
  flow.SetNextOutgoingId(NextOutgoingId());
  flow.SetOutgoingWindow(FWindowSize);
  flow.SetNextIncomingId(FNextIncomingId.Value());
  FIncomingWindow.SetValue(aWindow);
  flow.SetIncomingWindow(aWindow);
  flow.SetLinkCredit(credit);
  DoSendCommand(&flow);
}

void TzeqAMQP1Session::DoSendWindowFlow(TzeqAMQP1Link* aLink) {
  std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
  if (aLink->Closed() || aLink->Detached()) return;
  TzeqAMQP1FrameFlow flow;
  flow.SetDeliveryCount(aLink->DeliveryCount().Value());
  flow.SetHandle(aLink->Handle());
  flow.SetHasHandle(true);
  flow.SetNextOutgoingId(NextOutgoingId());
  flow.SetOutgoingWindow(FWindowSize);
  flow.SetNextIncomingId(FNextIncomingId.Value());
  FIncomingWindow.SetValue(FWindowSize);
  flow.SetIncomingWindow(FWindowSize);
  flow.SetLinkCredit(aLink->Credit().Value());
  DoSendCommand(&flow);
}

void TzeqAMQP1Session::SendSenderFlow(TzeqAMQP1SenderLink* aLink, bool aEcho) {
  // The hand-off lock (the writer holds it through a pass) before the
  // link's pending lock, as a sent event's handler that sends takes them.
  std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
  if (aLink->Closed() || aLink->Detached()) return;
  std::lock_guard<TzeqCriticalSection> pending(aLink->PendingDeliveries().CS());
  bool drained = false;
  if (aLink->Drain() && aLink->Credit().Value() > 0 && aLink->PendingDeliveries().Count() == 0) {
    if (FThreadWrite->HasQueuedFor(aLink)) {
      // Counted deliveries are still to be written: the writer answers
      // once it has written them.
      aLink->SetDrainOwed(true);
    } else {
      // Nothing to send: the unused credit is given up by counting past it.
      aLink->SetDrainOwed(false);
      aLink->DeliveryCount().SetValue(aLink->DeliveryCount().Value() + aLink->Credit().Value());
      aLink->Credit().SetValue(0);
      drained = true;
    }
  }
  if (!drained && !aEcho) return;
  TzeqAMQP1FrameFlow flow;
  flow.SetNextIncomingId(FNextIncomingId.Value());
  flow.SetIncomingWindow(FIncomingWindow.Value());
  flow.SetNextOutgoingId(NextOutgoingId());
  flow.SetOutgoingWindow(FWindowSize);
  flow.SetHandle(aLink->Handle());
  flow.SetHasHandle(true);
  flow.SetDeliveryCount(aLink->DeliveryCount().Value());
  flow.SetLinkCredit(aLink->Credit().Value());
  flow.SetAvailable(static_cast<std::uint32_t>(aLink->PendingDeliveries().Count()));
  flow.SetDrain(aLink->Drain());
  DoSendCommand(&flow);
}

std::size_t TzeqAMQP1Session::AwaitingSettlement() {
  std::lock_guard<std::mutex> lock(FAwaitingLock);
  return FAwaitingSettlement.size();
}

// ---------------------------------------------------------------------------
// Settling received messages

void TzeqAMQP1Session::OnLinkMessageEvent(void*, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                          TzeqAMQP1Message* aMessage,
                                          TzeqAMQP1MessageDeliveryState& DeliveryState) {
  // Closing the link or the session waits until the message is settled.
  TSettlement settlement(FSettleLock, -1);
  TzeqAMQP1Delivery* delivery = aMessage->Delivery();
  // Freed (with its message) however the handling ends.
  struct RemoveOnExit {
    TzeqAMQP1ReceiverLink* Link;
    TzeqAMQP1Delivery* Delivery;
    ~RemoveOnExit() {
      if (Link && Delivery) Link->RemoveDelivery(Delivery);
    }
  } remove{aLink, delivery};
  // After this side has ended the session or closed the link, an unsettled
  // message can no longer be settled: the peer will hand it to another
  // receiver, so it is not reported here.
  if ((!CanSettle() || aLink->Closed()) && delivery && !delivery->Settled()) return;
  // A manual link hands a message out only to a waiting GetMessage; one that
  // comes later (its credit outlived a time-out) is kept, unsettled and
  // unreported, for the next one. Decided under the settlement lock, which
  // GetMessage takes after it stops waiting: a message is either handed out
  // and settled before GetMessage returns, or kept.
  const bool manual = aLink->ReadMode() == amqp1srmManual;
  if (manual && delivery && !aLink->SyncWaiting()) {
    aLink->Park(delivery);
    remove.Delivery = nullptr;
    return;
  }
  try {
    // The handler's writes leave at once.
    TzeqAMQP1SessionThreadBase::TDeferWrites now(PassDeferral(), false);
    DoMessageEvent(aSession ? aSession : this, aLink, aMessage, DeliveryState);
  } catch (const Exception& E) {
    // A handler that fails gives the message back to the peer.
    DoExceptionEvent(E);
    DeliveryState.SetState(amqp1mdtsReleased);
  } catch (const std::exception& E) {
    DoExceptionEvent(Exception(E.what()));
    DeliveryState.SetState(amqp1mdtsReleased);
  }
  // A browsing link settles nothing: the peer only copied the message.
  if (aLink->Browse()) {
    if (manual) {
      aLink->CountHandedOut();
      std::lock_guard<std::mutex> lock(FSyncLock);
      FSyncCond.notify_all();
    }
    return;
  }
  switch (DeliveryState.State()) {
    case amqp1mdtsAccepted:
      DoAcceptMessage(aMessage);
      break;
    case amqp1mdtsRejected:
      DoRejectMessage(aMessage, DeliveryState);
      break;
    case amqp1mdtsReleased:
      DoReleaseMessage(aMessage);
      break;
    case amqp1mdtsModified:
      DoModifyMessage(aMessage, DeliveryState);
      break;
    case amqp1mdtsReceived:
      DoReceivedMessage(aMessage, DeliveryState);
      break;
  }
  if (manual) {
    // Handled and settled: the waiting GetMessage returns now.
    FlushSettlements();
    aLink->CountHandedOut();
    std::lock_guard<std::mutex> lock(FSyncLock);
    FSyncCond.notify_all();
  }
}

void TzeqAMQP1Session::DoSettleMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1DeliveryState* aState) {
  TzeqAMQP1Delivery* delivery = aMessage->Delivery();
  // The application settles it later (SettleDelivery).
  if (!delivery || delivery->SettledLater()) return;
  // Receiver settle mode second: the outcome goes out unsettled and the
  // delivery is settled when the peer settles it (a delivery the peer sent
  // settled is settled already).
  auto* receiver = CastTo<TzeqAMQP1ReceiverLink>(delivery->Link());
  const bool second = receiver && receiver->RcvSettleMode() == amqp1rsmSecond && !delivery->Settled();
  const std::uint32_t id = delivery->DeliveryId();
  if (second) {
    std::lock_guard<std::mutex> lock(FAwaitingLock);
    FAwaitingSettlement[id] = receiver;
  }
  // An outcome without fields, settled inside the reader's pass, joins the
  // range open when it follows on from it; the range leaves before any
  // other frame of the session and at the end of the pass at the latest.
  const std::uint8_t code = aState->DescriptorCode();
  TzeqAMQP1SessionWriteDeferral* deferral = PassDeferral();
  if ((code == amqp1dcAccepted || code == amqp1dcReleased) && deferral && deferral->Deferring() &&
      deferral == &FThreadRead->Deferral()) {
    std::lock_guard<std::recursive_mutex> lock(FSettleRangeLock);
    if (FSettleRange.Open && id == FSettleRange.Last + 1 && FSettleRange.Settled == !second &&
        FSettleRange.State == code) {
      FSettleRange.Last = id;
      return;
    }
    const TSettleRange previous = std::exchange(FSettleRange, TSettleRange{true, id, id, !second, code});
    FSettleRangeOpen.store(true, std::memory_order_release);
    if (previous.Open) WriteSettleRange(previous);
    return;
  }
  FlushSettlements();
  TzeqAMQP1FrameDisposition disposition;
  disposition.SetRole(true);
  disposition.SetFirst(id);
  disposition.SetSettled(!second);
  disposition.SetState(aState);
  disposition.SetFreeState(false);
  WriteCommand(&disposition);
}

void TzeqAMQP1Session::FlushSettlements(bool aWaitForWrites) {
  if (!aWaitForWrites && !FSettleRangeOpen.load(std::memory_order_acquire)) return;
  // Under the lock: a range another thread took is out before this returns.
  std::lock_guard<std::recursive_mutex> lock(FSettleRangeLock);
  if (!FSettleRangeOpen.load(std::memory_order_relaxed)) return;
  const TSettleRange range = std::exchange(FSettleRange, TSettleRange{});
  FSettleRangeOpen.store(false, std::memory_order_relaxed);
  if (range.Open) WriteSettleRange(range);
}

void TzeqAMQP1Session::WriteSettleRange(const TSettleRange& aRange) {
  TzeqAMQP1FrameAccepted accepted;
  TzeqAMQP1FrameReleased released;
  TzeqAMQP1FrameDisposition disposition;
  disposition.SetRole(true);
  disposition.SetFirst(aRange.First);
  if (aRange.Last != aRange.First) {
    disposition.SetLast(aRange.Last);
    disposition.SetHasLast(true);
  }
  disposition.SetSettled(aRange.Settled);
  if (aRange.State == amqp1dcAccepted)
    disposition.SetState(&accepted);
  else
    disposition.SetState(&released);
  disposition.SetFreeState(false);
  WriteCommand(&disposition);
}

void TzeqAMQP1Session::ReleaseUnshown(std::uint32_t aDeliveryId) {
  TzeqAMQP1FrameReleased released;
  TzeqAMQP1FrameDisposition disposition;
  disposition.SetRole(true);
  disposition.SetFirst(aDeliveryId);
  disposition.SetSettled(true);
  disposition.SetState(&released);
  disposition.SetFreeState(false);
  DoSendCommand(&disposition);
}

bool TzeqAMQP1Session::SettleDelivery(std::uint32_t aDeliveryId, TzeqAMQP1DeliveryState* aState) {
  if (!CanSettle()) return false;
  TzeqAMQP1FrameDisposition disposition;
  disposition.SetRole(true);
  disposition.SetFirst(aDeliveryId);
  disposition.SetSettled(true);
  disposition.SetState(aState);
  disposition.SetFreeState(false);
  return DoSendCommand(&disposition) > 0;
}

void TzeqAMQP1Session::DoAcceptMessage(TzeqAMQP1Message* aMessage) {
  TzeqAMQP1FrameAccepted accepted;
  DoSettleMessage(aMessage, &accepted);
}

void TzeqAMQP1Session::DoRejectMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState) {
  DoSettleMessage(aMessage, &aState.Rejected());
}

void TzeqAMQP1Session::DoReleaseMessage(TzeqAMQP1Message* aMessage) {
  TzeqAMQP1FrameReleased released;
  DoSettleMessage(aMessage, &released);
}

void TzeqAMQP1Session::DoModifyMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState) {
  DoSettleMessage(aMessage, &aState.Modified());
}

void TzeqAMQP1Session::DoReceivedMessage(TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& aState) {
  DoSettleMessage(aMessage, &aState.Received());
}

// ---------------------------------------------------------------------------
// Written deliveries

void TzeqAMQP1Session::OnDeliverySentEvent(void*, TzeqAMQP1Delivery* aDelivery) {
  auto* link = static_cast<TzeqAMQP1SenderLink*>(aDelivery->Link());
  const std::string messageId = aDelivery->MessageId();
  // The writer holds the hand-off lock (this list's) from the write on, so
  // the peer's disposition is handled only once the delivery is listed.
  if (!SettledBySender(aDelivery)) FOutgoingDeliveries.Add(aDelivery);
  // A drain answer that waited for this link's counted deliveries.
  if (link && link->DrainOwed() && !FThreadWrite->HasQueuedFor(link)) SendSenderFlow(link, false);
  DoMessageSentEvent(link, messageId);
}

void TzeqAMQP1Session::DoMessageSentEvent(TzeqAMQP1SenderLink* aLink, const std::string& aMessageId) {
  FAwait.Mark(amqp1amSendMessage, aMessageId);
  if (OnMessageSent) OnMessageSent(this, this, aLink, aMessageId);
}

// ---------------------------------------------------------------------------
// GetMessage

void TzeqAMQP1Session::OnLinkSyncMessageEvent(void*, TzeqAMQP1Message* aMessage) {
  {
    std::lock_guard<std::mutex> lock(FSyncLock);
    FSyncMessage = aMessage;
  }
  FSyncCond.notify_all();
}

bool TzeqAMQP1Session::GetMessage(const std::string& aLink, int aTimeout) {
  std::lock_guard<std::mutex> serial(FGetMessageLock);
  auto* link = dynamic_cast<TzeqAMQP1ReceiverLink*>(FLinks.GetLink(aLink));
  if (!link) return false;
  // An automatic link has its credit topped up by the session: one message
  // on request would either stop that or let messages in unasked.
  if (link->ReadMode() == amqp1srmAuto)
    throw TzeqAMQP1Exception(Format(
        "The Link %s receives its messages automatically: Get Message needs a link in manual read mode.",
        {aLink}));
  const std::uint64_t before = link->HandedOut();
  // From here until it is unbound, a message that arrives is handed out.
  link->SetOnSyncMessage([](void*, TzeqAMQP1Message*) {});
  bool result = false;
  // Measured on the clock of the session's awaited requests (the engine's).
  const std::shared_ptr<TzeqClock> clock = FAwait.Clock();
  const auto deadline = clock->Now() + std::chrono::milliseconds(aTimeout > 0 ? aTimeout : 0);
  const auto handedOut = [link, before] { return link->HandedOut() > before; };
  // No message can come once the link or the session has gone.
  const auto gone = [this, link] { return link->Closed() || link->Detached() || !Receiving(); };
  try {
    if (link->HasParked()) {
      // A message that came after an earlier time-out is the answer: the
      // reader thread hands it out now.
      FThreadRead->Post([link] { (void)link->DeliverParked(); });
      // Run manually, nobody else runs the reader: the caller does.
      if (FThreadRead->Manual()) FThreadRead->RunWaitingPasses();
    } else {
      // Credit granted while an earlier drain is unanswered would be counted
      // from a stale delivery-count: wait for the peer's answer first.
      bool ready = true;
      if (link->DrainPending()) {
        std::unique_lock<std::mutex> lock(FSyncLock);
        ready = clock->WaitUntil(lock, FSyncCond, deadline, [link, &gone] {
          return !link->DrainPending() || gone();
        }) && !gone();
      }
      // One message through link credit; the session's incoming window
      // stays open for the other links of the session.
      if (ready) SendLinkFlow(link, 1, false);
    }
    if (aTimeout > 0) {
      std::unique_lock<std::mutex> lock(FSyncLock);
      clock->WaitUntil(lock, FSyncCond, deadline, [&] { return handedOut() || gone(); });
      result = handedOut();
    }
  } catch (...) {
    link->SetOnSyncMessage(nullptr);
    throw;
  }
  link->SetOnSyncMessage(nullptr);
  if (!result) {
    // A message being handed out as the wait ended is settled before this
    // returns, and counts; any later one is kept for the next GetMessage.
    auto settlement = HoldSettlement(kSettlementWaitMs);
    result = handedOut();
  }
  // Nothing came in time: the credit stays granted, and a message that comes
  // for it later is kept for the next GetMessage. (Taking the credit back
  // does not work with RabbitMQ 3.10: a drain that completes on a classic
  // queue ends the whole session with amqp:internal-error.)
  return result;
}

}  // namespace zeq
