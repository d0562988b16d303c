#include "zeqAMQP1.h"

#include "zeqAMQP1_Session.h"

#include <algorithm>
#include <chrono>

namespace zeq {

namespace {

const char* const kConnectionStateTexts[] = {
    "UNKNOWN",   "START",           "HEADER_RECEIVED", "HEADER_SENT", "HEADER_EXCHANGED",
    "OPEN_PIPE", "OPEN_CLOSE_PIPE", "OPEN_RECEIVED",   "OPEN_SENT",   "CLOSE_PIPE",
    "OPENED",    "CLOSE_RECEIVED",  "CLOSE_SENT",      "DISCARDING",  "END"};

// Descriptor codes of the connection-level performatives.
constexpr std::uint8_t kOpen = 0x10;
constexpr std::uint8_t kBegin = 0x11;
constexpr std::uint8_t kEnd = 0x17;
constexpr std::uint8_t kClose = 0x18;
constexpr std::uint8_t kSaslMechanisms = 0x40;
constexpr std::uint8_t kSaslInit = 0x41;
constexpr std::uint8_t kSaslResponse = 0x43;
constexpr std::uint8_t kSaslOutcome = 0x44;

// The empty AMQP frame on channel 0: SIZE 8, DOFF 2, TYPE 0.
const TBytes kEmptyFrame = {0x00, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00};

// A state event the connection state machine refuses.
class TStateException : public TzeqAMQP1Exception {
 public:
  using TzeqAMQP1Exception::TzeqAMQP1Exception;
};

// The error conditions of a close written because of what was received.
const char* const kFramingError = "amqp:connection:framing-error";
const char* const kDecodeError = "amqp:decode-error";
const char* const kIllegalState = "amqp:illegal-state";
const char* const kInternalError = "amqp:internal-error";

// A received frame's body is empty or one performative whose fields come as
// a list, in an AMQP frame one of open to close (DoReadSASLFrame checks the
// SASL ones); anything else cannot be acted on and is a decode error rather
// than something to pass over.
void CheckPerformative(TzeqAMQP1Frame& aFrame) {
  TzeqAMQP1Header& header = aFrame.Header();
  if (header.Size() <= 4 * header.Doff()) return;  // the empty frame
  const TzeqAMQP1RestrictedDescribed* command = aFrame.Body().Command();
  if (command == nullptr) throw TzeqAMQP1Exception("Unknown Descriptor");
  const std::uint8_t code = command->DescriptorCode();
  if (header.FrameType() == amqp1ftAMQP && (code < kOpen || code > kClose))
    throw TzeqAMQP1Exception("Unknown Descriptor");
  const std::uint8_t body = command->FormatCode();
  if (body != 0x45 && body != 0xc0 && body != 0xd0)
    throw TzeqAMQP1Exception(Format("Invalid Format Code: %d.", static_cast<std::int64_t>(body)));
}

// "AMQP 3 1 0 0" as people read a protocol header.
std::string HeaderText(const std::uint8_t* aHeader) {
  std::string text = "AMQP";
  for (std::size_t i = 4; i < 8; ++i) {
    text += ' ';
    text += std::to_string(aHeader[i]);
  }
  return text;
}

// The bytes that came where a protocol header was due go with the exception.
[[noreturn]] void RaiseInvalidVersion(const std::uint8_t* aReceived, std::size_t aCount) {
  throw TzeqAMQP1VersionNegotiationException(TBytes(aReceived, aReceived + std::min<std::size_t>(aCount, 8)));
}

// Whether a byte at position aIndex of a protocol header is acceptable.
bool HeaderByteValid(std::size_t aIndex, std::uint8_t aValue) {
  static const std::uint8_t kExpected[8] = {'A', 'M', 'Q', 'P', 0, 1, 0, 0};
  if (aIndex == 4) return aValue == 0 || aValue == 2 || aValue == 3;
  return aValue == kExpected[aIndex];
}

// The state the connection state machine moves to from aCurrent on the event
// aEvent, or amqp1csUnknown when the table has no such pair.
TzeqAMQP1ConnectionState NextState(TzeqAMQP1ConnectionState aCurrent, TzeqAMQP1ConnectionState aEvent) {
  switch (aCurrent) {
    case amqp1csUnknown:
      if (aEvent == amqp1csStart) return amqp1csStart;
      break;
    case amqp1csStart:
      if (aEvent == amqp1csHeaderSent) return amqp1csHeaderSent;
      if (aEvent == amqp1csHeaderReceived) return amqp1csHeaderReceived;
      break;
    case amqp1csHeaderReceived:
      if (aEvent == amqp1csHeaderSent) return amqp1csHeaderExchanged;
      break;
    case amqp1csHeaderSent:
      if (aEvent == amqp1csHeaderReceived) return amqp1csHeaderExchanged;
      if (aEvent == amqp1csOpenPipe) return amqp1csOpenPipe;
      break;
    case amqp1csHeaderExchanged:
      if (aEvent == amqp1csOpenSent) return amqp1csOpenSent;
      if (aEvent == amqp1csOpenReceived) return amqp1csOpenReceived;
      break;
    case amqp1csOpenPipe:
      if (aEvent == amqp1csHeaderReceived) return amqp1csOpenSent;
      if (aEvent == amqp1csCloseSent) return amqp1csOpenClosePipe;
      break;
    case amqp1csOpenClosePipe:
      if (aEvent == amqp1csHeaderReceived) return amqp1csClosePipe;
      break;
    case amqp1csOpenReceived:
      if (aEvent == amqp1csOpenSent) return amqp1csOpened;
      break;
    case amqp1csOpenSent:
      if (aEvent == amqp1csOpenReceived) return amqp1csOpened;
      if (aEvent == amqp1csCloseSent) return amqp1csClosePipe;
      break;
    case amqp1csClosePipe:
      if (aEvent == amqp1csOpenReceived) return amqp1csCloseSent;
      break;
    case amqp1csOpened:
      if (aEvent == amqp1csCloseSent) return amqp1csCloseSent;
      if (aEvent == amqp1csCloseReceived) return amqp1csCloseReceived;
      break;
    case amqp1csCloseReceived:
      if (aEvent == amqp1csCloseSent) return amqp1csEnd;
      break;
    case amqp1csCloseSent:
      if (aEvent == amqp1csCloseReceived) return amqp1csEnd;
      break;
    default:
      break;
  }
  return amqp1csUnknown;
}

// Frees a received frame when it goes out of scope, unless a session has
// taken it over (its Async flag is set): ownership then passes to the session.
class TReceivedFrame {
 public:
  TReceivedFrame() : FFrame(std::make_unique<TzeqAMQP1Frame>()) {}
  ~TReceivedFrame() {
    if (FFrame && FFrame->Async()) (void)FFrame.release();
  }
  TReceivedFrame(const TReceivedFrame&) = delete;
  TReceivedFrame& operator=(const TReceivedFrame&) = delete;
  TzeqAMQP1Frame* operator->() const { return FFrame.get(); }
  TzeqAMQP1Frame* get() const { return FFrame.get(); }

 private:
  std::unique_ptr<TzeqAMQP1Frame> FFrame;
};

}  // namespace

std::string ConnectionStateText(TzeqAMQP1ConnectionState aState) {
  return aState <= amqp1csEnd ? kConnectionStateTexts[aState] : "";
}

std::string FrameKindText(TzeqAMQP1FrameKind aKind) {
  switch (aKind) {
    case amqp1fkHeader:
      return "HEADER";
    case amqp1fkOpen:
      return "OPEN";
    default:
      return "OTHER";
  }
}

// ---------------------------------------------------------------------------
// TzeqAMQP1Await

std::string TzeqAMQP1Await::Id() const {
  std::lock_guard<std::mutex> lock(FMarkLock);
  return FId;
}

void TzeqAMQP1Await::SetId(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FMarkLock);
  FId = aValue;
}

TzeqAMQP1AwaitMethods TzeqAMQP1Await::Method() const {
  std::lock_guard<std::mutex> lock(FMarkLock);
  return FMethod;
}

void TzeqAMQP1Await::SetMethod(TzeqAMQP1AwaitMethods aValue) {
  std::lock_guard<std::mutex> lock(FMarkLock);
  FMethod = aValue;
  if (aValue == amqp1amUnknown) FMarks.clear();
}

bool TzeqAMQP1Await::Waiting() const {
  std::lock_guard<std::mutex> lock(FMarkLock);
  return FWaiting;
}

void TzeqAMQP1Await::Publish() {
  if (FWaiting) {
    if (FMethod == FWantedMethod && FId == FWantedId) FWantedSeen = true;
  } else if (FRecording) {
    if (FMarks.size() >= kMaxMarks) FMarks.pop_front();
    FMarks.emplace_back(FMethod, FId);
  }
}

void TzeqAMQP1Await::Update() {
  {
    std::lock_guard<std::mutex> lock(FMarkLock);
    Publish();
  }
  FMarked.notify_all();
}

void TzeqAMQP1Await::Mark(TzeqAMQP1AwaitMethods aMethod, const std::string& aId) {
  {
    std::lock_guard<std::mutex> lock(FMarkLock);
    FMethod = aMethod;
    FId = aId;
    Publish();
  }
  FMarked.notify_all();
}

void TzeqAMQP1Await::ClearMarks() {
  std::lock_guard<std::mutex> lock(FMarkLock);
  FMethod = amqp1amUnknown;
  FId.clear();
  FMarks.clear();
  FRecording = true;
}

void TzeqAMQP1Await::Execute(const std::string& aAwaitId, TzeqAMQP1MethodOptions* aOptions) {
  DoExecute(aAwaitId, aOptions);
}

void TzeqAMQP1Await::Abandon(const std::string& aReason) {
  {
    std::lock_guard<std::mutex> lock(FMarkLock);
    if (FAbandoned.empty())
      FAbandoned = aReason.empty() ? std::string("The request has been abandoned.") : aReason;
  }
  FMarked.notify_all();
}

void TzeqAMQP1Await::Reset() {
  std::lock_guard<std::mutex> lock(FMarkLock);
  FAbandoned.clear();
}

std::size_t TzeqAMQP1Await::MarksKept() const {
  std::lock_guard<std::mutex> lock(FMarkLock);
  return FMarks.size();
}

std::string TzeqAMQP1Await::Abandoned() const {
  std::lock_guard<std::mutex> lock(FMarkLock);
  return FAbandoned;
}

bool TzeqAMQP1Await::Marked(TzeqAMQP1AwaitMethods aMethod, const std::string& aId) const {
  if (FMethod == aMethod && FId == aId) return true;
  for (const auto& mark : FMarks)
    if (mark.first == aMethod && mark.second == aId) return true;
  return false;
}

bool TzeqAMQP1Await::DoExecute(const std::string& aAwaitId, TzeqAMQP1MethodOptions* aOptions) {
  if (aOptions == nullptr || !aOptions->Await()) return true;
  bool found = false;
  std::string abandoned;
  {
    std::unique_lock<std::mutex> lock(FMarkLock);
    const TzeqAMQP1AwaitMethods method = aOptions->Method();
    // What was marked while the request was written; from here on only the
    // mark waited for is looked for, so no number of other marks hides it.
    found = Marked(method, aAwaitId);
    FMarks.clear();
    FRecording = false;
    FWantedMethod = method;
    FWantedId = aAwaitId;
    FWantedSeen = found;
    FWaiting = true;
    if (!found && FAbandoned.empty() && aOptions->Timeout() > 0) {
      const auto deadline = FClock->Now() + std::chrono::milliseconds(aOptions->Timeout());
      FClock->WaitUntil(lock, FMarked, deadline, [&] { return FWantedSeen || !FAbandoned.empty(); });
      found = FWantedSeen;
    }
    FWaiting = false;
    FWantedMethod = amqp1amUnknown;
    FWantedId.clear();
    abandoned = FAbandoned;
  }
  if (!found && !abandoned.empty()) throw TzeqAMQP1Exception(abandoned);
  if (!found && aOptions->RaiseTimeoutException())
    throw TzeqAMQP1Exception("The Await Timeout has been exceeded.");
  return found;
}

// ---------------------------------------------------------------------------
// Text chosen by the peer

std::string PeerText(const std::string& aText, std::size_t aLimit) {
  return SafeText(aText, aLimit);
}

// ---------------------------------------------------------------------------
// TzeqAMQP1: construction and public methods

TzeqAMQP1::TzeqAMQP1(void* aOwner) {
  (void)aOwner;
}

TzeqAMQP1::~TzeqAMQP1() {
  // The sessions' threads call back into the engine: they end first.
  DoClearSessions(true);
}

void TzeqAMQP1::Read(TzeqMemoryStream& aData) {
  TBytes bytes = aData.ReadBytes(static_cast<std::size_t>(aData.Size() - aData.Position()));
  // Bytes of a stream that cannot be read any more are no sign of life.
  if (!FIntakeStopped) {
    FLastTimeRead = Now();
    FLastReadTick = FClock->Now().time_since_epoch().count();
  }
  ReadChunk(std::move(bytes));
}

void TzeqAMQP1::Read(TzeqMemoryStream* aData) {
  if (aData != nullptr) Read(*aData);
}

void TzeqAMQP1::Read(const TBytes& aBytes) {
  ReadChunk(aBytes);
}

void TzeqAMQP1::ReadChunk(TBytes aBytes) {
  TInUse use(this);
  // A handler of this thread's own intake feeding more bytes: handle them
  // once the chunk in progress is done, so the stream keeps its order.
  if (FReadingThread.load() == std::this_thread::get_id()) {
    std::lock_guard<std::mutex> lock(FLock);
    FReentrantReads.push_back(std::move(aBytes));
    return;
  }
  std::lock_guard<std::mutex> reading(FReadLock);
  FReadingThread = std::this_thread::get_id();
  for (;;) {
    try {
      TzeqAMQP1ByteArray buffer(std::move(aBytes));
      DoReadBytes(buffer);
    } catch (const std::exception& E) {
      ReportException(E);
    } catch (...) {
      ReportException(
          Exception("An exception of an unknown type was raised while the received bytes were read."));
    }
    std::lock_guard<std::mutex> lock(FLock);
    if (FReentrantReads.empty()) break;
    aBytes = std::move(FReentrantReads.front());
    FReentrantReads.erase(FReentrantReads.begin());
  }
  FReadingThread = std::thread::id();
}

void TzeqAMQP1::Close(TzeqAMQP1MethodOptions_Close* aOptions) {
  TInUse use(this);
  std::string condition, description, info;
  if (aOptions != nullptr) {
    condition = aOptions->ErrorCondition();
    description = aOptions->ErrorDescription();
    info = aOptions->ErrorInfo();
  }
  const int timeout = aOptions != nullptr && aOptions->Timeout() > 0 ? aOptions->Timeout() : kHandOverWaitMs;
  const auto deadline = FClock->Now() + std::chrono::milliseconds(timeout);
  // A flush stuck behind a write the peer does not read holds the close up
  // no longer than its time-out; what it leaves goes with the transport.
  TFlushDeadline bounded(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout));
  // Messages already handed to the application are settled before the
  // close: their dispositions wait in the output buffer and leave ahead of
  // it. From here on no session hands out a message it could not settle.
  HandOverSessions(timeout);
  // Every session is ended first and the close follows the peer's last
  // answering end: a broker that hands a session's frames to a process of
  // its own (RabbitMQ) has then applied the dispositions before the close
  // tears its sessions down. The close goes out from the reading thread as
  // the last end arrives, or from here once half the time is up.
  const bool ended = EndSessionsForClose();
  const bool wait = aOptions != nullptr && aOptions->Await();
  TzeqAMQP1Await& await = GetAwait();
  std::unique_lock<TzeqCriticalSection> waiting(await.CS(), std::defer_lock);
  if (wait) {
    waiting.lock();
    await.ClearMarks();
  }
  // Sends that fail from here on say that this side ended the connection.
  if (ConnectionState() == amqp1csOpened)
    SetConnectionEndReason(condition.empty() ? std::string("The connection has been closed.")
                                             : Format("The connection has been closed by this side: %s %s",
                                                      {condition, description}));
  if (!ended) {
    // Nothing left to end (or a second Close while the ends are unanswered):
    // the close goes out now.
    DropPendingClose();
    DoWriteClose(condition, description, info);
  } else {
    {
      std::lock_guard<std::mutex> lock(FPendingCloseLock);
      FClosePending = true;
      FPendingClose = {condition, description, info};
    }
    WritePendingClose(false);
    if (!wait) return;
    {
      std::unique_lock<std::mutex> lock(FPendingCloseLock);
      FClock->WaitUntil(lock, FPendingCloseDone, deadline - std::chrono::milliseconds(timeout / 2),
                        [this] { return !FClosePending; });
    }
    WritePendingClose(true);
  }
  if (!wait) return;
  TzeqAMQP1MethodOptions_Close rest;
  rest.SetAwait(true);
  rest.SetRaiseTimeoutException(aOptions->RaiseTimeoutException());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FClock->Now());
  rest.SetTimeout(static_cast<std::int32_t>(std::max<std::int64_t>(1, left.count())));
  await.Execute("", &rest);
}

bool TzeqAMQP1::EndSessionsForClose() {
  std::vector<TzeqAMQP1Session*> sessions;
  GetSessions().ForEach([&sessions](TzeqAMQP1Session* aSession) { sessions.push_back(aSession); });
  bool ended = false;
  for (TzeqAMQP1Session* session : sessions) {
    const TzeqAMQP1SessionState before = session->DoSessionState(amqp1ssEndSent);
    if (before != amqp1ssMapped && before != amqp1ssBeginSent) continue;
    try {
      TzeqAMQP1FrameEnd end;
      DoWriteFrame(amqp1ftAMQP, &end, session->Channel());
      ended = true;
    } catch (const Exception&) {
      session->RestoreSessionState(before, amqp1ssEndSent);
    }
  }
  return ended;
}

void TzeqAMQP1::WritePendingClose(bool aNow) {
  TPendingClose close;
  {
    std::lock_guard<std::mutex> lock(FPendingCloseLock);
    if (!FClosePending) return;
    if (!aNow) {
      // Not while a session still waits for the peer's answering end.
      bool ending = false;
      GetSessions().ForEach([&ending](TzeqAMQP1Session* aSession) {
        const TzeqAMQP1SessionState state = aSession->SessionState();
        if (state == amqp1ssEndSent || state == amqp1ssDiscarding) ending = true;
      });
      if (ending) return;
    }
    FClosePending = false;
    close = FPendingClose;
  }
  FPendingCloseDone.notify_all();
  try {
    DoWriteClose(close.Condition, close.Description, close.Info);
  } catch (const Exception&) {
    // The connection went meanwhile (the peer's close, a lost transport).
  }
}

void TzeqAMQP1::DropPendingClose() {
  {
    std::lock_guard<std::mutex> lock(FPendingCloseLock);
    FClosePending = false;
  }
  FPendingCloseDone.notify_all();
}

void TzeqAMQP1::SetClock(std::shared_ptr<TzeqClock> aValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FClock = aValue ? std::move(aValue) : TzeqClock::Steady();
  if (FAwait) FAwait->SetClock(FClock);
}

TzeqAMQP1Await& TzeqAMQP1::GetAwait() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FAwait) {
    FAwait = std::make_unique<TzeqAMQP1Await>();
    FAwait->SetClock(FClock);
  }
  return *FAwait;
}

TzeqAMQP1_VersionNegotiation& TzeqAMQP1::GetVersionNegotiation() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FVersionNegotiation) FVersionNegotiation = std::make_unique<TzeqAMQP1_VersionNegotiation>();
  return *FVersionNegotiation;
}

// ---------------------------------------------------------------------------
// Intake

void TzeqAMQP1::DoReadProtocolHeader(TzeqAMQP1ByteArray& aBytes) {
  const std::uint8_t* header = aBytes.Data() + aBytes.Offset();
  if (aBytes.Remaining() < 8) RaiseInvalidVersion(header, static_cast<std::size_t>(aBytes.Remaining()));
  for (std::size_t i = 0; i < 8; ++i)
    if (!HeaderByteValid(i, header[i])) RaiseInvalidVersion(header, 8);
  const bool sasl = header[4] == 3;
  // The peer answers the header this side sent with the same protocol id,
  // or with the one it wants instead and then closes: either way nothing
  // more comes that this side could read.
  const int sent = FProtocolIdSent;
  if (sent >= 0 && header[4] != sent) {
    const std::uint8_t ours[8] = {'A', 'M', 'Q', 'P', static_cast<std::uint8_t>(sent), 1, 0, 0};
    throw TzeqAMQP1Exception(
        Format("The broker answered protocol header %s to %s.", {HeaderText(header), HeaderText(ours)}));
  }
  aBytes.Skip(8);
  if (sasl) GetVersionNegotiation().SetAuthentication(amqp1authSASLPlain);
}

void TzeqAMQP1::DoReadBytes(TzeqAMQP1ByteArray& aBytes) {
  // Bytes kept back from earlier chunks go in front of the new ones. The
  // pending buffer holds only unread bytes, so the new chunk is appended to
  // it rather than copying the (possibly large) partial frame again.
  // After a framing error the stream has no frame boundaries any more.
  if (FIntakeStopped) {
    aBytes.Skip(aBytes.Remaining());
    return;
  }
  std::unique_ptr<TzeqAMQP1ByteArray> pending = std::move(FPendingBytes);
  std::int32_t pendingBefore = 0;
  TzeqAMQP1ByteArray* buffer = &aBytes;
  if (pending && pending->Remaining() > 0 && aBytes.Remaining() > 0) {
    pendingBefore = pending->Size();
    pending->Seek(pending->Size());
    pending->WriteBytes(aBytes.RemainingSpan());
    pending->Seek(0);
    buffer = pending.get();
  } else if (pending && pending->Remaining() > 0) {
    FPendingBytes = std::move(pending);
    return;
  }

  bool passDone = false;  // a whole header or frame has been handled in this chunk
  // What a failure of the step in progress means to the peer (none while a
  // protocol header is read: the peer may not speak AMQP at all).
  const char* condition = nullptr;
  try {
    while (buffer->Remaining() > 0) {
      if (FHeaderVersion) {
        // A protocol header may arrive over several reads: check what is
        // there and wait for the rest.
        if (buffer->Remaining() < 8) {
          const std::uint8_t* head = buffer->Data() + buffer->Offset();
          for (std::int32_t i = 0; i < buffer->Remaining(); ++i)
            if (!HeaderByteValid(static_cast<std::size_t>(i), head[i]))
              RaiseInvalidVersion(head, static_cast<std::size_t>(buffer->Remaining()));
          break;
        }
        condition = nullptr;
        DoReadProtocolHeader(*buffer);
        {
          // A connect sequence in progress on another thread (header, state,
          // open) holds the writer lock: the peer's header applies after it.
          auto writer = LockWriter();
          if (ConnectionState() != amqp1csStart) DoConnectionState(amqp1csHeaderReceived);
        }
        FHeaderVersion = false;
        passDone = true;
        continue;
      }
      if (buffer->Remaining() < 4) break;
      const std::uint8_t* p = buffer->Data() + buffer->Offset();
      const std::uint32_t size = (static_cast<std::uint32_t>(p[0]) << 24) |
                                 (static_cast<std::uint32_t>(p[1]) << 16) |
                                 (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
      // Received frames are limited by the max-frame-size this side announced.
      const std::uint32_t limit = FMaxFrameSize;
      condition = kFramingError;
      // A frame holds at least its own 8-byte header; no more than the
      // max-frame-size is ever kept waiting for the rest of a frame.
      if (size < 8)
        throw TzeqAMQP1Exception(Format("Invalid Frame Size: %d. A frame holds at least its 8-byte header.",
                                        static_cast<std::int64_t>(size)));
      if (size > limit)
        throw TzeqAMQP1Exception(Format("Invalid Frame Size: %d. Maximum Frame Size: %d.",
                                        {std::to_string(size), std::to_string(limit)}));
      if (static_cast<std::uint32_t>(buffer->Remaining()) < size) break;
      // The body starts after the 8-byte header and inside the frame.
      if (p[4] < 2 || 4u * p[4] > size)
        throw TzeqAMQP1Exception(Format("Invalid Data Offset: %d.", static_cast<std::int64_t>(p[4])));

      TReceivedFrame frame;
      condition = kDecodeError;
      frame->Read(*buffer, size);
      CheckPerformative(*frame.get());
      condition = kInternalError;
      const TzeqAMQP1ConnectionState state = ConnectionState();
      if (state != amqp1csCloseReceived && state != amqp1csDiscarding && state != amqp1csEnd) {
        if (DoBeforeReadFrameEvent(frame.get())) (void)DoReadFrame(frame.get());
      }
      passDone = true;
    }
  } catch (const std::exception& E) {
    std::string closeCondition = condition != nullptr ? condition : "";
    if (const auto* peerError = dynamic_cast<const TzeqAMQP1PeerError*>(&E))
      closeCondition = peerError->Condition();
    if (dynamic_cast<const TStateException*>(&E) != nullptr) closeCondition = kIllegalState;
    if (closeCondition == kFramingError) {
      // Nothing after this point can be cut into frames: every byte kept
      // and every later one is dropped.
      FIntakeStopped = true;
      FPendingBytes.reset();
      pending.reset();
    }
    // The rest of the chunk is lost; the pending bytes are what they were
    // before the failing pass.
    if (!passDone && pending && pendingBefore > 0) {
      pending->SetSize(pendingBefore);
      pending->Seek(0);
      FPendingBytes = std::move(pending);
    }
    // The peer hears why before the connection is dropped.
    if (!closeCondition.empty()) WriteErrorClose(closeCondition.c_str(), E);
    ReportException(E);
    return;
  }

  // Keep the unread tail (an incomplete frame or header) for the next chunk.
  if (buffer->Remaining() == 0) return;
  if (buffer == pending.get() && buffer->Offset() == 0) {
    FPendingBytes = std::move(pending);
  } else {
    const auto tail = buffer->RemainingSpan();
    FPendingBytes = std::make_unique<TzeqAMQP1ByteArray>(TBytes(tail.begin(), tail.end()));
  }
}

bool TzeqAMQP1::DoReadFrame(TzeqAMQP1Frame* aFrame) {
  switch (aFrame->Header().FrameType()) {
    case amqp1ftAMQP:
      DoReadAMQPFrame(aFrame);
      return true;
    case amqp1ftSASL:
      DoReadSASLFrame(aFrame);
      return true;
    default:
      return false;
  }
}

void TzeqAMQP1::DoReadSASLFrame(TzeqAMQP1Frame* aFrame) {
  TzeqAMQP1RestrictedDescribed* command = aFrame->Body().Command();
  if (command == nullptr) return;
  const std::uint8_t code = command->DescriptorCode() & 0x7f;
  if (code == kSaslMechanisms) {
    DoReadSASLMechanisms(aFrame);
  } else if (code >= kSaslInit && code <= kSaslResponse) {
    // sasl-init, sasl-challenge and sasl-response are not for a client.
  } else if (code == kSaslOutcome) {
    DoReadSASLOutcome(aFrame);
    // The peer's AMQP protocol header follows the outcome.
    FHeaderVersion = true;
    FProtocolIdSent = 0;
  } else {
    throw TzeqAMQP1Exception(Format("Invalid Format Code: %d.", static_cast<std::int64_t>(code)));
  }
}

void TzeqAMQP1::DoReadSASLMechanisms(TzeqAMQP1Frame* aFrame) {
  (void)aFrame;
}

void TzeqAMQP1::DoReadSASLOutcome(TzeqAMQP1Frame* aFrame) {
  (void)aFrame;
}

void TzeqAMQP1::DoReadAMQPFrame(TzeqAMQP1Frame* aFrame) {
  TzeqAMQP1RestrictedDescribed* command = aFrame->Body().Command();
  if (command == nullptr) {
    DoReadEmptyFrame(aFrame);
    return;
  }
  switch (command->DescriptorCode()) {
    case kOpen:
      DoReadOpen(aFrame);
      break;
    case kBegin:
      DoReadBegin(aFrame);
      break;
    case kEnd:
      DoReadEnd(aFrame);
      break;
    case kClose:
      DoReadClose(aFrame);
      break;
    default:
      DoReadSessionFrame(aFrame);
      break;
  }
}

void TzeqAMQP1::DoReadOpen(TzeqAMQP1Frame* aFrame) {
  auto* open = dynamic_cast<TzeqAMQP1FrameOpen*>(aFrame->Body().Command());
  if (open == nullptr) return;
  // One open per connection: a second one is refused before anything of it
  // is applied or reported.
  if (FOpenReceived.exchange(true))
    throw TStateException(
        Format("The Current AMQP Connection State %s is incompatible with the new State %s.",
               {ConnectionStateText(ConnectionState()), ConnectionStateText(amqp1csOpenReceived)}));
  if (open->ChannelMax() < FChannelMax) FChannelMax = open->ChannelMax();
  FRemoteMaxFrameSize = open->MaxFrameSize();
  FIdleTimeout = open->IdleTimeout();
  DoConnectEvent(open);
  DoConnectionState(amqp1csOpenReceived);
}

void TzeqAMQP1::DoReadClose(TzeqAMQP1Frame* aFrame) {
  auto* close = dynamic_cast<TzeqAMQP1FrameClose*>(aFrame->Body().Command());
  if (close == nullptr) return;
  // What the peer sent before its close is handled first: messages
  // complete, outcomes are reported.
  WaitSessionFrames(kHandOverWaitMs);
  const TzeqAMQP1FrameError& error = close->Error();
  if (!error.Condition().empty())
    SetConnectionEndReason(Format(
        "The connection has been closed by the peer: %s",
        {PeerText(error.Condition() + (error.Description().empty() ? "" : " " + error.Description()))}));
  // A close of this side still waiting for its ends is answered instead.
  DropPendingClose();
  std::exception_ptr refused;
  {
    // Each side writes one close: answer the peer's, unless this side's
    // close is already out (the state then ends).
    auto writer = LockWriter();
    const bool answer = ConnectionState() == amqp1csOpened;
    try {
      DoConnectionState(amqp1csCloseReceived);
    } catch (const TzeqAMQP1Exception&) {
      refused = std::current_exception();  // raised once the close is reported
    }
    if (answer) {
      try {
        DoWriteClose("", "", "");
      } catch (const Exception&) {
        // The transport reports its own failure.
      }
    }
  }
  // The event (after which a close waiting for this answer is done); every
  // other request ends now.
  struct TAbandon {
    TzeqAMQP1& Engine;
    ~TAbandon() {
      try {
        Engine.AbandonRequests(Engine.ConnectionEndReason());
      } catch (...) {
      }
    }
  } abandon{*this};
  DoCloseEvent(&close->Error());
  if (refused) std::rethrow_exception(refused);
}

void TzeqAMQP1::DoReadBegin(TzeqAMQP1Frame* aFrame) {
  auto* begin = dynamic_cast<TzeqAMQP1FrameBegin*>(aFrame->Body().Command());
  if (begin == nullptr) return;
  DoBeginEvent(begin);
}

void TzeqAMQP1::DoReadEnd(TzeqAMQP1Frame* aFrame) {
  (void)aFrame;
}

void TzeqAMQP1::DoReadEmptyFrame(TzeqAMQP1Frame* aFrame) {
  // Nothing to do: Read has already stamped the time of the last read.
  (void)aFrame;
}

// DoReadSessionFrame: zeqAMQP1_SessionBinding.cpp

// ---------------------------------------------------------------------------
// Writing

void TzeqAMQP1::DoValidateWriteFrame(TzeqAMQP1FrameKind aKind) {
  const TzeqAMQP1ConnectionState state = ConnectionState();
  bool allowed = false;
  switch (state) {
    case amqp1csUnknown:
    case amqp1csOpenPipe:
    case amqp1csOpenSent:
    case amqp1csOpened:
    case amqp1csCloseReceived:
      allowed = true;
      break;
    case amqp1csStart:
    case amqp1csHeaderReceived:
      allowed = aKind == amqp1fkHeader;
      break;
    case amqp1csHeaderSent:
    case amqp1csHeaderExchanged:
    case amqp1csOpenReceived:
      allowed = aKind == amqp1fkOpen;
      break;
    default:
      allowed = false;
      break;
  }
  if (!allowed)
    throw TzeqAMQP1Exception(Format("The Frame %s is not legal to be sent when the connection state is %s.",
                                    {FrameKindText(aKind), ConnectionStateText(state)}));
}

// ---------------------------------------------------------------------------
// Writing: the writer lock, the output buffer and its flush

namespace {
// The engine whose flushes this thread defers (TDeferFlush).
thread_local const TzeqAMQP1* tDeferFlushFor = nullptr;
// How long this thread's flushes wait for the flush lock (TFlushDeadline).
thread_local std::optional<std::chrono::steady_clock::time_point> tFlushDeadline;
}  // namespace

TzeqAMQP1::TFlushDeadline::TFlushDeadline(std::chrono::steady_clock::time_point aDeadline)
    : FPrevious(tFlushDeadline) {
  if (!tFlushDeadline || aDeadline < *tFlushDeadline) tFlushDeadline = aDeadline;
}

TzeqAMQP1::TFlushDeadline::~TFlushDeadline() {
  tFlushDeadline = FPrevious;
}

bool TzeqAMQP1::TFlushLock::Acquire(std::optional<std::chrono::steady_clock::time_point> aDeadline) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(FLock);
  if (FDepth > 0 && FOwner == self) {
    ++FDepth;
    return true;
  }
  const auto free = [this] { return FDepth == 0; };
  if (!aDeadline)
    FFree.wait(lock, free);
  else if (!FFree.wait_until(lock, *aDeadline, free))
    return false;
  FOwner = self;
  FDepth = 1;
  return true;
}

void TzeqAMQP1::TFlushLock::unlock() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (--FDepth > 0) return;
    FOwner = std::thread::id();
  }
  FFree.notify_one();
}

TzeqAMQP1::TWriterLock::TWriterLock(TzeqAMQP1& aOwner) : FOwner(&aOwner) {
  aOwner.FWriteLock.lock();
  if (aOwner.FWriterDepth++ == 0) aOwner.FWriterOwner = std::this_thread::get_id();
}

TzeqAMQP1::TWriterLock::~TWriterLock() {
  if (!FOwner) return;
  TzeqAMQP1* owner = FOwner;
  if (!Unlock() || tDeferFlushFor == owner) return;
  try {
    owner->FlushWrites();
  } catch (...) {
    // Left by an exception: the transport reports its own failure.
  }
}

bool TzeqAMQP1::TWriterLock::Unlock() {
  const bool outermost = --FOwner->FWriterDepth == 0;
  if (outermost) FOwner->FWriterOwner = std::thread::id();
  FOwner->FWriteLock.unlock();
  FOwner = nullptr;
  return outermost;
}

void TzeqAMQP1::TWriterLock::Release() {
  if (!FOwner) return;
  TzeqAMQP1* owner = FOwner;
  if (Unlock() && tDeferFlushFor != owner) owner->FlushWrites();
}

TzeqAMQP1::TDeferFlush::TDeferFlush(const TzeqAMQP1* aEngine) : FPrevious(tDeferFlushFor) {
  tDeferFlushFor = aEngine;
}

TzeqAMQP1::TDeferFlush::~TDeferFlush() {
  tDeferFlushFor = FPrevious;
}

void TzeqAMQP1::CloseOutputPiece() {
  const std::int32_t last = FOutputEnds.empty() ? 0 : FOutputEnds.back();
  if (FOutput.Size() > last) FOutputEnds.push_back(FOutput.Size());
}

void TzeqAMQP1::AppendOutput(const TBytes& aBytes) {
  CloseOutputPiece();
  FOutput.WriteBytes(aBytes.data(), aBytes.size());
  CloseOutputPiece();
}

void TzeqAMQP1::FlushWrites() {
  // Inside a hold of the writer lock the outermost release flushes (taking
  // the flush lock here would invert the lock order).
  if (FWriterOwner.load() == std::this_thread::get_id()) return;
  do {
    std::unique_lock<TFlushLock> flush(FFlushLock, std::defer_lock);
    if (!tFlushDeadline) {
      flush.lock();
    } else if (!flush.try_lock_until(*tFlushDeadline)) {
      // The holder is stuck writing to a peer that reads nothing: the frames
      // stay buffered for it (it looks once it has let go) and this thread
      // goes on.
      FFlushLeft = true;
      if (!flush.try_lock()) return;  // unless the holder let go meanwhile
    }
    FFlushLeft = false;
    HandOnOutput();
    // A flush that gave up while this one held the lock left its frames.
  } while (FFlushLeft.load());
}

void TzeqAMQP1::HandOnOutput() {
  TBytes out;
  std::vector<std::int32_t> ends;
  {
    std::lock_guard<TzeqCriticalSection> writer(FWriteLock);
    if (FOutput.Size() == 0) return;
    CloseOutputPiece();
    out = FOutput.ExtractBytes();
    ends.swap(FOutputEnds);
    FOutput = TzeqAMQP1ByteArray(std::move(FSpareOutput));
    FOutput.SetSize(0);
  }
  if (OnAMQPWriteBytes) {
    if (ends.size() == 1) {
      OnAMQPWriteBytes(this, out);
    } else {
      std::int32_t start = 0;
      for (const std::int32_t end : ends) {
        const TBytes piece(out.begin() + start, out.begin() + end);
        OnAMQPWriteBytes(this, piece);
        start = end;
      }
    }
  }
  out.clear();
  std::lock_guard<TzeqCriticalSection> writer(FWriteLock);
  if (out.capacity() > FSpareOutput.capacity()) FSpareOutput.swap(out);
}

std::int32_t TzeqAMQP1::DoWriteFrame(std::uint8_t aFrameType, TzeqAMQP1RestrictedDescribed* aCommand,
                                     std::uint16_t aChannel) {
  auto writer = LockWriter();
  if (aFrameType == amqp1ftAMQP)
    DoValidateWriteFrame(aCommand != nullptr && aCommand->DescriptorCode() == kOpen ? amqp1fkOpen
                                                                                    : amqp1fkOther);
  TzeqAMQP1Frame frame;
  frame.Header().SetFrameType(static_cast<TzeqAMQP1FrameType>(aFrameType));
  frame.Header().SetChannel(aChannel);
  frame.Body().SetCommand(aCommand);
  if (!OnAMQPWriteBytes || !DoBeforeWriteFrameEvent(&frame)) return 0;
  // Encoded straight into the output buffer; a failed encode leaves no part
  // of the frame behind.
  const bool deferred = tDeferFlushFor == this;
  if (!deferred) CloseOutputPiece();
  const std::int32_t before = FOutput.Size();
  try {
    frame.WriteTo(FOutput);
  } catch (...) {
    FOutput.SetSize(before);
    throw;
  }
  const std::int32_t written = FOutput.Size() - before;
  if (!deferred) CloseOutputPiece();
  writer.Release();
  return written;
}

void TzeqAMQP1::DoWriteProtocolHeader(bool aSASL) {
  auto writer = LockWriter();
  DoValidateWriteFrame(amqp1fkHeader);
  DoWriteBytes({'A', 'M', 'Q', 'P', static_cast<std::uint8_t>(aSASL ? 3 : 0), 1, 0, 0});
  FProtocolIdSent = aSASL ? 3 : 0;
  writer.Release();
}

void TzeqAMQP1::DoWriteBytes(const TBytes& aBytes) {
  auto writer = LockWriter();
  const TzeqAMQP1ConnectionState state = ConnectionState();
  if (!OnAMQPWriteBytes || state == amqp1csCloseSent || state == amqp1csEnd) return;
  AppendOutput(aBytes);
  writer.Release();
}

void TzeqAMQP1::DoPing() {
  DoWriteBytes(kEmptyFrame);
}

void TzeqAMQP1::DoWriteClose(const std::string& aCondition, const std::string& aDescription,
                             const std::string& aInfo) {
  // Nothing may be written between the close and the state that forbids it.
  auto writer = LockWriter();
  TzeqAMQP1FrameClose close;
  if (!aCondition.empty() || !aDescription.empty() || !aInfo.empty()) {
    close.Error().SetCondition(aCondition);
    close.Error().SetDescription(aDescription);
    close.Error().SetInfo(aInfo);
  }
  DoWriteFrame(amqp1ftAMQP, &close, 0);
  DoConnectionState(amqp1csCloseSent);
  writer.Release();
  // The close leaves now, even from a pass that defers its flush.
  FlushWrites();
}

// ---------------------------------------------------------------------------
// State machine and events

void TzeqAMQP1::DoConnectionState(TzeqAMQP1ConnectionState aState) {
  std::lock_guard<std::mutex> lock(FLock);
  ApplyConnectionState(aState);
}

void TzeqAMQP1::DoOpenWritten() {
  std::lock_guard<std::mutex> lock(FLock);
  ApplyConnectionState(FConnectionState == amqp1csHeaderSent ? amqp1csOpenPipe : amqp1csOpenSent);
}

void TzeqAMQP1::ApplyConnectionState(TzeqAMQP1ConnectionState aState) {
  const TzeqAMQP1ConnectionState current = FConnectionState;
  if (aState == amqp1csUnknown || aState == amqp1csEnd) {
    FConnectionState = aState;
    return;
  }
  if (current == amqp1csDiscarding || current == amqp1csEnd) return;
  const TzeqAMQP1ConnectionState next = NextState(current, aState);
  if (next != amqp1csUnknown) {
    FConnectionState = next;
    return;
  }
  if (current == amqp1csOpenReceived) return;
  throw TStateException(Format("The Current AMQP Connection State %s is incompatible with the new State %s.",
                               {ConnectionStateText(current), ConnectionStateText(aState)}));
}

void TzeqAMQP1::DoClear() {
  FLastTimeRead = 0;
  FLastReadTick = 0;
  DoClearSessions();
}

void TzeqAMQP1::WriteErrorClose(const char* aCondition, const std::exception& E) noexcept {
  try {
    // A failure that the end of the transport brought about (a send that
    // finds its link closed by the disconnect) is no reason of this side's.
    if (FTransportGoing) return;
    auto writer = LockWriter();
    const TzeqAMQP1ConnectionState state = ConnectionState();
    if (state != amqp1csOpened && state != amqp1csOpenSent) return;
    std::string description = E.what();
    if (description.size() > 512) {
      std::size_t cut = 512;
      while (cut > 0 && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80)
        --cut;  // whole characters
      description.resize(cut);
    }
    DoWriteClose(aCondition, description, "");
    // Sends that fail from here on say who ended the connection, and why.
    SetConnectionEndReason(
        Format("The connection has been closed by this side: %s %s", {aCondition, description}));
  } catch (...) {
    // The failure being reported is the one that matters.
  }
}

void TzeqAMQP1::ForEachSessionWithin(int aTimeoutMs,
                                     const std::function<void(TzeqAMQP1Session*, int)>& aStep) {
  std::vector<TzeqAMQP1Session*> sessions;
  GetSessions().ForEach([&sessions](TzeqAMQP1Session* aSession) { sessions.push_back(aSession); });
  const auto deadline = FClock->Now() + std::chrono::milliseconds(aTimeoutMs);
  for (TzeqAMQP1Session* session : sessions) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FClock->Now());
    aStep(session, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  }
}

void TzeqAMQP1::HandOverSessions(int aTimeoutMs) {
  ForEachSessionWithin(aTimeoutMs,
                       [](TzeqAMQP1Session* aSession, int aLeftMs) { aSession->HandOver(aLeftMs); });
}

void TzeqAMQP1::WaitSessionFrames(int aTimeoutMs) {
  ForEachSessionWithin(aTimeoutMs,
                       [](TzeqAMQP1Session* aSession, int aLeftMs) { aSession->WaitFramesHandled(aLeftMs); });
}

void TzeqAMQP1::AbandonRequests(const std::string& aReason) {
  GetAwait().Abandon(aReason);
  GetSessions().ForEach([&aReason](TzeqAMQP1Session* aSession) { aSession->Await().Abandon(aReason); });
}

bool TzeqAMQP1::DoBeforeReadFrameEvent(TzeqAMQP1Frame* aFrame) {
  if (!OnAMQPBeforeReadFrame) return true;
  bool handled = false;
  OnAMQPBeforeReadFrame(this, aFrame, handled);
  return !handled;
}

bool TzeqAMQP1::DoBeforeWriteFrameEvent(TzeqAMQP1Frame* aFrame) {
  if (!OnAMQPBeforeWriteFrame) return true;
  bool handled = false;
  OnAMQPBeforeWriteFrame(this, aFrame, handled);
  return !handled;
}

void TzeqAMQP1::DoExceptionEvent(const Exception& E) {
  if (OnAMQPException) OnAMQPException(this, E);
}

void TzeqAMQP1::ReportException(const std::exception& E) noexcept {
  try {
    if (const auto* own = dynamic_cast<const Exception*>(&E))
      DoExceptionEvent(*own);
    else
      DoExceptionEvent(Exception(E.what()));
  } catch (...) {
    // A handler that fails while a failure is reported has nobody left to tell.
  }
}

void TzeqAMQP1::DoCloseEvent(TzeqAMQP1FrameError* aError) {
  // A close waiting for this answer wakes once the event has run.
  struct TMark {
    TzeqAMQP1Await& Await;
    ~TMark() {
      try {
        Await.Mark(amqp1amClose, "");
      } catch (...) {
      }
    }
  } mark{GetAwait()};
  if (OnAMQPClose) OnAMQPClose(this, aError);
}

void TzeqAMQP1::DoConnectEvent(TzeqAMQP1FrameOpen* aOpen) {
  if (OnAMQPConnect) OnAMQPConnect(this, aOpen);
}

void TzeqAMQP1::DoBeginEvent(TzeqAMQP1FrameBegin* aBegin) {
  if (OnAMQPBegin) OnAMQPBegin(this, aBegin);
}

}  // namespace zeq
