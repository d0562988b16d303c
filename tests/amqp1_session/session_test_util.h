// A scripted peer for sessions: the peer's frames are built here from the
// byte-level encodings of wire.h (independently of the codec), handed to a
// session with AddFrame, and every performative the session sends is recorded
// as the bytes it encodes to, so tests compare them byte for byte.
//
// The peer's sessions run manually: no reader or writer thread, the test's
// thread runs their passes. Feed only hands a frame over; Run runs every
// pass that waits, and whatever looks at what the sessions did (Next, Quiet,
// Saw, Events) runs them first, so each check is exact and immediate: what
// was written is all there is. A peer made with amqp1runThreads gives its
// sessions their threads, as in production; its checks wait (up to a time-out)
// for what they expect, and it cannot tell silence.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"
#include "zeqAMQP1_Session.h"

namespace zeq::sessiontest {

using namespace zeq::testcommon;

// ---------------------------------------------------------------------------
// Performatives

// A delivery tag as the sender link makes it: the delivery-count, 4 bytes.
inline TBytes RawTag(std::uint32_t aCount) {
  return {static_cast<std::uint8_t>(aCount >> 24), static_cast<std::uint8_t>(aCount >> 16),
          static_cast<std::uint8_t>(aCount >> 8), static_cast<std::uint8_t>(aCount)};
}
inline TBytes Tag(std::uint32_t aCount) {
  return Bin8(RawTag(aCount));
}

// --- what the peer sends

inline TBytes PeerAttach(const std::string& aName, std::uint32_t aHandle, bool aPeerIsReceiver,
                         const std::string& aAddress, std::uint32_t aInitialDeliveryCount = 0,
                         bool aRefuse = false) {
  const TBytes terminus = Described(0x28, List({Str8(aAddress)}));
  const TBytes target = Described(0x29, List({Str8(aAddress)}));
  // A refusing peer leaves its own terminus null.
  TBytes source = aPeerIsReceiver ? terminus : (aRefuse ? Null() : terminus);
  TBytes targetField = aPeerIsReceiver ? (aRefuse ? Null() : target) : target;
  return Described(
      0x12, List({Str8(aName), U(aHandle), aPeerIsReceiver ? True() : False(), UByte(0), UByte(0), source,
                  targetField, Null(), Null(), aPeerIsReceiver ? Null() : U(aInitialDeliveryCount)}));
}
inline TBytes PeerDetach(std::uint32_t aHandle, bool aClosed, const TBytes& aError = Null()) {
  return Described(0x16, List({U(aHandle), aClosed ? True() : Null(), aError}));
}
// A session flow, or a link flow when aHandle is given.
inline TBytes PeerFlow(std::uint32_t aNextIncomingId, std::uint32_t aIncomingWindow,
                       std::uint32_t aNextOutgoingId, std::uint32_t aOutgoingWindow, int64_t aHandle = -1,
                       std::uint32_t aDeliveryCount = 0, std::uint32_t aLinkCredit = 0,
                       std::uint32_t aAvailable = 0) {
  std::vector<TBytes> fields{U(aNextIncomingId), U(aIncomingWindow), U(aNextOutgoingId), U(aOutgoingWindow)};
  if (aHandle >= 0) {
    fields.push_back(U(static_cast<std::uint32_t>(aHandle)));
    fields.push_back(U(aDeliveryCount));
    fields.push_back(U(aLinkCredit));
    fields.push_back(U(aAvailable));
  }
  return Described(0x13, List(fields));
}
// A link flow with the drain and echo flags.
inline TBytes PeerLinkFlow(std::uint32_t aHandle, std::uint32_t aDeliveryCount, std::uint32_t aLinkCredit,
                           bool aDrain, bool aEcho = false) {
  return Described(0x13, List({U(0), U(65535), U(0), U(65535), U(aHandle), U(aDeliveryCount), U(aLinkCredit),
                               U(0), aDrain ? True() : False(), aEcho ? True() : False()}));
}
// The peer as sender settling deliveries it sent (first to last, or first).
inline TBytes PeerSenderDisposition(std::uint32_t aFirst, int64_t aLast, bool aSettled,
                                    const TBytes& aState) {
  return Described(0x15, List({False(), U(aFirst), aLast >= 0 ? U(static_cast<std::uint32_t>(aLast)) : Null(),
                               aSettled ? True() : Null(), aState}));
}
// An attach answer whose own terminus (source of a sending peer, target of
// a receiving one) is aTerminus: Null() for none.
inline TBytes PeerAttachWith(const std::string& aName, std::uint32_t aHandle, bool aPeerIsReceiver,
                             const TBytes& aTerminus) {
  const TBytes other =
      aPeerIsReceiver ? Described(0x28, List({Str8("client")})) : Described(0x29, List({Str8("client")}));
  return Described(
      0x12, List({Str8(aName), U(aHandle), aPeerIsReceiver ? True() : False(), UByte(0), UByte(0),
                  aPeerIsReceiver ? other : aTerminus, aPeerIsReceiver ? aTerminus : other, Null(), Null(),
                  aPeerIsReceiver ? Null() : U(0)}));
}

struct TransferSpec {
  std::uint32_t Handle = 0;
  int64_t DeliveryId = -1;  // absent when negative
  TBytes DeliveryTag;
  bool Settled = false;
  bool More = false;
  bool Aborted = false;
};
inline TBytes PeerTransfer(const TransferSpec& aSpec, const TBytes& aPayload) {
  std::vector<TBytes> fields{U(aSpec.Handle),
                             aSpec.DeliveryId >= 0 ? U(static_cast<std::uint32_t>(aSpec.DeliveryId)) : Null(),
                             aSpec.DeliveryTag.empty() ? Null() : Bin8(aSpec.DeliveryTag),
                             U(0),
                             aSpec.Settled ? True() : Null(),
                             aSpec.More ? True() : Null()};
  if (aSpec.Aborted) {
    fields.push_back(Null());  // rcv-settle-mode
    fields.push_back(Null());  // state
    fields.push_back(Null());  // resume
    fields.push_back(True());  // aborted
  }
  return Cat({Described(0x14, List(fields)), aPayload});
}
inline TBytes PeerDisposition(std::uint32_t aFirst, int64_t aLast, bool aSettled, const TBytes& aState) {
  return Described(0x15, List({True(), U(aFirst), aLast >= 0 ? U(static_cast<std::uint32_t>(aLast)) : Null(),
                               aSettled ? True() : Null(), aState}));
}

// --- what the session sends

// A link flow as the session writes it.
inline TBytes Flow(std::uint32_t aNextIncomingId, std::uint32_t aIncomingWindow,
                   std::uint32_t aNextOutgoingId, std::uint32_t aOutgoingWindow, std::uint32_t aHandle,
                   std::uint32_t aDeliveryCount, std::uint32_t aLinkCredit, bool aDrain = false) {
  return Described(0x13, List({U(aNextIncomingId), U(aIncomingWindow), U(aNextOutgoingId), U(aOutgoingWindow),
                               U(aHandle), U(aDeliveryCount), U(aLinkCredit), aHandle ? U(0) : Null(),
                               aDrain ? True() : False(), Null(), Null()}));
}
// A transfer as the writer thread writes it.
inline TBytes Transfer(std::uint32_t aHandle, std::uint32_t aDeliveryId, std::uint32_t aTag, bool aSettled,
                       bool aMore, const TBytes& aPayload) {
  return Cat({Described(0x14, List({U(aHandle), U(aDeliveryId), Tag(aTag), U(0), aSettled ? True() : Null(),
                                    aMore ? True() : False(), UByte(0), Null(), Null(), Null(), True()})),
              aPayload});
}
// The settled disposition that settles a received delivery.
inline TBytes Disposition(std::uint32_t aDeliveryId, const TBytes& aState) {
  return Described(0x15, List({True(), U(aDeliveryId), Null(), True(), aState, Null()}));
}
// The settled disposition of the consecutive deliveries aFirst..aLast.
inline TBytes Dispositions(std::uint32_t aFirst, std::uint32_t aLast, const TBytes& aState) {
  return Described(0x15, List({True(), U(aFirst), U(aLast), True(), aState, Null()}));
}
inline TBytes Detach(std::uint32_t aHandle, bool aClosed, const TBytes& aError = Null()) {
  return Described(0x16, List({U(aHandle), aClosed ? True() : Null(), aError}));
}

// ---------------------------------------------------------------------------
// The peer

struct Sent {
  std::uint16_t Channel = 0;
  TBytes Body;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(TzeqAMQP1SessionRunMode aMode) : ScriptedPeer(65535, 300, 65536, aMode) {}
  explicit ScriptedPeer(std::uint32_t aWindowSize = 65535, std::uint32_t aCreditSize = 300,
                        std::uint32_t aMaxFrameSize = 65536, TzeqAMQP1SessionRunMode aMode = amqp1runManual) {
    FSessions.SetRunMode(aMode);
    FSessions.SetWindowSize(aWindowSize);
    FSessions.SetCreditSize(aCreditSize);
    FSessions.SetRemoteMaxFrameSize(aMaxFrameSize);
    FSessions.OnSendCommand = [this](void*, TzeqAMQP1Session* aSession, TzeqAMQP1DescribedList* aCommand,
                                     int& BytesSent) {
      TBytes body = aCommand->Write();
      BytesSent = static_cast<int>(body.size() + 8);
      std::lock_guard<std::mutex> lock(FLock);
      FSent.push_back({aSession->Channel(), std::move(body)});
      FChanged.notify_all();
    };
    FSessions.OnException = [this](void*, const Exception& E) { Event("exception:" + E.Message()); };
    FSessions.OnLinkOpen = [this](void*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink, TzeqAMQP1FrameAttach*) {
      Event("open:" + aLink->Name());
    };
    FSessions.OnLinkClose = [this](void*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                                   TzeqAMQP1FrameDetach* aDetach) {
      Event("close:" + aLink->Name() + ":" + aDetach->Error().Condition());
    };
    FSessions.OnMessage = [this](void*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink* aLink,
                                 TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState& DeliveryState) {
      std::string text = aMessage->ApplicationData().AMQPValue().Value();
      if (OnMessageObject) OnMessageObject(aMessage);
      if (OnMessage) OnMessage(aLink, text, DeliveryState);
      Event("message:" + aLink->Name() + ":" + text);
    };
    FSessions.OnMessageSent = [this](void*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*, const std::string& aId) {
      Event("sent:" + aId);
    };
    FSessions.OnMessageSendFailed = [this](void*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                           const std::string& aId, const std::string& aReason) {
      Event("failed:" + aId + ":" + aReason);
    };
    FSessions.OnMessageDisposition = [this](void*, TzeqAMQP1Session*, TzeqAMQP1Link*,
                                            TzeqAMQP1FrameDisposition* aDisposition, const std::string& aId) {
      const TzeqAMQP1DeliveryState* state = aDisposition->State();
      Event("outcome:" + aId + ":" + std::to_string(state ? static_cast<int>(state->DeliveryState()) : -1));
    };
  }

  TzeqAMQP1Sessions& Sessions() { return FSessions; }

  // A session begun by this side on aChannel and answered by the peer on
  // aRemoteChannel, as the client role leaves it: mapped, windows open.
  TzeqAMQP1Session* MappedSession(const std::string& aName, std::uint16_t aChannel = 0,
                                  std::uint16_t aRemoteChannel = 0, std::uint32_t aPeerWindow = 65535) {
    TzeqAMQP1Session* session = FSessions.GetNewSession(aName);
    session->SetChannel(aChannel);
    session->SetNextOutgoingId(0);
    session->IncomingWindow().SetValue(session->WindowSize());
    session->SetOutgoingWindow(session->WindowSize());
    session->SetHandleMax(1023);
    session->DoSessionState(amqp1ssBeginSent);
    session->SetRemoteChannel(aRemoteChannel);
    session->SetOutgoingWindow(aPeerWindow);
    session->NextIncomingId().SetValue(0);
    session->DoSessionState(amqp1ssBeginReceived);
    return session;
  }

  // Hands the peer's performative (and payload) to the session as one frame.
  static void Feed(TzeqAMQP1Session* aSession, const TBytes& aBody) {
    TBytes bytes = Frame(0, static_cast<std::uint16_t>(aSession->RemoteChannel()), aBody);
    auto frame = std::make_unique<TzeqAMQP1Frame>();
    frame->Read(std::move(bytes));
    aSession->AddFrame(frame.release());
  }

  bool Manual() const { return FSessions.RunMode() == amqp1runManual; }
  // Runs the waiting passes of every session (manual run mode) until none
  // has work left.
  void Run() {
    if (Manual()) FSessions.RunPasses();
  }

  // The next performative the sessions sent, or an empty body: run
  // manually, once the waiting passes ran; with threads, after aTimeoutMs.
  Sent Next(int aTimeoutMs = 3000) {
    if (!Manual()) return WaitNext(aTimeoutMs);
    Run();
    std::lock_guard<std::mutex> lock(FLock);
    return PopSent();
  }
  std::string NextHex(int aTimeoutMs = 3000) { return HexOf(Next(aTimeoutMs).Body); }
  // The next performative, waiting up to aTimeoutMs for it: for one that a
  // thread of the test writes (a GetMessage's flow). Runs no pass.
  Sent WaitNext(int aTimeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] { return !FSent.empty(); });
    return PopSent();
  }
  std::string WaitNextHex(int aTimeoutMs = 3000) { return HexOf(WaitNext(aTimeoutMs).Body); }
  // How many performatives are recorded and not taken yet; runs no pass.
  size_t Written() {
    std::lock_guard<std::mutex> lock(FLock);
    return FSent.size();
  }
  // True when the sessions have written nothing more once their waiting
  // passes ran (manual run mode only: with threads, silence is no fact).
  bool Quiet() {
    if (!Manual()) {
      ADD_FAILURE() << "Quiet needs sessions that run manually";
      return false;
    }
    Run();
    std::lock_guard<std::mutex> lock(FLock);
    return FSent.empty();
  }

  void Event(const std::string& aText) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(aText);
    FChanged.notify_all();
  }
  std::vector<std::string> Events() {
    Run();
    std::lock_guard<std::mutex> lock(FLock);
    return FEvents;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.clear();
  }
  // True when aCount events start with aPrefix: run manually, once the
  // waiting passes ran; with threads, waiting up to aTimeoutMs for them.
  bool Saw(const std::string& aPrefix, size_t aCount = 1, int aTimeoutMs = 3000) {
    Run();
    std::unique_lock<std::mutex> lock(FLock);
    if (Manual()) return Count(aPrefix) >= aCount;
    return FChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                             [&] { return Count(aPrefix) >= aCount; });
  }
  std::vector<std::string> EventsWith(const std::string& aPrefix) {
    Run();
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<std::string> out;
    for (const std::string& e : FEvents)
      if (e.rfind(aPrefix, 0) == 0) out.push_back(e);
    return out;
  }

  std::function<void(TzeqAMQP1ReceiverLink*, const std::string&, TzeqAMQP1MessageDeliveryState&)> OnMessage;
  std::function<void(TzeqAMQP1Message*)> OnMessageObject;

 private:
  Sent PopSent() {
    if (FSent.empty()) return {};
    Sent sent = std::move(FSent.front());
    FSent.pop_front();
    return sent;
  }
  size_t Count(const std::string& aPrefix) const {
    size_t n = 0;
    for (const std::string& e : FEvents)
      if (e.rfind(aPrefix, 0) == 0) ++n;
    return n;
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<Sent> FSent;
  std::vector<std::string> FEvents;
  // Last member: destroyed first, so its threads (or a pass another thread
  // runs) end before the peer's records go.
  TzeqAMQP1Sessions FSessions;
};

}  // namespace zeq::sessiontest
