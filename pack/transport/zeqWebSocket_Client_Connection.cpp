// The connection object: identity, counters, the raw read and write, the
// queued writes and the once-only disconnect.
#include <algorithm>

#include "zeqWebSocket_Client.h"

namespace zeq {

TzeqWSConnection::TzeqWSConnection() : FGuid(NewGuidText()) {}

TzeqWSConnection::~TzeqWSConnection() = default;

// Returns a copy made under FFieldsLock, so the caller can keep the text while another thread
// changes the field. The string and exception accessors below follow the same pattern.
std::string TzeqWSConnection::IP() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FPeerIP;
}

std::string TzeqWSConnection::LocalIP() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FLocalIP;
}

std::exception_ptr TzeqWSConnection::RawException() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FRawException;
}

void TzeqWSConnection::SetRawException(std::exception_ptr aValue) {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  FRawException = std::move(aValue);
}

std::string TzeqWSConnection::MsgException() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FMsgException;
}

void TzeqWSConnection::SetMsgException(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  FMsgException = aValue;
}

std::string TzeqWSConnection::MsgError() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FMsgError;
}

void TzeqWSConnection::SetMsgError(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  FMsgError = aValue;
}

std::string TzeqWSConnection::MsgReceived() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FMsgReceived;
}

void TzeqWSConnection::SetMsgReceived(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  FMsgReceived = aValue;
}

// The stream is created on the first call and kept, so later calls return the same object with
// whatever it then holds.
TzeqMemoryStream& TzeqWSConnection::MsgBinaryReceived() {
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TzeqMemoryStream>();
  return *FMsgBinaryReceived;
}

// FProtocolDataLock makes the first-use creation happen once even when two threads ask together.
// It is released on return, so it does not cover what the caller then does with the queue.
TzeqQueue<TzeqQueueItemBase>& TzeqWSConnection::ProtocolData() {
  std::lock_guard<std::mutex> lock(FProtocolDataLock);
  if (!FProtocolData) FProtocolData = std::make_unique<TzeqQueue<TzeqQueueItemBase>>(true);
  return *FProtocolData;
}

// Ties this object to its client and copies the addresses, so they can still be read after the
// client is gone. A null client leaves the address fields as they were.
void TzeqWSConnection::DoInitialize(const std::shared_ptr<TzeqWSCustomClient>& aTCPConnection) {
  FTCPConnection = aTCPConnection;
  FTCPRaw = aTCPConnection.get();
  if (aTCPConnection) {
    std::lock_guard<std::mutex> lock(FFieldsLock);
    FPeerIP = aTCPConnection->PeerIP();
    FLocalIP = aTCPConnection->LocalIP();
    FPeerPort = aTCPConnection->PeerPort();
    FLocalPort = aTCPConnection->LocalPort();
    FIPVersion = aTCPConnection->IPVersion();
  }
  // The raw road is enabled at once; the WebSocket road once its opening
  // handshake has succeeded (DoHandshakeRFC6455, before this).
  if (FTransport == trpTCP || (FTransport == trpRFC6455 && FHandshakeDone)) {
    // The fields lock ended with the block above, so an OnEnabled handler may call IP() or
    // LocalIP() without blocking itself on the non-recursive mutex. FEnabled is set first, so the
    // handler can already write.
    FEnabled = true;
    if (OnEnabled) OnEnabled(this);
  }
}

// ---------------------------------------------------------------------------
// Reading

bool TzeqWSConnection::BeginRead() {
  std::lock_guard<std::mutex> lock(FReadGate);
  if (FDisconnectNotified) return false;
  FInRead = true;
  return true;
}

// Closes the pass and returns true if a disconnect was claimed meanwhile. The pending mark is
// consumed here, and with FInRead cleared a new ClaimDisconnectNotification can get dnRaise.
bool TzeqWSConnection::EndRead() {
  std::lock_guard<std::mutex> lock(FReadGate);
  FInRead = false;
  const bool pending = FDisconnectPending;
  FDisconnectPending = false;
  return pending;
}

// Decides under FReadGate who raises the notification. During a read pass it answers dnDeferred
// and leaves FDisconnectNotified unset; otherwise the first claim gets dnRaise and later ones
// dnDone. Sharing the gate with BeginRead means no pass can start between the check and the claim.
TzeqWSConnection::TDisconnectNotice TzeqWSConnection::ClaimDisconnectNotification() {
  std::lock_guard<std::mutex> lock(FReadGate);
  if (FDisconnectNotified) return dnDone;
  if (FInRead) {
    FDisconnectPending = true;
    return dnDeferred;
  }
  FDisconnectNotified = true;
  return dnRaise;
}

void TzeqWSConnection::ReadData() {
  // The local shared pointer keeps the client alive for the whole loop, even if a handler drops
  // the other references to it.
  std::shared_ptr<TzeqWSCustomClient> tcp = FTCPConnection.lock();
  if (!tcp || !FEnabled) return;  // the WebSocket road reads its handshake answer while connecting
  while (!tcp->InputBufferIsEmpty() && !FDisconnected && !FMustDisconnect) {
    if (FTransport == trpRFC6455)
      DoReadRFC6455(*tcp);
    else
      DoReadTCP(*tcp);
    // Once the buffer is drained, looks for more data with FReadWait, so bytes that follow closely
    // are handled in the same pass. The loop ends when nothing came or a disconnect was marked.
    if (tcp->InputBufferIsEmpty() && !FDisconnected && !FMustDisconnect) tcp->CheckForDataOnSource(FReadWait);
  }
}

void TzeqWSConnection::HandBinary(TzeqMemoryStream& aStream) {
  // Writing leaves the position at the end, so it is rewound for the handler to read from the
  // first byte.
  aStream.SetPosition(0);
  if (OnBinary) OnBinary(this, aStream);
}

void TzeqWSConnection::DoReadTCP(TzeqWSCustomClient& aTCP) {
  TBytes bytes = aTCP.ExtractInputBuffer();
  if (bytes.empty()) return;
  FRecBytes += bytes.size();
  switch (FTCPEndOfFrameScanBuffer) {
    case eofScanNone: {
      // Each pass hands on exactly the bytes that had arrived.
      TzeqMemoryStream stream(std::move(bytes));
      HandBinary(stream);
      break;
    }
    case eofScanLatestBytes: {
      // Moves to the end so the new bytes are appended to the part of the message already held.
      FMessageStream.SetPosition(FMessageStream.Size());
      FMessageStream.Write(bytes);
      const TBytes& eof = FTCPEndOfFrame;
      // Only the tail of the latest chunk is compared. With the marker 0D 0A, the chunks "ab" and
      // "c" 0D 0A give one message "abc" 0D 0A, marker included. The size test comes first because
      // a shorter chunk would put the start of the comparison before its beginning. An empty
      // marker ends the message with every chunk.
      if (eof.empty() ||
          (bytes.size() >= eof.size() &&
           std::equal(eof.begin(), eof.end(), bytes.end() - static_cast<std::ptrdiff_t>(eof.size())))) {
        // The message is copied out and the buffer cleared before the event, so a handler that
        // throws does not leave old bytes in front of the next message.
        TzeqMemoryStream stream(FMessageStream.Bytes());
        FMessageStream.Clear();
        HandBinary(stream);
      }
      break;
    }
    case eofScanAllBytes: {
      FScanBuffer.insert(FScanBuffer.end(), bytes.begin(), bytes.end());
      const TBytes& eof = FTCPEndOfFrame;
      if (eof.empty()) {
        TzeqMemoryStream stream(std::move(FScanBuffer));
        // A moved-from vector has an unspecified value, so it is cleared before being used again.
        FScanBuffer.clear();
        HandBinary(stream);
        break;
      }
      // Cuts off every complete message and keeps the remainder for the next read. With the marker
      // 0A, "a" 0A "b" 0A "c" raises two events and leaves "c". Since the remainder stays in the
      // buffer, a marker split over two reads is still found.
      for (;;) {
        auto found = std::search(FScanBuffer.begin(), FScanBuffer.end(), eof.begin(), eof.end());
        if (found == FScanBuffer.end()) break;
        const auto end = found + static_cast<std::ptrdiff_t>(eof.size());
        TzeqMemoryStream stream(TBytes(FScanBuffer.begin(), end));
        FScanBuffer.erase(FScanBuffer.begin(), end);
        HandBinary(stream);
      }
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Writing

void TzeqWSConnection::DoWriteTCP(const std::uint8_t* aData, std::size_t aCount) {
  if (FTransport == trpRFC6455) {
    DoWriteFrame(wsopBinary, aData, aCount);
    return;
  }
  // FCS keeps the bytes of concurrent raw writes from mixing. FSendBytes grows only after Write
  // returns, so a write that throws is not counted.
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  std::shared_ptr<TzeqWSCustomClient> tcp = FTCPConnection.lock();
  if (!tcp) throw EIdNotConnected();
  tcp->Write(aData, aCount);
  FSendBytes += aCount;
}

void TzeqWSConnection::WriteData(const TBytes& aBytes) {
  if (FQueueOptions.Binary().Level() != qmNone) {
    // The level's distance from qmLevel0 is the queue index: qmLevel0 itself gives 0. Queued data
    // is accepted before the connection is enabled, and FlushQueues holds it until then.
    const int queue = FQueueOptions.Binary().Level() - qmLevel0;
    std::lock_guard<std::mutex> lock(FQueueLock[queue]);
    FQueues[queue].push_back({1, aBytes});
    WakeReaderForQueue();
    return;
  }
  if (!FEnabled) return;
  DoWriteTCP(aBytes.data(), aBytes.size());
}

void TzeqWSConnection::WriteData(TzeqMemoryStream& aStream, int /*aSize*/, bool /*aStreaming*/) {
  // The whole stream from position 0: size and streaming play no part on the raw road.
  if (FQueueOptions.Binary().Level() != qmNone) {
    WriteData(aStream.Bytes());
    return;
  }
  if (!FEnabled) return;
  DoWriteTCP(aStream.Bytes().data(), aStream.Bytes().size());
}

void TzeqWSConnection::WriteData(const std::string& aText, int /*aSize*/, bool /*aStreaming*/) {
  if (FQueueOptions.Text().Level() != qmNone) {
    const int queue = FQueueOptions.Text().Level() - qmLevel0;
    std::lock_guard<std::mutex> lock(FQueueLock[queue]);
    // Kind 0 marks text, 1 binary and 2 a ping; FlushQueues treats only 2 specially.
    FQueues[queue].push_back({0, TBytes(aText.begin(), aText.end())});
    WakeReaderForQueue();
    return;
  }
  if (!FEnabled) return;
  DoWriteTCP(reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size());
}

void TzeqWSConnection::Ping(const std::string& aText) {
  if (FQueueOptions.Ping().Level() != qmNone) {
    const int queue = FQueueOptions.Ping().Level() - qmLevel0;
    std::lock_guard<std::mutex> lock(FQueueLock[queue]);
    FQueues[queue].push_back({2, TBytes(aText.begin(), aText.end())});
    WakeReaderForQueue();
    return;
  }
  if (!FEnabled) return;
  if (FTransport == trpRFC6455) {
    // A ping frame carries at most 125 bytes.
    DoWriteFrame(wsopPing, reinterpret_cast<const std::uint8_t*>(aText.data()),
                 std::min<std::size_t>(aText.size(), 125));
  } else {
    DoWriteTCP(reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size());
  }
  StampPing();
}

// Sets a wall-clock time and the matching steady tick together; zero means not set in both. The
// age in days times 86400000 gives milliseconds, so a time 1.5 seconds old yields a tick 1500 ms
// before the clock's present one. The tick is held to at least 1 so that a real time never reads
// as unset.
void TzeqWSConnection::Stamp(std::atomic<TDateTime>& aTime,
                             std::atomic<std::chrono::steady_clock::rep>& aTick, TDateTime aValue) {
  aTime = aValue;
  if (aValue == 0) {
    aTick = 0;
    return;
  }
  const auto offset = std::chrono::duration<double, std::milli>((Now() - aValue) * 86400000.0);
  const auto tick = Clock()->Now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset);
  aTick = std::max<std::chrono::steady_clock::rep>(1, tick.time_since_epoch().count());
}

std::shared_ptr<TzeqClock> TzeqWSConnection::Clock() const {
  std::lock_guard<std::mutex> lock(FClockLock);
  return FClock;
}

void TzeqWSConnection::SetClock(std::shared_ptr<TzeqClock> aValue) {
  std::lock_guard<std::mutex> lock(FClockLock);
  // A null argument selects the steady clock, so users of Clock() need no null check after this
  // call.
  FClock = aValue ? std::move(aValue) : TzeqClock::Steady();
}

void TzeqWSConnection::StampPing() {
  const TDateTime now = Now();
  const auto tick = std::max<std::chrono::steady_clock::rep>(1, Clock()->Now().time_since_epoch().count());
  FLastPing = now;
  FLastPingTick = tick;
  // Zero means no ping has been stamped yet, so the first-ping pair is written once and later
  // pings change only the last-ping pair.
  if (FFirstPing.load() == 0) {
    FFirstPing = now;
    FFirstPingTick = tick;
  }
}

void TzeqWSConnection::WakeReaderForQueue() {
  // The read thread flushes the queues on its next pass; it is waiting for data.
  if (std::shared_ptr<TzeqWSCustomClient> tcp = FTCPConnection.lock()) tcp->WakeReaderPass();
}

void TzeqWSConnection::FlushQueues() {
  if (!FEnabled) return;
  for (int queue = 0; queue < 3; ++queue) {
    std::vector<TQueued> items;
    {
      std::lock_guard<std::mutex> lock(FQueueLock[queue]);
      // Swapping the items out keeps the lock short: other threads can queue while the socket
      // writes run. What they add to this queue waits for the next flush. Lower-numbered queues go
      // first, and order within a queue is kept.
      items.swap(FQueues[queue]);
    }
    for (TQueued& item : items) {
      if (item.kind == 2 && FTransport == trpRFC6455)
        DoWriteFrame(wsopPing, item.bytes.data(), std::min<std::size_t>(item.bytes.size(), 125));
      else
        DoWriteTCP(item.bytes.data(), item.bytes.size());
      if (item.kind == 2) StampPing();
    }
  }
}

// ---------------------------------------------------------------------------
// Closing

void TzeqWSConnection::Close() {
  // Only the first caller goes on. The close frame must precede Disconnect, which shuts the socket
  // it travels on.
  if (FClosing.exchange(true)) return;
  SendClose(1000);  // WebSocket road: the close handshake's first half
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
  Disconnect();
}

void TzeqWSConnection::Disconnect() {
  // Closing marks the connection Disconnected itself and then disconnects
  // the peer; any other caller after the first only marks it.
  if (FDisconnectOnce.exchange(true)) {
    FDisconnected = true;
    SignalClose();
    return;
  }
  // Set before the socket is touched, so the ReadData loop stops at its next check.
  FDisconnected = true;
  SignalClose();
  std::shared_ptr<TzeqWSCustomClient> tcp = FTCPConnection.lock();
  if (!tcp) return;
  // Items still waiting are dropped, as there is no longer a peer to send them to.
  for (int queue = 0; queue < 3; ++queue) {
    std::lock_guard<std::mutex> lock(FQueueLock[queue]);
    FQueues[queue].clear();
  }
  tcp->ClearInputBuffer();
  try {
    // A socket that is already closed would report nothing by itself, so the status is reported
    // directly and the notification is still raised.
    if (tcp->SocketOpen())
      tcp->Disconnect(false);  // reports the disconnected status, which raises the notification
    else
      tcp->ReportDisconnected();
  } catch (const EIdConnClosedGracefully&) {
    // A graceful close by the peer is an expected end and is swallowed unless
    // FRaiseDisconnectExceptions is set. Other exceptions pass through to the caller.
    if (FRaiseDisconnectExceptions) throw;
  }
}

}  // namespace zeq
