// A hostile peer against the client's sessions and links, and the memory a
// large message costs while it is put together.
//
// The hostile table runs the whole client (engine, session threads) against
// a peer scripted frame by frame: every row breaks one rule of a session, a
// link or the connection, and expects the standard's condition in an end, a
// detach or a close, written at once, reported to the application once, and
// the messages shown before it left as they were.
//
// The memory test counts every byte this program allocates (the global
// allocation functions are replaced here) while a session in manual run mode
// puts a 20 MiB message together from 64 KiB frames.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "../common/sanitizers.h"
#include "session_test_util.h"
#include "zeqAMQP1_Client.h"

// A sanitizer's runtime brings its own operator new and delete (and its
// allocator's redzones would make the count meaningless): the counting
// replacement exists only in plain builds.
#define ZEQ_COUNT_ALLOCATIONS (!ZEQ_ASAN && !ZEQ_TSAN)

// ---------------------------------------------------------------------------
// Counting allocation: the bytes live now and the most ever live at once.

namespace {

std::atomic<std::int64_t> gLiveBytes{0};
std::atomic<std::int64_t> gPeakBytes{0};

// Each block carries its size in front of it (16 bytes keep the alignment
// that operator new promises).
constexpr std::size_t kBlockHeader = 16;

[[maybe_unused]] void* CountedAlloc(std::size_t aSize) {
  void* block = std::malloc(aSize + kBlockHeader);
  if (!block) return nullptr;
  *static_cast<std::size_t*>(block) = aSize;
  const std::int64_t live =
      gLiveBytes.fetch_add(static_cast<std::int64_t>(aSize)) + static_cast<std::int64_t>(aSize);
  std::int64_t peak = gPeakBytes.load();
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + kBlockHeader;
}

[[maybe_unused]] void CountedFree(void* aPointer) {
  if (!aPointer) return;
  void* block = static_cast<char*>(aPointer) - kBlockHeader;
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(block)));
  std::free(block);
}

}  // namespace

#if ZEQ_COUNT_ALLOCATIONS
void* operator new(std::size_t aSize) {
  if (void* p = CountedAlloc(aSize)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t aSize) {
  if (void* p = CountedAlloc(aSize)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t aSize, const std::nothrow_t&) noexcept {
  return CountedAlloc(aSize);
}
void* operator new[](std::size_t aSize, const std::nothrow_t&) noexcept {
  return CountedAlloc(aSize);
}
void operator delete(void* aPointer) noexcept {
  CountedFree(aPointer);
}
void operator delete[](void* aPointer) noexcept {
  CountedFree(aPointer);
}
void operator delete(void* aPointer, std::size_t) noexcept {
  CountedFree(aPointer);
}
void operator delete[](void* aPointer, std::size_t) noexcept {
  CountedFree(aPointer);
}
void operator delete(void* aPointer, const std::nothrow_t&) noexcept {
  CountedFree(aPointer);
}
void operator delete[](void* aPointer, const std::nothrow_t&) noexcept {
  CountedFree(aPointer);
}
#endif

namespace zeq::sessiontest {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The client against a scripted peer

// The peer's frames on the wire.
TBytes PeerOpenFrame() {
  return Frame(0, 0, Described(0x10, List8({Str8("peer"), Null(), UInt(65536), UShort(32767), UInt(0)})));
}
TBytes PeerBeginFrame(std::uint16_t aChannel, std::uint16_t aRemoteChannel) {
  return Frame(
      0, aChannel,
      Described(0x11, List8({UShort(aRemoteChannel), UInt(0), UInt(65535), UInt(65535), UInt(1023)})));
}
TBytes PeerEndFrame(std::uint16_t aChannel) {
  return Frame(0, aChannel, Described(0x17, List8({Null()})));
}
TBytes OnChannel(std::uint16_t aChannel, const TBytes& aBody) {
  return Frame(0, aChannel, aBody);
}

// One frame the client wrote, decoded: its performative's name, channel and
// the fields the table looks at.
struct TWritten {
  std::string Performative;
  std::uint16_t Channel = 0;
  std::string Condition;
  bool Closed = false;
  std::uint32_t First = 0;           // a disposition's first delivery-id
  std::uint64_t MaxMessageSize = 0;  // an attach's max-message-size
  Clock::time_point At;
};

// Decodes one whole frame the client wrote.
TWritten Describe(const TBytes& aFrame) {
  TzeqAMQP1Frame frame;
  frame.Read(aFrame);
  TWritten w;
  w.Channel = frame.Header().Channel();
  TzeqAMQP1RestrictedDescribed* command = frame.Body().Command();
  if (auto* end = dynamic_cast<TzeqAMQP1FrameEnd*>(command)) {
    w.Performative = "end";
    w.Condition = end->Error().Condition();
  } else if (auto* close = dynamic_cast<TzeqAMQP1FrameClose*>(command)) {
    w.Performative = "close";
    w.Condition = close->Error().Condition();
  } else if (auto* detach = dynamic_cast<TzeqAMQP1FrameDetach*>(command)) {
    w.Performative = "detach";
    w.Condition = detach->Error().Condition();
    w.Closed = detach->Closed();
  } else if (auto* disposition = dynamic_cast<TzeqAMQP1FrameDisposition*>(command)) {
    w.Performative = "disposition";
    w.First = disposition->First();
    const TzeqAMQP1DeliveryState* state = disposition->State();
    w.Condition = std::to_string(disposition->First()) + ":" +
                  (state ? std::to_string(static_cast<int>(state->DeliveryState())) : "none") +
                  (disposition->Settled() ? ":settled" : "");
  } else if (auto* attach = dynamic_cast<TzeqAMQP1FrameAttach*>(command)) {
    w.Performative = "attach";
    w.MaxMessageSize = attach->MaxMessageSize();
  } else if (auto* flow = dynamic_cast<TzeqAMQP1FrameFlow*>(command)) {
    w.Performative = "flow";
    // A flow of the session alone, or of a link: its incoming-window, and the handle when it has one.
    w.Condition = (flow->HasHandle() ? "handle " + std::to_string(flow->Handle()) : std::string("session")) +
                  " window " + std::to_string(flow->IncomingWindow());
  } else {
    w.Performative = "other";
  }
  return w;
}

// A client connected to the scripted peer, with a session "s" on channel 0
// and a receiver link "in" (the peer's handle 0) attached and granted credit.
class TConnectedClient {
 public:
  explicit TConnectedClient(std::uint64_t aMaxMessageSize) {
    FClient.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    FClient.AMQPOptions().SetIdleTimeout(0);
    FClient.AMQPOptions().SetContainerId("me");
    FClient.OnAMQPWriteBytes = [this](TzeqAMQP1*, const TBytes& aBytes) { Record(aBytes); };
    FClient.OnAMQPException = [this](TzeqAMQP1*, const Exception& E) {
      // A fault of the peer carries the condition the close was written with.
      const auto* peer = dynamic_cast<const TzeqAMQP1PeerError*>(&E);
      Event("exception:" + (peer ? peer->Condition() + ":" : std::string()) + E.Message());
    };
    FClient.OnAMQPSessionClose = [this](TzeqAMQP1*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd* aEnd) {
      Event("session-close:" + aSession->ID() + ":" + aEnd->Error().Condition());
    };
    FClient.OnAMQPLinkOpen = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                                    TzeqAMQP1FrameAttach*) { Event("link-open:" + aLink->Name()); };
    FClient.OnAMQPLinkClose = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                                     TzeqAMQP1FrameDetach* aDetach) {
      Event("link-close:" + aLink->Name() + ":" + aDetach->Error().Condition());
    };
    FClient.OnAMQPMessage = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink* aLink,
                                   TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState&) {
      Event("message:" + aLink->Name() + ":" + aMessage->ApplicationData().AMQPValue().Value());
    };
    FClient.Connect();
    FClient.Read(Cat({kAMQPHeader, PeerOpenFrame()}));
    FClient.CreateSession("s");
    FClient.Read(PeerBeginFrame(0, 0));
    TzeqAMQP1MethodOptions_CreateReceiverLink options;
    options.SetMaxMessageSize(aMaxMessageSize);
    FClient.CreateReceiverLink("s", "in", "q", &options);
    FClient.Read(OnChannel(0, PeerAttach("in", 0, false, "q")));
    EXPECT_TRUE(WaitFor([&] { return Count("flow") >= 1 && CountEvents("link-open:in") == 1; }));
  }
  ~TConnectedClient() { FClient.Disconnect(); }

  TzeqAMQP1_Client& Client() { return FClient; }
  void Read(const TBytes& aBytes) { FClient.Read(aBytes); }

  // Waits (up to 5 s) until aCheck holds; checks run under the records' lock.
  template <class Check>
  bool WaitFor(Check aCheck, int aTimeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), aCheck);
  }
  // Polls aCheck (up to 5 s) outside the records' lock: for checks that
  // look into the client.
  template <class Check>
  static bool Eventually(Check aCheck, int aTimeoutMs = 5000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (!aCheck()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The first frame written with this performative and condition, if any.
  const TWritten* Find(const std::string& aPerformative, const std::string& aCondition) {
    for (const TWritten& w : FWritten)
      if (w.Performative == aPerformative && w.Condition == aCondition) return &w;
    return nullptr;
  }
  // Under the lock (in WaitFor's checks) or once the client is quiet.
  std::size_t Count(const std::string& aPerformative) const {
    std::size_t n = 0;
    for (const TWritten& w : FWritten) n += w.Performative == aPerformative;
    return n;
  }
  std::size_t CountEvents(const std::string& aPrefix) const {
    std::size_t n = 0;
    for (const std::string& e : FEvents) n += e.rfind(aPrefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(FLock);
    return FEvents;
  }
  std::vector<TWritten> Written() {
    std::lock_guard<std::mutex> lock(FLock);
    return FWritten;
  }

 private:
  void Event(const std::string& aText) {
    std::lock_guard<std::mutex> lock(FLock);
    FEvents.push_back(aText);
    FChanged.notify_all();
  }
  // Cuts what was written into frames and decodes each.
  void Record(const TBytes& aBytes) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(FLock);
    FPending.insert(FPending.end(), aBytes.begin(), aBytes.end());
    std::size_t at = 0;
    while (FPending.size() - at >= 8) {
      if (FPending[at] == 'A') {  // a protocol header
        at += 8;
        continue;
      }
      const std::uint32_t size = (std::uint32_t(FPending[at]) << 24) |
                                 (std::uint32_t(FPending[at + 1]) << 16) |
                                 (std::uint32_t(FPending[at + 2]) << 8) | std::uint32_t(FPending[at + 3]);
      if (FPending.size() - at < size) break;
      TWritten w = Describe(TBytes(FPending.begin() + static_cast<std::ptrdiff_t>(at),
                                   FPending.begin() + static_cast<std::ptrdiff_t>(at + size)));
      at += size;
      w.At = now;
      FWritten.push_back(w);
    }
    FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(at));
    FChanged.notify_all();
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  TBytes FPending;
  std::vector<TWritten> FWritten;
  std::vector<std::string> FEvents;
  // Last: disconnected and destroyed before the records its handlers use.
  TzeqAMQP1_Client FClient;
};

// What the client must answer a hostile peer with.
enum TAnswer : std::uint8_t {
  EndSession,      // an end on channel 0 with the condition; the session is reported closed
  DetachLink,      // a closed detach of the link "in" with the condition; the link is reported closed
  CloseConnection  // a close with the condition; the application hears the exception
};

struct THostileCase {
  const char* Name;
  std::uint64_t MaxMessageSize;
  // What the peer sends; the partial delivery 1 (600 bytes, more to come) is out before it.
  std::vector<TBytes> Frames;
  TAnswer Answer;
  const char* Condition;
  // The peer's answer to the client's end, detach or close, when it gives one.
  TBytes PeerAnswer;
  // The dispositions written in all ("delivery-id:outcome:settled"): the message shown before is
  // accepted; a detached link gives back what it never showed (released, 2).
  std::vector<std::string> Dispositions = {"0:0:settled"};
};

TBytes Continuation(std::size_t aBytes, bool aMore) {
  return OnChannel(0, PeerTransfer({0, -1, {}, false, aMore}, TBytes(aBytes, 0x41)));
}

TEST(HostilePeer, EveryBrokenRuleIsAnsweredAtOnceWithTheStandardsCondition) {
  const THostileCase cases[] = {
      {"a transfer on a handle no link is attached to",
       kDefaultMaxMessageSize,
       {OnChannel(0, PeerTransfer({9, 2, RawTag(2), false}, TextMessage("stray")))},
       EndSession,
       "amqp:session:unattached-handle",
       PeerEndFrame(0)},
      {"a flow on a handle no link is attached to",
       kDefaultMaxMessageSize,
       {OnChannel(0, PeerFlow(0, 65535, 2, 65535, 9, 0, 10))},
       EndSession,
       "amqp:session:unattached-handle",
       PeerEndFrame(0)},
      {"a detach of a handle no link is attached to",
       kDefaultMaxMessageSize,
       {OnChannel(0, PeerDetach(9, true))},
       EndSession,
       "amqp:session:unattached-handle",
       PeerEndFrame(0)},
      {"an attach on a handle a live link holds",
       kDefaultMaxMessageSize,
       {OnChannel(0, PeerAttach("other", 0, false, "q2"))},
       EndSession,
       "amqp:session:handle-in-use",
       PeerEndFrame(0)},
      {"an attach on a channel where no session has begun",
       kDefaultMaxMessageSize,
       {OnChannel(5, PeerAttach("in", 0, false, "q"))},
       CloseConnection,
       "amqp:not-found",
       {}},
      {"a transfer on a channel where no session has begun",
       kDefaultMaxMessageSize,
       {OnChannel(5, PeerTransfer({0, 0, RawTag(0), false}, TextMessage("stray")))},
       CloseConnection,
       "amqp:not-found",
       {}},
      {"a transfer that makes the message larger than the link's max-message-size",
       1000,
       // 600 + 600 bytes break the limit of 1000; the rest of the delivery, sent before the peer
       // saw the detach, is dropped.
       // A delivery that begins before the peer saw the detach is given back as well.
       {Continuation(600, true), Continuation(600, true), Continuation(10, false),
        OnChannel(0, PeerTransfer({0, 2, RawTag(2), false}, TextMessage("late")))},
       DetachLink,
       "amqp:link:message-size-exceeded",
       OnChannel(0, PeerDetach(0, true)),
       {"0:0:settled", "1:2:settled", "2:2:settled"}},
  };
  for (const THostileCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TConnectedClient c(test.MaxMessageSize);
    // The receiver's attach announces the link's limit.
    const std::vector<TWritten> setup = c.Written();
    const auto attach = std::find_if(setup.begin(), setup.end(),
                                     [](const TWritten& w) { return w.Performative == "attach"; });
    ASSERT_NE(attach, setup.end());
    EXPECT_EQ(attach->MaxMessageSize, test.MaxMessageSize);
    // One message shown and settled, and one half-way in, before the peer turns hostile.
    c.Read(OnChannel(0, PeerTransfer({0, 0, RawTag(0), false}, TextMessage("m1"))));
    c.Read(OnChannel(0, PeerTransfer({0, 1, RawTag(1), false, true}, TBytes(600, 0x41))));
    ASSERT_TRUE(
        c.WaitFor([&] { return c.CountEvents("message:in:m1") == 1 && c.Count("disposition") == 1; }));

    const Clock::time_point sent = Clock::now();
    for (const TBytes& frame : test.Frames) c.Read(frame);
    const std::string performative =
        test.Answer == EndSession ? "end" : (test.Answer == DetachLink ? "detach" : "close");
    ASSERT_TRUE(c.WaitFor([&] { return c.Find(performative, test.Condition) != nullptr; }))
        << "no " << performative << " with " << test.Condition;
    const std::string event =
        test.Answer == EndSession
            ? "session-close:s:" + std::string(test.Condition)
            : (test.Answer == DetachLink ? "link-close:in:" + std::string(test.Condition)
                                         : "exception:" + std::string(test.Condition));
    ASSERT_TRUE(c.WaitFor([&] { return c.CountEvents(event) == 1; })) << "no event " << event;
    std::vector<TWritten> written = c.Written();
    const auto answer = std::find_if(written.begin(), written.end(), [&](const TWritten& w) {
      return w.Performative == performative && w.Condition == test.Condition;
    });
    const std::ptrdiff_t answerAt = answer - written.begin();
    EXPECT_LT(answer->At - sent, std::chrono::seconds(2));
    EXPECT_EQ(answer->Channel, 0);
    if (test.Answer == DetachLink) {
      EXPECT_TRUE(answer->Closed);
    }

    // The peer answers (or goes on): nothing more is reported, no second end or detach is written.
    if (!test.PeerAnswer.empty()) c.Read(test.PeerAnswer);
    if (test.Answer == EndSession) {
      EXPECT_TRUE(
          TConnectedClient::Eventually([&] { return c.Client().GetSessions().GetSession("s") == nullptr; }));
    }
    if (test.Answer == DetachLink) {
      EXPECT_TRUE(TConnectedClient::Eventually([&] {
        TzeqAMQP1Session* session = c.Client().GetSessions().GetSession("s");
        return session && session->Links().GetLink("in") == nullptr;
      }));
    }
    written = c.Written();
    const std::vector<std::string> events = c.Events();
    // The message shown before is shown once and settled once; the one half-way in is never shown
    // nor settled.
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:in:m1"), 1);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("message:", 0) == 0; }),
              1);
    std::vector<std::string> dispositions;
    for (const TWritten& w : written)
      if (w.Performative == "disposition") dispositions.push_back(w.Condition);
    EXPECT_EQ(dispositions, test.Dispositions);
    if (test.Answer == DetachLink) {
      // What the link gives back goes ahead of its detach.
      const auto released = std::find_if(written.begin(), written.end(),
                                         [](const TWritten& w) { return w.Condition == "1:2:settled"; });
      EXPECT_LT(released - written.begin(), answerAt);
    }
    EXPECT_EQ(std::count_if(written.begin(), written.end(),
                            [&](const TWritten& w) { return w.Performative == performative; }),
              1);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const std::string& e) { return e.rfind(event, 0) == 0; }),
              1);
    if (test.Answer == CloseConnection) {
      EXPECT_EQ(c.Client().ConnectionState(), amqp1csCloseSent);
    } else {
      // A fault of one session or link is no fault of the connection.
      EXPECT_EQ(std::count_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.rfind("exception:", 0) == 0; }),
                0);
      EXPECT_EQ(c.Client().ConnectionState(), amqp1csOpened);
    }
  }
}

// ---------------------------------------------------------------------------
// The peer's max-message-size on a sender link

// An attach answer of a receiving peer that announces its max-message-size.
TBytes PeerReceiverAttach(const std::string& aName, std::uint32_t aHandle, std::uint64_t aMaxMessageSize) {
  const TBytes ulong = {0x80,
                        static_cast<std::uint8_t>(aMaxMessageSize >> 56),
                        static_cast<std::uint8_t>(aMaxMessageSize >> 48),
                        static_cast<std::uint8_t>(aMaxMessageSize >> 40),
                        static_cast<std::uint8_t>(aMaxMessageSize >> 32),
                        static_cast<std::uint8_t>(aMaxMessageSize >> 24),
                        static_cast<std::uint8_t>(aMaxMessageSize >> 16),
                        static_cast<std::uint8_t>(aMaxMessageSize >> 8),
                        static_cast<std::uint8_t>(aMaxMessageSize)};
  return Described(
      0x12, List({Str8(aName), U(aHandle), True(), UByte(0), UByte(0), Described(0x28, List({Str8("q")})),
                  Described(0x29, List({Str8("q")})), Null(), Null(), Null(), ulong}));
}

TEST(HostilePeer, AMessageLargerThanThePeerTakesIsNotSent) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1SenderLink* link = session->CreateSenderLink("out");
  link->SetSndSettleMode(amqp1ssmSettled);
  const std::string large(200, 'x');
  const std::string tooLarge =
      "bytes, and the peer takes at most 100 bytes on the link out (its max-message-size).";
  const std::string size = std::to_string(TextMessage(large).size());
  // Made before the peer's limit is known: they wait for credit.
  EXPECT_TRUE(link->SendMessage(large, "early", nullptr));
  EXPECT_TRUE(link->SendMessage("first", "first", nullptr));
  ScriptedPeer::Feed(session, PeerReceiverAttach("out", 0, 100));
  ASSERT_TRUE(peer.Saw("open:out"));
  EXPECT_EQ(link->PeerMaxMessageSize(), 100u);
  // The one beyond the limit fails once the limit is known; the other goes with the credit.
  EXPECT_EQ(peer.EventsWith("failed:"),
            std::vector<std::string>{"failed:early:The message early was not sent: it is " + size + " " +
                                     tooLarge});
  EXPECT_EQ(link->PendingDeliveries().Count(), 1);
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 0, 10));
  EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 0, 0, true, false, TextMessage("first"))));
  // Made once the limit is known: refused at once, and no credit is spent on it.
  EXPECT_FALSE(link->SendMessage(large, "big", nullptr));
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(link->Credit().Value(), 9u);
  EXPECT_EQ(peer.EventsWith("failed:").back(),
            "failed:big:The message big was not sent: it is " + size + " " + tooLarge);
  EXPECT_TRUE(peer.EventsWith("exception:").empty());
  EXPECT_TRUE(link->SendMessage("small", "small", nullptr));
  EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 1, 1, true, false, TextMessage("small"))));
}

// The frames of a message dropped after its link was detached still take up the session's
// incoming window: it is reopened by a flow of the session alone, and the other links go on.
TEST(HostilePeer, FramesDroppedAfterADetachStillReopenTheSessionsWindow) {
  ScriptedPeer peer(/*window*/ 10, /*credit*/ 300);
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1ReceiverLink* limited = session->CreateReceiverLink("limited");
  limited->SetMaxMessageSize(100);
  session->CreateReceiverLink("other");
  ScriptedPeer::Feed(session, PeerAttach("limited", 0, false, "q"));
  ScriptedPeer::Feed(session, PeerAttach("other", 1, false, "q2"));
  ASSERT_TRUE(peer.Saw("open:other"));
  const auto next = [&] { return Describe(Frame(0, 0, peer.Next().Body)); };
  EXPECT_EQ(next().Condition, "handle 0 window 10");
  EXPECT_EQ(next().Condition, "handle 1 window 10");
  // 150 bytes of a message on a link that takes 100: released, then the link is detached.
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), false, true}, TBytes(150, 0x41)));
  EXPECT_EQ(next().Condition, "0:2:settled");
  const TWritten detach = next();
  EXPECT_EQ(detach.Performative, "detach");
  EXPECT_EQ(detach.Condition, "amqp:link:message-size-exceeded");
  EXPECT_TRUE(peer.Saw("close:limited:amqp:link:message-size-exceeded"));
  // The rest of it, sent before the peer saw the detach: the tenth frame closes the window.
  for (int i = 0; i < 8; ++i)
    ScriptedPeer::Feed(session, PeerTransfer({0, -1, {}, false, true}, TBytes(50, 0x41)));
  EXPECT_TRUE(peer.Quiet());
  ScriptedPeer::Feed(session, PeerTransfer({0, -1, {}, false, false}, TBytes(50, 0x41)));
  const TWritten reopen = next();
  EXPECT_EQ(reopen.Performative, "flow");
  EXPECT_EQ(reopen.Condition, "session window 10");
  EXPECT_TRUE(peer.Quiet());
  // The other link receives as before.
  ScriptedPeer::Feed(session, PeerTransfer({1, 1, RawTag(0), false}, TextMessage("after")));
  EXPECT_TRUE(peer.Saw("message:other:after"));
  EXPECT_EQ(peer.EventsWith("message:").size(), 1u);
  EXPECT_TRUE(peer.EventsWith("exception:").empty());
}

// ---------------------------------------------------------------------------
// Memory of a large message put together

// A 20 MiB data section in transfer frames of 64 KiB: the message arrives whole and correct; while
// its frames come it costs about its size, and at no moment while it is put together and decoded
// does the program hold more than one and a half times its size on top of what it held before.
TEST(LargeMessage, IsPutTogetherWithinOneAndAHalfItsSize) {
  if (!ZEQ_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are counted only without a sanitizer";
  constexpr std::size_t kBody = 20u << 20;
  constexpr std::size_t kFrame = 65536;
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  session->CreateReceiverLink("in");
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q"));
  ASSERT_TRUE(peer.Saw("open:in"));
  (void)peer.Next();  // the flow that grants credit

  TBytes body(kBody);
  for (std::size_t i = 0; i < kBody; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  // The encoded message: a data section holding the body as vbin32.
  const TBytes head = {0x00,
                       0x53,
                       0x75,
                       0xb0,
                       static_cast<std::uint8_t>(kBody >> 24),
                       static_cast<std::uint8_t>(kBody >> 16),
                       static_cast<std::uint8_t>(kBody >> 8),
                       static_cast<std::uint8_t>(kBody)};
  const std::size_t total = head.size() + kBody;
  bool correct = false;
  int messages = 0;
  peer.OnMessageObject = [&](TzeqAMQP1Message* aMessage) {
    ++messages;
    correct = aMessage->ApplicationData().Data().Binary() == body;
  };

  const std::int64_t before = gLiveBytes.load();
  gPeakBytes = before;
  // Payload per frame: the frame less its header and the transfer performative.
  const std::size_t perFrame = kFrame - 8 - PeerTransfer({0, 0, RawTag(0), false, true}, {}).size();
  std::size_t frames = 0;
  std::int64_t assembling = 0;
  for (std::size_t at = 0; at < total; at += perFrame, ++frames) {
    const std::size_t n = std::min(perFrame, total - at);
    TBytes payload(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t pos = at + i;
      payload[i] = pos < head.size() ? head[pos] : body[pos - head.size()];
    }
    const bool more = at + n < total;
    // Until the last frame comes, the message costs about its size.
    if (!more) assembling = gPeakBytes.load() - before;
    const TBytes transfer = at == 0 ? PeerTransfer({0, 0, RawTag(0), false, more}, payload)
                                    : PeerTransfer({0, -1, {}, false, more}, payload);
    ASSERT_LE(transfer.size() + 8, kFrame);
    ScriptedPeer::Feed(session, transfer);
    peer.Run();
  }
  EXPECT_GT(frames, 300u);
  EXPECT_EQ(messages, 1);
  EXPECT_TRUE(correct);
  EXPECT_LE(assembling, static_cast<std::int64_t>(total + total / 4))
      << "peak " << assembling << " bytes before the last frame of a message of " << total;
  // Its data section declared its length in the first frame: the frames
  // went into one buffer of that size, and it is never held twice.
  const std::int64_t peak = gPeakBytes.load() - before;
  EXPECT_LE(peak, static_cast<std::int64_t>(total * 3 / 2))
      << "peak " << peak << " bytes for a message of " << total;
  // Handled and settled: nothing of it is left.
  EXPECT_LE(gLiveBytes.load() - before, static_cast<std::int64_t>(4 * kFrame));
}

}  // namespace
}  // namespace zeq::sessiontest
