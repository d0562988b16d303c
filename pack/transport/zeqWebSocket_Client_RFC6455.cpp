// The connection's WebSocket road (RFC 6455): the opening handshake in the
// connecting thread, the read that turns the server's frames back into the
// byte stream, masked binary writes, ping and pong, and the close handshake.
#include "zeqSafeText.h"
#include "zeqWebSocket_Client.h"

namespace zeq {

std::string TzeqWSAuthentication_Options::AuthorizationValue() const {
  // A token wins over user name and password: when FToken is set they are not looked at. Without
  // one the pair is joined with a colon and encoded, so user "a" with password "b" gives "Basic
  // YTpi"; disabled options give an empty string.
  if (!FEnabled) return "";
  if (!FToken.empty()) return "Bearer " + FToken;
  const std::string pair = FUsername + ":" + FPassword;
  return "Basic " + WSBase64(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size());
}

std::string TzeqWSConnection::CloseReason() const {
  // Returns a copy taken under FFieldsLock, because DoControlRFC6455 writes the text in the thread
  // that reads while another thread may ask for it; the other getters here do the same.
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FCloseReason;
}

std::string TzeqWSConnection::SubProtocol() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FSubProtocol;
}

std::vector<std::string> TzeqWSConnection::HandshakeHeaders() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FHandshakeHeaders;
}

std::string TzeqWSConnection::LastPongText() const {
  std::lock_guard<std::mutex> lock(FFieldsLock);
  return FLastPongText;
}

// ---------------------------------------------------------------------------
// Opening handshake

void TzeqWSConnection::DoHandshakeRFC6455(TzeqWSCustomClient& aTCP, const std::string& aRequest,
                                          const std::string& aKey, const std::vector<std::string>& aProtocols,
                                          int aConnectTimeout, int aReadTimeout) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const bool bounded = aConnectTimeout > 0;
  const auto deadline = start + std::chrono::milliseconds(aConnectTimeout);
  aTCP.Write(reinterpret_cast<const std::uint8_t*>(aRequest.data()), aRequest.size());
  FSendBytes += aRequest.size();
  std::string answer;
  auto partial = [&] {
    return answer.empty() ? std::string("no answer")
                          : "only part of an answer (it begins \"" +
                                SafeText(answer.substr(0, answer.find("\r\n")), 200) + "\")";
  };
  for (;;) {
    if (aTCP.Aborted()) throw EIdException("Connect aborted.");
    // A wait of -1 means no limit. With a connect time-out of 10000 ms and a read time-out of
    // 3000, each wait is 3000 ms until no more than that is left of the 10000; from then on the
    // deadline sets the wait and is named in the error.
    int wait = -1;
    if (bounded) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait = static_cast<int>(std::max<long long>(0, left));
    }
    bool byDeadline = bounded;
    if (aReadTimeout > 0 && (wait < 0 || aReadTimeout < wait)) {
      wait = aReadTimeout;
      byDeadline = false;
    }
    const auto before = clock::now();
    if (wait != 0) aTCP.CheckForDataOnSource(wait);
    TBytes got = aTCP.ExtractInputBuffer();
    FRecBytes += got.size();
    answer.append(got.begin(), got.end());
    if (const std::size_t end = WSHandshakeResponseEnd(answer)) {
      if (end < answer.size()) {
        // The server's first frames came with its answer: the read thread takes them.
        aTCP.UnreadInput(TBytes(answer.begin() + static_cast<std::ptrdiff_t>(end), answer.end()));
      }
      answer.resize(end);
      break;
    }
    if (!got.empty()) continue;
    if (aTCP.Aborted()) throw EIdException("Connect aborted.");
    if (!aTCP.Connected())
      throw EzeqWebSocketError("WebSocket handshake failed: the server closed the connection after " +
                               partial() + " to the upgrade request.");
    const bool waitedOut = wait == 0 || clock::now() - before >= std::chrono::milliseconds(wait);
    // A wake-up before the wait is over, with nothing received, just starts another round. The
    // test for wait >= 0 is needed because with -1 the elapsed time always passes the comparison,
    // and an unlimited wait must not time out.
    if (waitedOut && wait >= 0) {
      const long long ms = byDeadline ? aConnectTimeout : aReadTimeout;
      throw EzeqWebSocketError("WebSocket handshake timed out: the server sent " + partial() +
                               " to the upgrade request within " + std::to_string(ms) + " ms.");
    }
  }
  std::string chosen;
  const TzeqWSHandshakeResponse response = WSCheckHandshakeResponse(answer, aKey, aProtocols, chosen);
  {
    std::lock_guard<std::mutex> lock(FFieldsLock);
    FSubProtocol = chosen;
    FHandshakeHeaders = response.Lines();
  }
  FWSReader = std::make_unique<TzeqWSFrameReader>(FMaxMessageSize);
  FWSWriter = std::make_unique<TzeqWSFrameWriter>();
  // Set last: SendClose tests this flag before it goes on to DoWriteFrame, which uses FWSWriter
  // without a check.
  FHandshakeDone = true;
}

// ---------------------------------------------------------------------------
// Reading

void TzeqWSConnection::DoReadRFC6455(TzeqWSCustomClient& aTCP) {
  TBytes bytes = aTCP.ExtractInputBuffer();
  if (bytes.empty()) return;
  FRecBytes += bytes.size();
  if (FWSCloseReceived) return;  // nothing counts after the server's close
  // The payload of this pass, handed on in one piece (or before a control
  // frame that may end the connection).
  TBytes data;
  auto hand = [&] {
    if (data.empty()) return;
    TzeqMemoryStream stream(std::move(data));
    data = TBytes();
    HandBinary(stream);
  };
  FWSReader->OnData = [&](const std::uint8_t* aData, std::size_t aCount) {
    if (!FWSCloseReceived) data.insert(data.end(), aData, aData + aCount);
  };
  FWSReader->OnControl = [&](TzeqWSFrameOpCode aOpCode, const TBytes& aPayload) {
    if (FWSCloseReceived) return;
    // Data that came ahead of the close is handed on first, since handling a close can throw or
    // disconnect; a ping or pong leaves the data gathering.
    if (aOpCode == wsopClose) hand();
    DoControlRFC6455(aTCP, aOpCode, aPayload);
  };
  try {
    FWSReader->Feed(bytes);
  } catch (const EzeqWebSocketError& e) {
    // The connection is failed: the server is told why, nothing more is handed on.
    SendClose(e.CloseCode());
    throw;
  }
  hand();
}

void TzeqWSConnection::DoControlRFC6455(TzeqWSCustomClient& aTCP, TzeqWSFrameOpCode aOpCode,
                                        const TBytes& aPayload) {
  switch (aOpCode) {
    case wsopPing:
      if (!FWSCloseSent) DoWriteFrame(wsopPong, aPayload.data(), aPayload.size());
      return;
    case wsopPong: {
      // The moment first: a ping that waits for this text finds it set.
      SetLastPong(Now());
      {
        std::lock_guard<std::mutex> lock(FFieldsLock);
        FLastPongText.assign(aPayload.begin(), aPayload.end());
      }
      if (OnPong) OnPong(this);
      return;
    }
    case wsopClose: {
      int code = 0;
      std::string reason;
      try {
        WSParseClosePayload(aPayload, code, reason);
      } catch (const EzeqWebSocketError& e) {
        SendClose(e.CloseCode());
        throw;
      }
      // 1005 is the protocol's marker for a close without a code and may not be sent in a frame,
      // so it is kept as 0 and answered with an empty close.
      FCloseCode = code == 1005 ? 0 : code;
      {
        std::lock_guard<std::mutex> lock(FFieldsLock);
        FCloseReason = reason;
      }
      FWSCloseReceived = true;
      // False means that this side's close frame went out earlier and the server has now answered
      // it; true means that the server began the close and this call answered it, or tried to.
      if (!SendClose(code == 1005 ? 0 : code)) {
        // The answer to this side's close: the deactivation that sent it
        // closes the socket; the read thread reads no more.
        SetMustDisconnect(true);
        if (TzeqTCPReadThread* thread = aTCP.TCPRead()) thread->Terminate();
        SignalClose();
        return;
      }
      SignalClose();
      // The server ends the connection.
      if (code == 1000 || code == 1005) {
        if (!FRaiseDisconnectExceptions) {
          Disconnect();
          return;
        }
        throw EIdConnClosedGracefully();
      }
      throw EzeqWebSocketError("The server closed the WebSocket connection: " + WSCloseCodeText(code) +
                                   (reason.empty() ? std::string() : " \"" + SafeText(reason, 200) + "\"") +
                                   ".",
                               static_cast<std::uint16_t>(code));
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Writing and closing

void TzeqWSConnection::DoWriteFrame(TzeqWSFrameOpCode aOpCode, const std::uint8_t* aData,
                                    std::size_t aCount) {
  // FCS is held for the whole message, so that slices of two threads' frames cannot mix on the
  // wire. SendClose already holds it when it calls here, so the section has to be re-entrant.
  std::lock_guard<TzeqCriticalSection> lock(FCS);
  std::shared_ptr<TzeqWSCustomClient> tcp = FTCPConnection.lock();
  if (!tcp) throw EIdNotConnected();
  if (FWSCloseSent) return;  // nothing may follow the close frame
  // Marked before the write, so that a write that fails halfway is not followed by another frame.
  if (aOpCode == wsopClose) FWSCloseSent = true;
  // The header and the masked payload, in slices, so that a large message is
  // never copied whole.
  constexpr std::size_t kSlice = 64 * 1024;
  std::uint8_t mask[4];
  FWSWriter->NewMask(mask);
  TBytes out = TzeqWSFrameWriter::Header(aOpCode, aCount, mask);
  std::size_t done = 0;
  // The loop runs at least once, so an empty payload still sends its header. A payload of 100000
  // bytes goes out as the header with 65536 bytes, then 34464; done is passed on so that the mask
  // continues at the right byte.
  do {
    const std::size_t n = std::min(kSlice, aCount - done);
    const std::size_t start = out.size();
    out.resize(start + n);
    TzeqWSFrameWriter::Mask(aData + done, out.data() + start, n, done, mask);
    tcp->Write(out);
    FSendBytes += out.size();
    done += n;
    out.clear();
  } while (done < aCount);
}

bool TzeqWSConnection::SendClose(int aCode, const std::string& aReason) {
  if (FTransport != trpRFC6455 || !FHandshakeDone || FWSCloseSent) return false;
  try {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    if (FWSCloseSent) return false;
    TBytes body;
    if (aCode > 0) {
      // The code goes high byte first: 1000 is 0x03E8, sent as 03 E8. A control frame carries at
      // most 125 bytes, which leaves 123 for the reason; without a code the reason is not sent.
      body.push_back(static_cast<std::uint8_t>(aCode >> 8));
      body.push_back(static_cast<std::uint8_t>(aCode));
      body.insert(body.end(), aReason.begin(),
                  aReason.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(aReason.size(), 123)));
    }
    DoWriteFrame(wsopClose, body.data(), body.size());
    return true;
  } catch (const std::exception&) {
    FWSCloseSent = true;
    return true;
  }
}

// Taking the lock and letting it go before the wake-up means that a thread in WaitCloseAnswer has
// either seen the new flags or is already waiting, so the wake-up is not lost.
void TzeqWSConnection::SignalClose() {
  { std::lock_guard<std::mutex> lock(FWSCloseLock); }
  FWSCloseChanged.notify_all();
}

void TzeqWSConnection::WaitCloseAnswer(int aTimeoutMs) {
  if (aTimeoutMs <= 0) return;
  std::unique_lock<std::mutex> lock(FWSCloseLock);
  // The condition is looked at on entry and after each wake-up, so an answer that came earlier is
  // not waited for; a missing answer costs at most the time-out.
  FWSCloseChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [this] {
    std::shared_ptr<TzeqWSCustomClient> tcp = FTCPConnection.lock();
    return FWSCloseReceived || FDisconnected || !tcp || !tcp->Connected();
  });
}

}  // namespace zeq
