// Sessions: a session's state, the performatives it sends, and its handling
// of received attach, detach and flow frames (the session list is in
// zeqAMQP1_Session_Sessions.cpp).
#include "zeqAMQP1_Session.h"

#include <charconv>
#include <chrono>

#include "zeqSysUtils.h"

namespace zeq {

std::string SessionStateText(TzeqAMQP1SessionState aState) {
  switch (aState) {
    case amqp1ssUnmapped:
      return "UNMAPPED";
    case amqp1ssBeginSent:
      return "BEGIN_SENT";
    case amqp1ssBeginReceived:
      return "BEGIN_RECEIVED";
    case amqp1ssMapped:
      return "MAPPED";
    case amqp1ssEndReceived:
      return "END_RECEIVED";
    case amqp1ssEndSent:
      return "END_SENT";
    case amqp1ssDiscarding:
      return "DISCARDING";
    case amqp1ssEnd:
      return "END";
  }
  return "";
}

// ---------------------------------------------------------------------------
// TzeqAMQP1MessageDeliveryState

TzeqAMQP1FrameModified& TzeqAMQP1MessageDeliveryState::Modified() {
  if (!FModified) FModified = std::make_unique<TzeqAMQP1FrameModified>();
  return *FModified;
}

TzeqAMQP1FrameReceived& TzeqAMQP1MessageDeliveryState::Received() {
  if (!FReceived) FReceived = std::make_unique<TzeqAMQP1FrameReceived>();
  return *FReceived;
}

TzeqAMQP1FrameRejected& TzeqAMQP1MessageDeliveryState::Rejected() {
  if (!FRejected) FRejected = std::make_unique<TzeqAMQP1FrameRejected>();
  return *FRejected;
}

// ---------------------------------------------------------------------------
// TzeqAMQP1Delivery

TzeqAMQP1Delivery::~TzeqAMQP1Delivery() {
  if (FFreeMessageOnDestroy) std::unique_ptr<TzeqAMQP1Message> owned(F_Message);
}

TzeqAMQP1DeliveryState& TzeqAMQP1Delivery::State() {
  if (!FState) FState = std::make_unique<TzeqAMQP1DeliveryState>();
  return *FState;
}

void TzeqAMQP1Delivery::SetMessage(TzeqAMQP1Message* aMessage) {
  if (FFreeMessageOnDestroy && F_Message != aMessage) std::unique_ptr<TzeqAMQP1Message> owned(F_Message);
  F_Message = aMessage;
  FFreeMessageOnDestroy = false;
}

void TzeqAMQP1Delivery::SetMessageAndFreeOnDestroy(TzeqAMQP1Message* aMessage) {
  SetMessage(aMessage);
  FFreeMessageOnDestroy = aMessage != nullptr;
}

namespace {

// The size of a payload whose first bytes hold a data section that reaches
// past them: the sections before it skipped by their declared sizes, then
// the whole data section. 0 when those bytes show no such section (another
// layout, a symbolic descriptor, a value whose size they do not give).
std::uint64_t DeclaredPayloadSize(const TBytes& aFirst) {
  const std::size_t n = aFirst.size();
  const auto bigEndian = [&aFirst](std::size_t aAt) {
    return (std::uint64_t{aFirst[aAt]} << 24) | (std::uint64_t{aFirst[aAt + 1]} << 16) |
           (std::uint64_t{aFirst[aAt + 2]} << 8) | aFirst[aAt + 3];
  };
  std::uint64_t at = 0;
  while (at + 4 <= n) {
    // A section: descriptor 0x00 0x53 code, then its value's constructor.
    if (aFirst[at] != 0x00 || aFirst[at + 1] != 0x53) return 0;
    const std::uint8_t code = aFirst[at + 2];
    const std::uint8_t format = aFirst[at + 3];
    const std::uint64_t value = at + 4;
    std::uint64_t size;  // the value's bytes after its constructor
    switch (format) {
      case 0x40:  // null
      case 0x45:  // list0
        size = 0;
        break;
      case 0xa0:  // vbin8
      case 0xc0:  // list8
      case 0xc1:  // map8
        if (value + 1 > n) return 0;
        size = 1 + std::uint64_t{aFirst[value]};
        break;
      case 0xb0:  // vbin32
      case 0xd0:  // list32
      case 0xd1:  // map32
        if (value + 4 > n) return 0;
        size = 4 + bigEndian(value);
        break;
      default:
        return 0;
    }
    if (code < 0x70 || code > 0x78) return 0;
    const std::uint64_t end = value + size;
    if (end > n) return code == 0x75 && (format == 0xa0 || format == 0xb0) ? end : 0;
    at = end;
  }
  return 0;
}

// Room kept beyond the data section for what may follow it (a footer).
constexpr std::uint64_t kPayloadTail = 1024;

}  // namespace

void TzeqAMQP1Delivery::AppendPayload(TBytes aPayload, std::uint64_t aLimit) {
  if (aPayload.empty()) return;
  FPayloadSize += aPayload.size();
  if (FWholeReserved) {
    FWhole.insert(FWhole.end(), aPayload.begin(), aPayload.end());
    return;
  }
  const bool first = FPayloadSize == aPayload.size();
  if (first && aLimit != 0) {
    // A large data section declares its length in the first frame: the
    // payload then goes into one buffer of that size as it comes, and is
    // never held twice. Only within the link's limit: the length is the
    // peer's word.
    const std::uint64_t declared = DeclaredPayloadSize(aPayload);
    if (declared > aPayload.size() && declared <= aLimit) {
      FWhole = std::move(aPayload);
      FWhole.reserve(static_cast<std::size_t>(declared + kPayloadTail));
      FWholeReserved = true;
      return;
    }
  }
  if (first)
    FPayload = std::move(aPayload);
  else
    FPayloadMore.push_back(std::move(aPayload));
}

TBytes TzeqAMQP1Delivery::TakePayload() {
  TBytes whole;
  if (FWholeReserved) {
    whole = std::move(FWhole);
    FWhole = TBytes();
    FWholeReserved = false;
  } else if (FPayloadMore.empty()) {
    whole = std::move(FPayload);
  } else {
    // One allocation of the final size; each piece goes as soon as it is
    // copied, so the message is never held much more than twice.
    whole.reserve(static_cast<std::size_t>(FPayloadSize));
    whole.insert(whole.end(), FPayload.begin(), FPayload.end());
    TBytes().swap(FPayload);
    for (TBytes& piece : FPayloadMore) {
      whole.insert(whole.end(), piece.begin(), piece.end());
      TBytes().swap(piece);
    }
  }
  FPayload = TBytes();
  std::vector<TBytes>().swap(FPayloadMore);
  FPayloadSize = 0;
  return whole;
}

std::string NewDeliveryName() {
  static std::atomic<std::uint64_t> counter{0};
  // Written in place: one string, no temporaries (runs once per delivery).
  char text[32] = "delivery_";
  constexpr std::size_t prefix = 9;
  const auto end = std::to_chars(text + prefix, text + sizeof(text), ++counter).ptr;
  return std::string(text, static_cast<std::size_t>(end - text));
}

// ---------------------------------------------------------------------------
// TzeqAMQP1Deliveries

TzeqAMQP1Delivery* TzeqAMQP1Deliveries::GetNewDelivery(const std::string& aName) {
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  if (!aName.empty() && Find(aName)) throw Exception(Format("Delivery %s already exists.", {aName}));
  auto delivery = std::make_unique<TzeqAMQP1Delivery>();
  delivery->SetID(aName.empty() ? NewGuidText() : aName);
  return Add(std::move(delivery));
}

// ---------------------------------------------------------------------------
// TzeqAMQP1Session

TzeqAMQP1Session::TzeqAMQP1Session(TzeqAMQP1SessionRunMode aMode,
                                   std::shared_ptr<TzeqAMQP1SessionOwner> aOwner)
    : FRunMode(aMode) {
  // Reader and writer run on one owner: the connection's, else the session's own.
  if (aMode == amqp1runOwner && !aOwner) aOwner = std::make_shared<TzeqAMQP1SessionOwner>();
  FThreadWrite = std::make_unique<TzeqAMQP1SessionThreadWrite>(aMode, aOwner);
  FThreadWrite->OnCommand = [this](void* Sender, TzeqAMQP1DescribedList* aCommand) {
    OnWriteCommandEvent(Sender, aCommand);
  };
  FThreadWrite->OnDeliverySent = [this](void* Sender, TzeqAMQP1Delivery* aDelivery) {
    OnDeliverySentEvent(Sender, aDelivery);
  };
  FThreadWrite->OnException = [this](void* Sender, const Exception& E) { OnThreadExceptionEvent(Sender, E); };
  FThreadWrite->OnDeliveryFailed = [this](void* Sender, TzeqAMQP1Delivery* aDelivery,
                                          const std::string& aReason) {
    OnDeliveryFailedEvent(Sender, aDelivery, aReason);
  };
  FThreadWrite->SetHandOffLock(&FOutgoingDeliveries.CS());

  FThreadRead = std::make_unique<TzeqAMQP1SessionThreadRead>(aMode, aOwner);
  FThreadRead->OnFrame = [this](void* Sender, TzeqAMQP1Frame* aFrame) { OnReadFrameEvent(Sender, aFrame); };
  FThreadRead->OnPassEnd = [this] { FlushSettlements(); };
  FThreadRead->OnException = [this](void* Sender, const Exception& E) { OnThreadExceptionEvent(Sender, E); };

  FLinks.SetAwait(&FAwait);
  FLinks.OnCommand = [this](void* Sender, TzeqAMQP1DescribedList* aCommand) {
    OnLinkCommandEvent(Sender, aCommand);
  };
  FLinks.OnDelivery = [this](void* Sender, TzeqAMQP1Delivery* aDelivery) {
    OnLinkDeliveryEvent(Sender, aDelivery);
  };
  FLinks.OnException = [this](void* Sender, const Exception& E) { OnLinkExceptionEvent(Sender, E); };
  FLinks.OnMessage = [this](void* Sender, TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                            TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState) {
    OnLinkMessageEvent(Sender, aSession, aLink, aMessage, DeliveryState);
  };
}

TzeqAMQP1Session::~TzeqAMQP1Session() {
  // No thread event may reach the session once it is being destroyed: end
  // both loops and wait for them before any member goes.
  Stop();
  FLinks.Clear();
  FOutgoingDeliveries.Clear();
}

void TzeqAMQP1Session::WakeGetMessage() {
  std::lock_guard<std::mutex> lock(FSyncLock);
  FSyncCond.notify_all();
}

bool TzeqAMQP1Session::Receiving() const {
  const TzeqAMQP1SessionState state = FSessionState.load();
  return !FStopped && (state == amqp1ssBeginSent || state == amqp1ssMapped);
}

void TzeqAMQP1Session::Stop() {
  FStopped = true;
  WakeGetMessage();
  FThreadRead->Terminate();
  FThreadWrite->Terminate();
  FThreadRead->WaitFor();
  FThreadWrite->WaitFor();
}

TzeqAMQP1SessionState TzeqAMQP1Session::SessionState() const {
  return FSessionState.load();
}

void TzeqAMQP1Session::SetOutgoingWindow(std::uint32_t aValue) {
  FThreadWrite->OutgoingWindow().SetValue(aValue);
  FThreadWrite->Wake();
}

void TzeqAMQP1Session::SetRemoteMaxFrameSize(std::uint32_t aValue) {
  FRemoteMaxFrameSize = aValue;
  FThreadWrite->SetRemoteMaxFrameSize(aValue);
}

void TzeqAMQP1Session::AddFrame(TzeqAMQP1Frame* aFrame) {
  aFrame->SetAsync(true);
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> command = aFrame->Body().ExtractCommand();
  if (!command) {
    FThreadRead->AddFrame(aFrame);
    return;
  }
  // The caller may still look at the frame it handed over (its Async flag)
  // after this returns, while the reader thread may already have processed
  // it: the reader gets the frame's content in a frame of its own, and the
  // handed-over one is kept until the next hand-over (or the session's end).
  // By then its caller is done with it: it carries the next frame's content.
  // The content travels in a shell the reader is done with when there is
  // one, so no shell is made on this thread and freed on the reader's; the
  // shell handed over before is then freed here, on the thread that made it.
  std::unique_ptr<TzeqAMQP1Frame> frame;
  std::unique_ptr<TzeqAMQP1Frame> previous;
  {
    std::lock_guard<std::mutex> lock(FShellLock);
    if (FSpareShells.empty()) FThreadRead->TakeSpareFrames(FSpareShells);
    if (!FSpareShells.empty()) {
      frame = std::move(FSpareShells.back());
      FSpareShells.pop_back();
      previous = std::move(FHandedOver);
    } else {
      frame = std::move(FHandedOver);
    }
    FHandedOver.reset(aFrame);
  }
  if (!frame) frame = std::make_unique<TzeqAMQP1Frame>();
  frame->Header() = aFrame->Header();
  frame->Body().SetCommandAndFreeOnDestroy(std::move(command));
  std::swap(frame->BytesRead(), aFrame->BytesRead());
  frame->SetAsync(true);
  FThreadRead->AddFrame(frame.release());
}

TzeqAMQP1SenderLink* TzeqAMQP1Session::CreateSenderLink(const std::string& aName) {
  TzeqAMQP1SenderLink* link = FLinks.GetNewSenderLink(aName, FHandleMax);
  link->SetChannel(FChannel);
  return link;
}

TzeqAMQP1ReceiverLink* TzeqAMQP1Session::CreateReceiverLink(const std::string& aName) {
  TzeqAMQP1ReceiverLink* link = FLinks.GetNewReceiverLink(aName, FHandleMax);
  link->SetChannel(FChannel);
  link->OnFlow = [this, link](void*, std::uint32_t aCredit) { OnLinkFlowEvent(link, aCredit); };
  return link;
}

bool TzeqAMQP1Session::CloseLink(const std::string& aName, const std::string& aError) {
  return DoCloseLink(aName, aError);
}

TzeqAMQP1Session::TSettlement TzeqAMQP1Session::HoldSettlement(int aTimeoutMs) {
  TSettlement settlement(FSettleLock, aTimeoutMs);
  // What the reader's pass settled leaves before whatever the holder writes.
  if (settlement.Owned()) FlushSettlements(true);
  return settlement;
}

bool TzeqAMQP1Session::TSettleLock::Lock(int aTimeoutMs) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FLock);
  const auto free = [&] { return FDepth == 0 || FOwner == self; };
  if (!free()) {
    ++FWaiters;
    bool taken = true;
    if (aTimeoutMs < 0)
      FFree.wait(lock, free);
    else
      taken = FFree.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), free);
    --FWaiters;
    if (!taken) return false;
  }
  FOwner = self;
  ++FDepth;
  return true;
}

void TzeqAMQP1Session::TSettleLock::Unlock() {
  bool waiters = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (--FDepth == 0) FOwner = std::thread::id();
    waiters = FWaiters > 0;
  }
  if (waiters) FFree.notify_all();
}

namespace {

TzeqAMQP1SessionState NextSessionState(TzeqAMQP1SessionState aCurrent, TzeqAMQP1SessionState aEvent) {
  switch (aCurrent) {
    case amqp1ssUnmapped:
      if (aEvent == amqp1ssBeginSent || aEvent == amqp1ssBeginReceived) return aEvent;
      break;
    case amqp1ssBeginSent:
      if (aEvent == amqp1ssBeginReceived) return amqp1ssMapped;
      // Ended before the peer's begin came: the begin that follows maps
      // nothing, and the peer's end completes the end.
      if (aEvent == amqp1ssEndSent || aEvent == amqp1ssDiscarding) return aEvent;
      break;
    case amqp1ssBeginReceived:
      if (aEvent == amqp1ssBeginSent) return amqp1ssMapped;
      break;
    case amqp1ssMapped:
      if (aEvent == amqp1ssEndReceived || aEvent == amqp1ssEndSent || aEvent == amqp1ssDiscarding)
        return aEvent;
      break;
    case amqp1ssEndReceived:
      if (aEvent == amqp1ssEndSent) return amqp1ssEnd;
      break;
    case amqp1ssEndSent:
    case amqp1ssDiscarding:
      if (aEvent == amqp1ssEndReceived) return amqp1ssEnd;
      break;
    case amqp1ssEnd:
      break;
  }
  return aCurrent;
}

}  // namespace

TzeqAMQP1SessionState TzeqAMQP1Session::DoSessionState(TzeqAMQP1SessionState aState) {
  // The connection's reading thread (the peer's begin and end) and a request
  // (our end) may move the state at the same moment: compare and swap.
  TzeqAMQP1SessionState current = FSessionState.load();
  if (aState == amqp1ssEnd) {
    FSessionState = amqp1ssEnd;
  } else {
    while (!FSessionState.compare_exchange_weak(current, NextSessionState(current, aState))) {
    }
  }
  if (!Receiving()) WakeGetMessage();
  return current;
}

void TzeqAMQP1Session::RestoreSessionState(TzeqAMQP1SessionState aBefore, TzeqAMQP1SessionState aEvent) {
  TzeqAMQP1SessionState moved = NextSessionState(aBefore, aEvent);
  if (moved != aBefore) FSessionState.compare_exchange_strong(moved, aBefore);
}

bool TzeqAMQP1Session::CanSettle() const {
  const TzeqAMQP1SessionState state = FSessionState.load();
  return !FClosing && (state == amqp1ssBeginSent || state == amqp1ssMapped || state == amqp1ssEndReceived);
}

bool TzeqAMQP1Session::HandOver(int aTimeoutMs) {
  FClosing = true;
  return HoldSettlement(aTimeoutMs).Owned();
}

bool TzeqAMQP1Session::WaitFramesHandled(int aTimeoutMs) {
  return FThreadRead->WaitHandled(aTimeoutMs);
}

void TzeqAMQP1Session::FailUnsent(const std::string& aReason) {
  // Queued for the writer, then waiting on their links for credit: the
  // order in which they were handed over.
  std::vector<std::unique_ptr<TzeqAMQP1Delivery>> unsent = FThreadWrite->TakeQueued();
  for (auto& delivery : unsent) TzeqAMQP1SessionThreadWrite::ReleaseQueued(delivery.get());
  std::vector<TzeqAMQP1SenderLink*> senders;
  FLinks.ForEach([&senders](TzeqAMQP1Link* aLink) {
    if (auto* sender = dynamic_cast<TzeqAMQP1SenderLink*>(aLink)) senders.push_back(sender);
  });
  for (TzeqAMQP1SenderLink* sender : senders) {
    sender->StopPendingWaits();  // a send waiting for room fails
    for (auto& pending : sender->TakePending()) unsent.push_back(std::move(pending));
  }
  for (auto& delivery : unsent) {
    try {
      OnDeliveryFailedEvent(this, delivery.get(), aReason);
    } catch (const Exception& E) {
      DoExceptionEvent(E);
    } catch (const std::exception& E) {
      DoExceptionEvent(Exception(E.what()));
    }
  }
  FAwait.Abandon(aReason);
}

void TzeqAMQP1Session::OnDeliveryFailedEvent(void*, TzeqAMQP1Delivery* aDelivery,
                                             const std::string& aReason) {
  FAwait.Fail(aDelivery->MessageId(), aReason);
  DoMessageSendFailedEvent(static_cast<TzeqAMQP1SenderLink*>(aDelivery->Link()), aDelivery->MessageId(),
                           aReason);
}

void TzeqAMQP1Session::DoMessageSendFailedEvent(TzeqAMQP1SenderLink* aLink, const std::string& aMessageId,
                                                const std::string& aReason) {
  if (OnMessageSendFailed) OnMessageSendFailed(this, this, aLink, aMessageId, aReason);
}

int TzeqAMQP1Session::DoSendCommand(TzeqAMQP1DescribedList* aCommand) {
  // Settlements made before this frame leave before it.
  FlushSettlements();
  return WriteCommand(aCommand);
}

int TzeqAMQP1Session::WriteCommand(TzeqAMQP1DescribedList* aCommand) {
  switch (FSessionState.load()) {
    case amqp1ssBeginSent:
    case amqp1ssMapped:
    case amqp1ssEndReceived:
      break;
    case amqp1ssEndSent:
    case amqp1ssDiscarding:
    case amqp1ssEnd:
      // This side has ended the session: what it still owes (flows,
      // dispositions) is dropped; a transfer is not written, which its
      // sender hears.
      if ((aCommand->DescriptorCode() & 0x7F) == 0x14)
        throw TzeqAMQP1NotWrittenException(Format("The session %s has ended.", {ID()}));
      return 0;
    default:
      throw TzeqAMQP1Exception(Format("The Session State %s does not allow to send any frame.",
                                      {SessionStateText(FSessionState.load())}));
  }
  int bytesSent = 0;
  if (OnSendCommand) OnSendCommand(this, this, aCommand, bytesSent);
  return bytesSent;
}

bool TzeqAMQP1Session::InOwnThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return (FThreadRead && FThreadRead->ThreadID() == self) ||
         (FThreadWrite && FThreadWrite->ThreadID() == self);
}

TzeqAMQP1SessionWriteDeferral* TzeqAMQP1Session::PassDeferral() {
  const std::thread::id self = std::this_thread::get_id();
  if (FThreadRead && FThreadRead->ThreadID() == self) return &FThreadRead->Deferral();
  if (FThreadWrite && FThreadWrite->ThreadID() == self) return &FThreadWrite->Deferral();
  return nullptr;
}

int TzeqAMQP1Session::RunPasses() {
  int total = 0;
  for (;;) {
    // The reader's flows open the writer's window; the writer's sent
    // events may leave work for the reader (a drain answer, a posted task).
    const int passes = FThreadRead->RunWaitingPasses() + FThreadWrite->RunWaitingPasses();
    if (passes == 0) return total;
    total += passes;
  }
}

void TzeqAMQP1Session::OnWriteCommandEvent(void*, TzeqAMQP1DescribedList* aCommand) {
  DoSendCommand(aCommand);
}

void TzeqAMQP1Session::OnReadFrameEvent(void*, TzeqAMQP1Frame* aFrame) {
  DoReadFrame(aFrame);
}

void TzeqAMQP1Session::OnThreadExceptionEvent(void*, const Exception& E) {
  if (OnException) OnException(this, E);
}

void TzeqAMQP1Session::OnLinkDeliveryEvent(void*, TzeqAMQP1Delivery* aDelivery) {
  FThreadWrite->AddDelivery(aDelivery);
}

void TzeqAMQP1Session::OnLinkFlowEvent(void* Sender, std::uint32_t) {
  auto* link = static_cast<TzeqAMQP1ReceiverLink*>(Sender);
  if (link && link->ReadMode() == amqp1srmAuto) DoSendFlow(link, 0);
}

void TzeqAMQP1Session::OnLinkCommandEvent(void*, TzeqAMQP1DescribedList* aCommand) {
  DoSendCommand(aCommand);
}

void TzeqAMQP1Session::OnLinkExceptionEvent(void*, const Exception& E) {
  // A message its link refused to take is a send that failed, not a fault
  // of the connection.
  if (const auto* refused = dynamic_cast<const TzeqAMQP1MessageRefusedException*>(&E)) {
    DoMessageSendFailedEvent(refused->Link(), refused->MessageId(), refused->Message());
    return;
  }
  DoExceptionEvent(E);
}

void TzeqAMQP1Session::DoReadFrame(TzeqAMQP1Frame* aFrame) {
  switch (FSessionState.load()) {
    case amqp1ssUnmapped:
    case amqp1ssBeginSent:
      throw TzeqAMQP1Exception(Format("The Session State %s does not allow to send any frame.",
                                      {SessionStateText(FSessionState.load())}));
    case amqp1ssDiscarding:
    case amqp1ssEndReceived:
    case amqp1ssEnd:
      // Frames the peer sent before its end (or after ours) still sit in the
      // queue when the session ends; they are dropped.
      return;
    default:
      break;
  }
  TzeqAMQP1RestrictedDescribed* command = aFrame->Body().Command();
  if (!command) return;
  const std::uint8_t code = command->DescriptorCode() & 0x7F;
  try {
    switch (code) {
      case 0x12:
        DoReadAttach(aFrame);
        break;
      case 0x13:
        DoReadFlow(aFrame);
        break;
      case 0x14:
        DoReadTransfer(aFrame);
        break;
      case 0x15:
        DoReadDisposition(aFrame);
        break;
      case 0x16:
        DoReadDetach(aFrame);
        break;
      default:
        throw Exception(Format("Command not supported %d", static_cast<std::int64_t>(code)));
    }
  } catch (const TzeqAMQP1SessionError& E) {
    // The peer broke the session's rules: it is told at once, with the
    // condition, by an end; what it sends until its answering end is
    // discarded.
    EndWithError({E.Condition(), E.Message(), ""});
  }
}

bool TzeqAMQP1Session::EndWithError(const TzeqAMQP1RecordError& aError) {
  TzeqAMQP1FrameEnd end;
  end.Error().SetCondition(aError.Condition);
  end.Error().SetDescription(aError.Description);
  end.Error().SetInfo(aError.Info);
  {
    // A message being handed to the application is settled before the end,
    // and no transfer of the writer follows it.
    auto settlement = HoldSettlement(kSettlementWaitMs);
    std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
    // The state moves before the end leaves (the peer's answering end may
    // be read before the write returns); a session ending already (this
    // side's end or the peer's) gets no second end.
    const TzeqAMQP1SessionState before = DoSessionState(amqp1ssDiscarding);
    if (before != amqp1ssMapped && before != amqp1ssBeginSent) return false;
    FEndedWithError = true;
    // Written past the state check of DoSendCommand, which refuses every
    // frame once the session is discarding.
    int bytesSent = 0;
    if (OnSendCommand) OnSendCommand(this, this, &end, bytesSent);
  }
  WakeGetMessage();
  DoSessionErrorEvent(&end);
  return true;
}

void TzeqAMQP1Session::DetachWithError(TzeqAMQP1Link* aLink, const TzeqAMQP1RecordError& aError,
                                       std::int64_t aDropped) {
  TzeqAMQP1FrameDetach detach;
  detach.SetHandle(aLink->Handle());
  detach.SetClosed(true);
  detach.Error().SetCondition(aError.Condition);
  detach.Error().SetDescription(aError.Description);
  detach.Error().SetInfo(aError.Info);
  {
    auto settlement = HoldSettlement(kSettlementWaitMs);
    // Under the writer's hand-off lock: no transfer or flow for the link
    // follows its detach.
    std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
    if (aLink->Closed()) return;
    aLink->SetClosed(true);
    aLink->SetDetachedWithError(true);
    std::vector<std::uint32_t> unshown;
    if (aDropped >= 0) unshown.push_back(static_cast<std::uint32_t>(aDropped));
    if (auto* receiver = dynamic_cast<TzeqAMQP1ReceiverLink*>(aLink)) {
      // Kept for a GetMessage, or still coming: none was shown.
      receiver->ClearParked();
      receiver->SetCurrentDelivery(nullptr);
      receiver->Deliveries().ForEach([&unshown](TzeqAMQP1Delivery* aDelivery) {
        if (!aDelivery->Settled()) unshown.push_back(aDelivery->DeliveryId());
      });
      receiver->Deliveries().Clear();
    }
    for (std::uint32_t id : unshown) ReleaseUnshown(id);
    DoSendCommand(&detach);
  }
  WakeGetMessage();
  DoLinkCloseEvent(aLink, &detach);
}

void TzeqAMQP1Session::DoReadAttach(TzeqAMQP1Frame* aFrame) {
  auto* attach = dynamic_cast<TzeqAMQP1FrameAttach*>(aFrame->Body().Command());
  if (!attach) return;
  if (attach->Handle() > FHandleMax)
    throw Exception(Format("Cannot allocate more handles. The maximum number of handles is %d.",
                           static_cast<std::int64_t>(FHandleMax)));
  // A handle names one link until that link is detached.
  if (TzeqAMQP1Link* holder = FLinks.GetLinkByRemoteHandle(attach->Handle()))
    throw TzeqAMQP1SessionError(
        "amqp:session:handle-in-use",
        Format("The peer attached the link %s with the handle %d, which its link %s still holds.",
               {PeerText(attach->Name(), 256), std::to_string(attach->Handle()), holder->Name()}));
  TzeqAMQP1Link* link = FLinks.GetLink(attach->Name());
  if (!link) return;
  link->SetRemoteHandle(attach->Handle());
  // The peer refuses a link by answering with a null terminus on its side
  // (source when it would send, target when it would receive) and then
  // detaching with the error: that is not an open. A terminus without an
  // address is not null: an anonymous relay's target has none.
  const bool peerIsReceiver = attach->Role();
  if (peerIsReceiver ? !attach->HasTarget() : !attach->HasSource()) {
    link->SetRefused(true);
    return;
  }
  // The address the peer gives its node (a dynamic source's assigned one).
  const std::string address = peerIsReceiver ? attach->Target().Address() : attach->Source().Address();
  if (!address.empty()) link->SetAddress(address);
  // A browsing link whose source the peer would not copy would take what it
  // shows: it is ended before any credit is given.
  if (auto* browser = dynamic_cast<TzeqAMQP1ReceiverLink*>(link);
      browser && !peerIsReceiver && browser->Browse() && attach->Source().DistributionMode() != "copy") {
    link->SetRefused(true);
    link->SetRefusalText(
        Format("The broker does not browse %s: its attach does not confirm the distribution-mode copy, so "
               "the link was closed without taking a message.",
               {link->Address()}));
    std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
    link->SetClosed(true);
    TzeqAMQP1FrameDetach detach;
    detach.SetHandle(link->Handle());
    detach.SetClosed(true);
    DoSendCommand(&detach);
    return;
  }
  // The largest message the peer takes on the link (0: no limit); messages
  // made before it was known and larger than it are not sent.
  if (auto* sender = dynamic_cast<TzeqAMQP1SenderLink*>(link)) {
    const std::uint64_t limit = attach->MaxMessageSize();
    sender->SetPeerMaxMessageSize(limit);
    if (limit != 0) {
      for (auto& delivery : sender->TakePendingLargerThan(limit))
        OnDeliveryFailedEvent(this, delivery.get(),
                              sender->TooLargeText(delivery->MessageId(), delivery->Buffer().size(), limit));
    }
  }
  link->SetOpened(true);
  DoLinkOpenEvent(link, attach);
  if (!peerIsReceiver) {
    auto* receiver = dynamic_cast<TzeqAMQP1ReceiverLink*>(link);
    if (!receiver) return;
    // The sender's initial-delivery-count starts the link's count.
    receiver->DeliveryCount().SetValue(attach->InitialDeliveryCount());
    if (receiver->ReadMode() == amqp1srmAuto) DoSendFlow(receiver, 0);
  }
}

void TzeqAMQP1Session::DoReadDetach(TzeqAMQP1Frame* aFrame) {
  auto* detach = dynamic_cast<TzeqAMQP1FrameDetach*>(aFrame->Body().Command());
  if (!detach) return;
  TzeqAMQP1Link* link = FLinks.GetLinkByRemoteHandle(detach->Handle());
  if (!link)
    throw TzeqAMQP1SessionError("amqp:session:unattached-handle",
                                Format("The peer detached the handle %d, which no link is attached to.",
                                       static_cast<std::int64_t>(detach->Handle())));
  if (!link->Opened() && link->RefusalText().empty()) {
    // Detached before it was ever open: the peer refused the link (unless
    // this side did, and said why).
    link->SetRefused(true);
    // Text of the peer's choosing, cut to a sane length.
    std::string text = PeerText(detach->Error().Condition());
    if (!detach->Error().Description().empty()) {
      if (!text.empty()) text += ' ';
      text += PeerText(detach->Error().Description());
    }
    link->SetRefusalText(text);
  }
  if (!link->Closed()) {
    // The peer detached first: answer, so both sides have ended the link.
    std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
    link->SetClosed(true);
    TzeqAMQP1FrameDetach answer;
    answer.SetHandle(link->Handle());
    answer.SetClosed(detach->Closed());
    DoSendCommand(&answer);
  }
  // The name and the handle are free once the close is reported: a handler
  // (or the request waiting for this close) may attach a link of the same
  // name at once.
  // A link this side detached with an error was reported closed then.
  DoRemoveLink(link, [&] {
    if (!link->DetachedWithError()) DoLinkCloseEvent(link, detach);
  });
  WakeGetMessage();
}

void TzeqAMQP1Session::DoRemoveLink(TzeqAMQP1Link* aLink, const std::function<void()>& aWhileRemoved) {
  std::unique_ptr<TzeqAMQP1Link> gone = FLinks.ExtractItem(aLink);
  if (aWhileRemoved) aWhileRemoved();
  if (!gone) return;
  const std::string reason = Format("The link %s has been detached.", {gone->Name()});
  {
    std::lock_guard<TzeqCriticalSection> lock(FOutgoingDeliveries.CS());
    gone->SetDetached(true);
    for (int i = FOutgoingDeliveries.Count() - 1; i >= 0; --i) {
      TzeqAMQP1Delivery* delivery = FOutgoingDeliveries.Items(i);
      if (!delivery || delivery->Link() != gone.get()) continue;
      // Written, but its outcome will not come: a send waiting for it ends.
      FAwait.Fail(delivery->MessageId(), reason);
      FOutgoingDeliveries.Delete(i);
    }
  }
  if (auto* sender = dynamic_cast<TzeqAMQP1SenderLink*>(gone.get())) {
    sender->StopPendingWaits();
    for (auto& delivery : sender->TakePending()) OnDeliveryFailedEvent(this, delivery.get(), reason);
  }
  if (auto* receiver = dynamic_cast<TzeqAMQP1ReceiverLink*>(gone.get())) {
    receiver->ClearParked();
    receiver->SetCurrentDelivery(nullptr);
    receiver->Deliveries().Clear();
  }
  {
    std::lock_guard<std::mutex> lock(FAwaitingLock);
    for (auto it = FAwaitingSettlement.begin(); it != FAwaitingSettlement.end();)
      it = it->second == gone.get() ? FAwaitingSettlement.erase(it) : std::next(it);
  }
  std::lock_guard<std::mutex> lock(FDetachedLock);
  FDetachedLinks.push_back(std::move(gone));
  if (FReclaimCounter) FReclaimCounter->fetch_add(1);
}

bool TzeqAMQP1Session::ThreadsJoined() const {
  return FThreadRead->Joined() && FThreadWrite->Joined();
}

std::vector<std::unique_ptr<TzeqAMQP1Link>> TzeqAMQP1Session::TakeDetachedLinks() {
  std::vector<std::unique_ptr<TzeqAMQP1Link>> links;
  std::lock_guard<std::mutex> lock(FDetachedLock);
  links.swap(FDetachedLinks);
  return links;
}

void TzeqAMQP1Session::PutBackDetachedLinks(std::vector<std::unique_ptr<TzeqAMQP1Link>> aLinks) {
  std::lock_guard<std::mutex> lock(FDetachedLock);
  for (auto& link : aLinks) FDetachedLinks.push_back(std::move(link));
}

std::size_t TzeqAMQP1Session::FreeDetachedLinks(std::vector<std::unique_ptr<TzeqAMQP1Link>> aLinks) {
  // A detached link is out of the list: the reader that removed it and any
  // request that looks links up no longer reach it. What may still point at
  // it is a delivery the writer has not taken yet; a write pass holds the
  // hand-off lock from start to end.
  std::vector<std::unique_ptr<TzeqAMQP1Link>> kept, freed;
  {
    std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
    for (auto& link : aLinks) (FThreadWrite->Queues(link.get()) ? kept : freed).push_back(std::move(link));
  }
  const std::size_t count = kept.size();
  if (!kept.empty()) PutBackDetachedLinks(std::move(kept));
  freed.clear();  // outside the locks: a sender link's end takes its own
  return count;
}

void TzeqAMQP1Session::DoReadFlow(TzeqAMQP1Frame* aFrame) {
  auto* flow = dynamic_cast<TzeqAMQP1FrameFlow*>(aFrame->Body().Command());
  if (!flow) return;
  // Transfer frames the peer still accepts, modulo 2^32, counted against
  // the next-outgoing-id of the same moment.
  FThreadWrite->ApplyPeerWindow(flow->NextIncomingId(), flow->IncomingWindow());
  if (!flow->HasHandle()) {
    // The peer asks for this side's state of the session.
    if (flow->Echo()) DoSendFlowWindow(nullptr, FIncomingWindow.Value());
    return;
  }
  TzeqAMQP1Link* link = FLinks.GetLinkByRemoteHandle(flow->Handle());
  if (!link)
    throw TzeqAMQP1SessionError(
        "amqp:session:unattached-handle",
        Format("The peer sent a flow for the handle %d, which no link is attached to.",
               static_cast<std::int64_t>(flow->Handle())));
  link->DoReadFlow(flow);
  if (auto* sender = dynamic_cast<TzeqAMQP1SenderLink*>(link)) {
    if (sender->Drain() || flow->Echo()) SendSenderFlow(sender, flow->Echo());
  } else if (flow->Echo()) {
    // The peer asks for this side's state of the link: its credit as it is.
    DoSendWindowFlow(link);
  }
  // A GetMessage may wait for the answer to its drain.
  if (link->Mode() == amqp1lnkReceiver) {
    std::lock_guard<std::mutex> lock(FSyncLock);
    FSyncCond.notify_all();
  }
}

bool TzeqAMQP1Session::DoCloseLink(const std::string& aName, const std::string& aError) {
  TzeqAMQP1Link* link = FLinks.GetLink(aName);
  if (!link) return false;
  // A message being handed to the application is settled before the detach.
  auto settlement = HoldSettlement(kSettlementWaitMs);
  // Under the writer's hand-off lock: no transfer for the link follows its
  // detach.
  std::lock_guard<TzeqCriticalSection> handOff(FOutgoingDeliveries.CS());
  if (link->Closed()) return true;
  link->SetClosed(true);
  link->CloseLink(aError);
  WakeGetMessage();
  return true;
}

void TzeqAMQP1Session::DoMessageEvent(TzeqAMQP1Session* aSession, TzeqAMQP1ReceiverLink* aLink,
                                      TzeqAMQP1Message* aMessage,
                                      TzeqAMQP1MessageDeliveryState& DeliveryState) {
  if (OnMessage) OnMessage(this, aSession, aLink, aMessage, DeliveryState);
}

void TzeqAMQP1Session::DoMessageDispositionEvent(TzeqAMQP1Link* aLink,
                                                 TzeqAMQP1FrameDisposition* aDisposition,
                                                 const std::string& aMessageId) {
  if (OnMessageDisposition) OnMessageDisposition(this, this, aLink, aDisposition, aMessageId);
}

void TzeqAMQP1Session::DoLinkOpenEvent(TzeqAMQP1Link* aLink, TzeqAMQP1FrameAttach* aAttach) {
  if (OnLinkOpen) OnLinkOpen(this, this, aLink, aAttach);
}

void TzeqAMQP1Session::DoLinkCloseEvent(TzeqAMQP1Link* aLink, TzeqAMQP1FrameDetach* aDetach) {
  if (OnLinkClose) OnLinkClose(this, this, aLink, aDetach);
}

void TzeqAMQP1Session::DoExceptionEvent(const Exception& E) {
  if (OnException) OnException(this, E);
}

void TzeqAMQP1Session::DoSessionErrorEvent(TzeqAMQP1FrameEnd* aEnd) {
  if (OnSessionError) OnSessionError(this, this, aEnd);
}

}  // namespace zeq
