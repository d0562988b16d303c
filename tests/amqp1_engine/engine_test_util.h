// A scripted peer for the connection engine: the peer's frames are built here
// from the byte-level encodings of wire.h (independently of the codec under
// test), fed to the engine's
// Read in chunks of any size, and everything the engine writes and reports is
// recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "wire.h"
#include "zeqAMQP1_Client.h"

namespace zeq::enginetest {

using namespace zeq::testcommon;

// ---------------------------------------------------------------------------
// The peer's side of the connection, and what the client writes

inline TBytes Mechanisms(const std::vector<std::string>& aNames) {
  return Frame(1, 0, Described(0x40, List8({SymArray8(aNames)})));
}
inline TBytes Outcome(std::uint8_t aCode) {
  return Frame(1, 0, Described(0x44, List8({UByte(aCode)})));
}
// The peer's open: container-id, no hostname, then max-frame-size, channel-max, idle-time-out.
inline TBytes PeerOpen(std::uint32_t aMaxFrameSize = 65536, std::uint16_t aChannelMax = 32767,
                       std::uint32_t aIdleTimeout = 30000) {
  return Frame(0, 0,
               Described(0x10, List8({Str8("peer"), Null(), UInt(aMaxFrameSize), UShort(aChannelMax),
                                      UInt(aIdleTimeout)})));
}
inline TBytes PeerClose() {
  return Frame(0, 0, Described(0x18, List8({Null()})));
}
inline TBytes PeerCloseWithError(const std::string& aCondition, const std::string& aDescription) {
  return Frame(0, 0,
               Described(0x18, List8({Described(0x1d, List8({Sym8(aCondition), Str8(aDescription)}))})));
}
inline TBytes PeerBegin(std::uint16_t aChannel, std::uint16_t aRemoteChannel) {
  return Frame(0, aChannel,
               Described(0x11, List8({UShort(aRemoteChannel), UInt(1), UInt(100), UInt(100), UInt(7)})));
}
inline TBytes PeerAttach(std::uint16_t aChannel) {
  return Frame(0, aChannel, Described(0x12, List8({Str8("link"), UInt(0), {0x41}})));
}
// A transfer frame on aChannel whose payload makes the whole frame aSize bytes.
inline TBytes BigTransfer(std::uint32_t aSize, std::uint16_t aChannel = 0) {
  const TBytes performative = Described(0x14, List8({UInt(0)}));
  TBytes payload(aSize - 8 - performative.size(), 0x5a);
  return Frame(0, aChannel, Cat({performative, payload}));
}

// What the client writes.
inline TBytes PlainResponse(const std::string& aUser, const std::string& aPassword) {
  return Cat({{0}, Text(aUser), {0}, Text(aPassword)});
}
inline TBytes ClientInit(const std::string& aMechanism, const TBytes& aResponse,
                         const std::string& aHost = "localhost") {
  return Frame(1, 0, Described(0x41, List8({Sym8(aMechanism), Bin8(aResponse), Str8(aHost)})));
}
// The client's open with an explicit container id and the given options.
inline TBytes ClientOpen(const std::string& aContainerId, std::uint32_t aMaxFrameSize = 2147483647u,
                         std::uint16_t aChannelMax = 255, std::uint32_t aIdleTimeout = 60000) {
  return Frame(0, 0,
               Described(0x10, List8({Str8(aContainerId), Str8("localhost"), UInt(aMaxFrameSize),
                                      UShort(aChannelMax), aIdleTimeout ? UInt(aIdleTimeout) : Null(), Null(),
                                      Null(), Null(), Null(), Null()})));
}
inline TBytes ClientClose() {
  return Frame(0, 0, Described(0x18, List8({Null()})));
}

// ---------------------------------------------------------------------------
// The engine under test with its protected parts reachable

class TTestClient : public TzeqAMQP1_Client {
 public:
  using TzeqAMQP1_Client::TDeferFlush;
  using TzeqAMQP1_Client::TzeqAMQP1_Client;
  void ForceState(TzeqAMQP1ConnectionState aState) { FConnectionState = aState; }
  TzeqAMQP1ByteArray* Pending() { return GetPendingBytes(); }
  bool HeaderExpected() const { return FHeaderVersion; }
  // Places the last read at aWall (local time) and aTick (monotonic clock).
  void SetLastRead(TDateTime aWall, std::chrono::steady_clock::time_point aTick) {
    FLastTimeRead = aWall;
    FLastReadTick = aTick.time_since_epoch().count();
  }
};

// Records every write and event of one client, in order.
class TRecorder {
 public:
  explicit TRecorder(TTestClient& aClient) : FClient(aClient) {
    aClient.OnAMQPWriteBytes = [this](TzeqAMQP1*, const TBytes& aBytes) {
      std::lock_guard<std::mutex> lock(FLock);
      FWrites.push_back(aBytes);
      FChanged.notify_all();
    };
    aClient.OnAMQPException = [this](TzeqAMQP1*, const Exception& E) { Event("exception:" + E.Message()); };
    aClient.OnAMQPConnect = [this](TzeqAMQP1*, TzeqAMQP1FrameOpen* aOpen) {
      Event("connect:" + aOpen->ContainerId());
    };
    aClient.OnAMQPClose = [this](TzeqAMQP1*, TzeqAMQP1FrameError* aError) {
      Event("close:" + aError->Condition());
    };
    aClient.OnAMQPBegin = [this](TzeqAMQP1*, TzeqAMQP1FrameBegin* aBegin) {
      Event("begin:" + std::to_string(aBegin->RemoteChannel()));
    };
    aClient.OnAMQPSASLAuthentication = [this](TzeqAMQP1*, TzeqAMQP1SaslCode aCode, const std::string& aText,
                                              bool& Handled) {
      Event("sasl:" + std::to_string(static_cast<int>(aCode)) + ":" + aText);
      Handled = FHandleSASL;
    };
  }

  void Event(const std::string& aText) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(aText);
    FChanged.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(FLock);
    return FEvents;
  }
  std::vector<TBytes> Writes() {
    std::lock_guard<std::mutex> lock(FLock);
    return FWrites;
  }
  TBytes Written() {
    TBytes all;
    for (const TBytes& w : Writes()) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  void ClearWrites() {
    std::lock_guard<std::mutex> lock(FLock);
    FWrites.clear();
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.clear();
  }
  // Waits until an event starting with aPrefix has been recorded.
  bool WaitForEvent(const std::string& aPrefix, int aTimeoutMs) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] {
      for (const std::string& e : FEvents)
        if (e.rfind(aPrefix, 0) == 0) return true;
      return false;
    });
  }
  // Waits until at least aCount writes have been recorded.
  bool WaitForWrites(std::size_t aCount, int aTimeoutMs) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                             [&] { return FWrites.size() >= aCount; });
  }
  void SetHandleSASL(bool aValue) { FHandleSASL = aValue; }

  // Feeds aBytes to the client's Read in chunks of aChunk bytes.
  void Feed(const TBytes& aBytes, std::size_t aChunk = 0) {
    if (aChunk == 0) aChunk = aBytes.size();
    for (std::size_t i = 0; i < aBytes.size(); i += aChunk)
      FClient.Read(TBytes(aBytes.begin() + static_cast<std::ptrdiff_t>(i),
                          aBytes.begin() + static_cast<std::ptrdiff_t>(std::min(aBytes.size(), i + aChunk))));
  }

 private:
  TTestClient& FClient;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TBytes> FWrites;
  std::vector<std::string> FEvents;
  bool FHandleSASL = false;
};

// True when every write is one protocol header or exactly one whole frame.
inline ::testing::AssertionResult WholeFrames(const std::vector<TBytes>& aWrites) {
  for (std::size_t i = 0; i < aWrites.size(); ++i) {
    const TBytes& w = aWrites[i];
    if (w.size() == 8 && w[0] == 'A' && w[1] == 'M' && w[2] == 'Q' && w[3] == 'P') continue;
    if (w.size() < 8) return ::testing::AssertionFailure() << "write " << i << " is " << w.size() << " bytes";
    const std::uint32_t size = (std::uint32_t(w[0]) << 24) | (std::uint32_t(w[1]) << 16) |
                               (std::uint32_t(w[2]) << 8) | std::uint32_t(w[3]);
    if (size != w.size())
      return ::testing::AssertionFailure()
             << "write " << i << " holds " << w.size() << " bytes, frame size " << size;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zeq::enginetest
