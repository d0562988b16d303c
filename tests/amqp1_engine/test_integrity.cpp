// What the application is shown is what gets settled, and nothing is lost
// at an end, a close or a time-out: the connection engine with a session and
// two links against a scripted peer, frames fed in one read as a peer sends
// them back to back.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "../amqp1_session/session_test_util.h"
#include "engine_test_util.h"
#include "zeqAMQP1_Session.h"

namespace zeq::enginetest {
namespace {

namespace st = zeq::sessiontest;

constexpr std::uint32_t kSenderHandle = 0;    // the peer's handle of the client's sender "out"
constexpr std::uint32_t kReceiverHandle = 1;  // the peer's handle of the client's receiver "in"

inline TBytes PeerBeginWide(std::uint16_t aRemoteChannel) {
  return Frame(
      0, 0, Described(0x11, List8({UShort(aRemoteChannel), UInt(0), UInt(65535), UInt(65535), UInt(1023)})));
}
inline TBytes PeerEnd(const std::string& aCondition = "") {
  return Frame(
      0, 0,
      Described(0x17,
                List8({aCondition.empty() ? Null() : Described(0x1d, List8({Sym8(aCondition), Null()}))})));
}
// A performative (and payload) from the session helpers as a frame on channel 0.
inline TBytes OnChannel0(const TBytes& aBody) {
  return Frame(0, 0, aBody);
}

// Whether aNeedle occurs in aBytes.
bool Contains(const TBytes& aBytes, const std::string& aNeedle) {
  return std::search(aBytes.begin(), aBytes.end(), aNeedle.begin(), aNeedle.end()) != aBytes.end();
}
// The bodies of the AMQP frames written, in order.
std::vector<TBytes> Bodies(const TBytes& aWritten) {
  std::vector<TBytes> bodies;
  for (std::size_t at = 0; at + 8 <= aWritten.size();) {
    const std::uint32_t size = (std::uint32_t(aWritten[at]) << 24) | (std::uint32_t(aWritten[at + 1]) << 16) |
                               (std::uint32_t(aWritten[at + 2]) << 8) | std::uint32_t(aWritten[at + 3]);
    if (size < 8 || at + size > aWritten.size()) break;
    const std::size_t body = at + 4u * aWritten[at + 4];
    bodies.emplace_back(aWritten.begin() + static_cast<std::ptrdiff_t>(body),
                        aWritten.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return bodies;
}
// The 7-bit descriptor codes of the AMQP frames written, in order.
std::vector<int> Performatives(const TBytes& aWritten) {
  std::vector<int> codes;
  for (const TBytes& body : Bodies(aWritten))
    if (body.size() > 2) codes.push_back(body[2]);
  return codes;
}
int CountOf(const std::vector<int>& aCodes, int aCode) {
  return static_cast<int>(std::count(aCodes.begin(), aCodes.end(), aCode));
}

// An opened connection with session "s" (channel 0) and, unless asked
// otherwise, a sender "out" to "q" with 5000 credit and an automatic
// receiver "in" from "q2". Every event is recorded in order.
struct TLinkedClient {
  TTestClient Client;
  TRecorder Rec{Client};
  std::function<void(const std::string&)> OnMessageText;

  explicit TLinkedClient(bool aLinks = true) {
    Client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    Client.AMQPOptions().SetIdleTimeout(0);
    Client.AMQPOptions().SetContainerId("me");
    Client.OnAMQPSessionOpen = [this](TzeqAMQP1*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameBegin*) {
      Rec.Event("session-open:" + aSession->ID());
    };
    Client.OnAMQPSessionClose = [this](TzeqAMQP1*, TzeqAMQP1Session* aSession, TzeqAMQP1FrameEnd*) {
      Rec.Event("session-close:" + aSession->ID());
    };
    Client.OnAMQPLinkOpen = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1Link* aLink,
                                   TzeqAMQP1FrameAttach*) { Rec.Event("link-open:" + aLink->Name()); };
    Client.OnAMQPMessage = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink*,
                                  TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState&) {
      const std::string text = aMessage->ApplicationData().AMQPValue().Value();
      if (OnMessageText) OnMessageText(text);
      Rec.Event("message:" + text);
    };
    Client.OnAMQPMessageSent = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                      const std::string& aId) { Rec.Event("sent:" + aId); };
    Client.OnAMQPMessageSentAck = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                         const std::string& aId, TzeqAMQP1FrameDeliveryStates,
                                         TzeqAMQP1FrameDisposition*) { Rec.Event("ack:" + aId); };
    Client.OnAMQPMessageSendFailed = [this](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*,
                                            const std::string& aId, const std::string& aReason) {
      Rec.Event("failed:" + aId + ":" + aReason);
    };
    Client.Connect();
    Rec.Feed(Cat({kAMQPHeader, PeerOpen()}));
    EXPECT_EQ(Client.ConnectionState(), amqp1csOpened);
    Rec.ClearWrites();
    EXPECT_NE(Client.CreateSession("s"), nullptr);
    Rec.Feed(PeerBeginWide(0));
    if (aLinks) {
      TzeqAMQP1MethodOptions_CreateSenderLink unsettled;
      unsettled.SetSndSettleMode(amqp1ssmUnsettled);
      Client.CreateSenderLink("s", "out", "q", &unsettled);
      Client.CreateReceiverLink("s", "in", "q2");
      Rec.Feed(Cat({OnChannel0(st::PeerAttach("out", kSenderHandle, true, "q")),
                    OnChannel0(st::PeerAttach("in", kReceiverHandle, false, "q2")),
                    OnChannel0(st::PeerFlow(0, 65535, 0, 65535, kSenderHandle, 0, 5000))}));
      EXPECT_TRUE(WaitFor("link-open:in", 1));
      // The receiver's credit has left.
      EXPECT_TRUE(WaitUntil([&] { return CountOf(Performatives(Rec.Written()), 0x13) >= 1; }));
    }
    Rec.ClearWrites();
    Rec.ClearEvents();
  }

  // The sessions' threads report to the recorder: they end before it goes.
  ~TLinkedClient() { Client.Disconnect(); }
  TLinkedClient(const TLinkedClient&) = delete;
  TLinkedClient& operator=(const TLinkedClient&) = delete;

  std::vector<std::string> With(const std::string& aPrefix) {
    std::vector<std::string> out;
    for (const std::string& e : Rec.Events())
      if (e.rfind(aPrefix, 0) == 0) out.push_back(e);
    return out;
  }
  bool WaitFor(const std::string& aPrefix, std::size_t aCount, int aTimeoutMs = 5000) {
    return WaitUntil([&] { return With(aPrefix).size() >= aCount; }, aTimeoutMs);
  }
  template <class Condition>
  static bool WaitUntil(Condition aCondition, int aTimeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (!aCondition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Index of the first event starting with aPrefix, or -1.
  int IndexOf(const std::string& aPrefix) {
    const auto events = Rec.Events();
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].rfind(aPrefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  // The index of the last event starting with aPrefix, or -1.
  int LastIndexOf(const std::string& aPrefix) {
    const auto events = Rec.Events();
    for (std::size_t i = events.size(); i-- > 0;)
      if (events[i].rfind(aPrefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  TBytes Transfers(int aCount, bool aSettled, std::uint32_t aFirstId = 0) {
    TBytes all;
    for (int i = 0; i < aCount; ++i) {
      const std::uint32_t id = aFirstId + static_cast<std::uint32_t>(i);
      all = Cat({all, OnChannel0(st::PeerTransfer({kReceiverHandle, id, st::RawTag(id), aSettled},
                                                  st::TextMessage("m" + std::to_string(id))))});
    }
    return all;
  }
  // Sends aCount unsettled messages "x0", "x1", ... and waits until all are written.
  void SendWritten(int aCount) {
    for (int i = 0; i < aCount; ++i) Client.SendMessage("s", "out", "x", "x" + std::to_string(i));
    ASSERT_TRUE(WaitFor("sent:", static_cast<std::size_t>(aCount)));
  }
};

// ---------------------------------------------------------------------------
// What the peer sent before its end or close is handled first

TEST(Integrity, FramesBeforeThePeersEndOrCloseAreHandledFirst) {
  struct Case {
    const char* Name;
    bool Close;           // the peer closes the connection rather than ending the session
    bool Dispositions;    // outcomes of messages sent rather than messages received
    const char* Closing;  // the event that must come after all the others
  };
  const Case cases[] = {
      {"50 pre-settled transfers then end", false, false, "session-close:s"},
      {"20 accepted dispositions then end", false, true, "session-close:s"},
      {"30 pre-settled transfers then close", true, false, "close:"},
      {"20 accepted dispositions then close", true, true, "close:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TLinkedClient t;
    const int count = c.Dispositions ? 20 : (c.Close ? 30 : 50);
    TBytes frames;
    if (c.Dispositions) {
      t.SendWritten(count);
      for (int i = 0; i < count; ++i)
        frames =
            Cat({frames,
                 OnChannel0(st::PeerDisposition(static_cast<std::uint32_t>(i), -1, true, st::Accepted()))});
    } else {
      frames = t.Transfers(count, true);
    }
    frames = Cat({frames, c.Close ? PeerClose() : PeerEnd()});
    t.Rec.Feed(frames);  // one read
    const std::string each = c.Dispositions ? "ack:" : "message:";
    ASSERT_TRUE(t.WaitFor(each, static_cast<std::size_t>(count)));
    ASSERT_TRUE(t.WaitFor(c.Closing, 1));
    EXPECT_EQ(t.With(each).size(), static_cast<std::size_t>(count));
    EXPECT_LT(t.LastIndexOf(each), t.IndexOf(c.Closing));
    // The peer's end or close is answered once.
    const auto written = Performatives(t.Rec.Written());
    EXPECT_EQ(CountOf(written, c.Close ? 0x18 : 0x17), 1);
  }
}

// Every delivery of aIds is accepted, each once (alone or within a settled
// range), ahead of the one end written.
::testing::AssertionResult AcceptedBeforeTheEnd(const TBytes& aWritten,
                                                const std::vector<std::uint32_t>& aIds) {
  const std::vector<TBytes> bodies = Bodies(aWritten);
  const auto failure = [&] {
    std::ostringstream codes;
    for (const int code : Performatives(aWritten)) codes << " 0x" << std::hex << code;
    return ::testing::AssertionFailure() << "written:" << codes.str() << "; ";
  };
  const TBytes end = Described(0x17, List({Null()}));
  if (std::count(bodies.begin(), bodies.end(), end) != 1) return failure() << "not one end";
  const auto endAt = std::find(bodies.begin(), bodies.end(), end);
  // How often each delivery is settled as accepted, before and after the end.
  std::map<std::uint32_t, int> before, after;
  for (auto at = bodies.begin(); at != bodies.end(); ++at) {
    if (at->size() < 3 || (*at)[2] != 0x15) continue;
    TzeqAMQP1ByteArray in(*at);
    if (ReadFormatCode(in) != 0x00) continue;
    std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = in.ReadDescribedList();
    auto* disposition = dynamic_cast<TzeqAMQP1FrameDisposition*>(object.get());
    if (!disposition || !disposition->Settled() || !disposition->State() ||
        disposition->State()->DescriptorCode() != amqp1dcAccepted)
      continue;
    const std::uint32_t last = disposition->HasLast() ? disposition->Last() : disposition->First();
    for (std::uint32_t id = disposition->First(); id <= last; ++id) ++(at < endAt ? before : after)[id];
  }
  for (const std::uint32_t id : aIds) {
    if (after.count(id)) return failure() << "the disposition of delivery " << id << " after the end";
    if (!before.count(id)) return failure() << "no disposition of delivery " << id;
    if (before[id] != 1) return failure() << "delivery " << id << " settled twice";
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The peer's end: what the application was shown is settled ahead of the answer

TEST(Integrity, MessagesShownBeforeThePeersEndAreSettledAheadOfTheAnsweringEnd) {
  struct Case {
    const char* Name;
    int Count;
    bool OneRead;   // transfers and end in one read, else a read each
    int HandlerMs;  // time the handler takes per message
  };
  const Case cases[] = {
      {"150 unsettled transfers and the end in one read", 150, true, 0},
      {"40 unsettled transfers and the end, a read each, slow handler", 40, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TLinkedClient t;
    t.OnMessageText = [&](const std::string&) {
      if (c.HandlerMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.HandlerMs));
    };
    if (c.OneRead) {
      t.Rec.Feed(Cat({t.Transfers(c.Count, false), PeerEnd()}));
    } else {
      for (int i = 0; i < c.Count; ++i) t.Rec.Feed(t.Transfers(1, false, static_cast<std::uint32_t>(i)));
      t.Rec.Feed(PeerEnd());
    }
    ASSERT_TRUE(t.WaitFor("session-close:s", 1));
    EXPECT_EQ(t.With("message:").size(), static_cast<std::size_t>(c.Count));
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < c.Count; ++i) ids.push_back(static_cast<std::uint32_t>(i));
    EXPECT_TRUE(AcceptedBeforeTheEnd(t.Rec.Written(), ids));
  }
}

// A message in the handler as the peer's end is read: handed out by a
// GetMessage from those kept for it, or read while this side ends the
// session itself.
TEST(Integrity, AMessageInHandAsThePeersEndArrivesIsSettledAheadOfTheOneEnd) {
  for (const bool getMessage : {true, false}) {
    SCOPED_TRACE(getMessage ? "handed out by GetMessage" : "this side ending the session too");
    TLinkedClient t;
    std::atomic<bool> endRead{false};
    t.Client.OnAMQPBeforeReadFrame = [&](TzeqAMQP1*, TzeqAMQP1Frame* aFrame, bool&) {
      if (aFrame->Body().Command() && aFrame->Body().Command()->DescriptorCode() == 0x17) endRead = true;
    };
    std::promise<void> entered;
    t.OnMessageText = [&](const std::string&) {
      entered.set_value();
      // Returns once the end is being handled.
      ASSERT_TRUE(TLinkedClient::WaitUntil([&] { return endRead.load(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    std::thread other;
    std::atomic<bool> handedOut{false};
    if (getMessage) {
      TzeqAMQP1MethodOptions_CreateReceiverLink manual;
      manual.SetReadMode(amqp1srmManual);
      TzeqAMQP1ReceiverLink* link = t.Client.CreateReceiverLink("s", "get", "q3", &manual);
      t.Rec.Feed(OnChannel0(st::PeerAttach("get", 2, false, "q3")));
      ASSERT_TRUE(t.WaitFor("link-open:get", 1));
      // Nothing within the time-out; the message that comes for the credit is kept.
      EXPECT_FALSE(t.Client.GetMessage("s", "get", 1));
      t.Rec.Feed(OnChannel0(st::PeerTransfer({2, 0, st::RawTag(0), false}, st::TextMessage("kept"))));
      ASSERT_TRUE(TLinkedClient::WaitUntil([&] { return link->HasParked(); }));
      other = std::thread([&] { handedOut = t.Client.GetMessage("s", "get", 5000); });
    } else {
      t.Rec.Feed(t.Transfers(1, false));
    }
    entered.get_future().wait();
    if (!getMessage) other = std::thread([&] { t.Client.CloseSession("s"); });
    t.Rec.Feed(PeerEnd());
    other.join();
    ASSERT_TRUE(t.WaitFor("session-close:s", 1));
    EXPECT_EQ(t.With("message:").size(), 1u);
    EXPECT_EQ(handedOut.load(), getMessage);
    EXPECT_TRUE(AcceptedBeforeTheEnd(t.Rec.Written(), {0}));
  }
}

// ---------------------------------------------------------------------------
// A close settles what the application was handed, then nothing more

TEST(Integrity, CloseWaitsForTheMessageInHandAndHandsOutNoUnsettledOneAfter) {
  TLinkedClient t;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  t.OnMessageText = [&](const std::string&) {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  t.Rec.Feed(t.Transfers(1, false));
  entered.get_future().wait();
  std::thread closer([&] { t.Client.Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The close waits for the message in the handler.
  EXPECT_EQ(CountOf(Performatives(t.Rec.Written()), 0x18), 0);
  release.set_value();
  closer.join();
  // Its disposition leaves first, then the session's end; the close waits
  // for the peer's answering end (a broker applies the session's
  // dispositions before it answers).
  EXPECT_EQ(Performatives(t.Rec.Written()), (std::vector<int>{0x15, 0x17}));
  // An unsettled message that arrives now could not be settled: not shown.
  t.Rec.Feed(t.Transfers(1, false, 1));
  EXPECT_TRUE(t.Client.Sessions().GetSession("s")->ThreadRead().WaitHandled(2000));
  EXPECT_EQ(t.With("message:").size(), 1u);
  EXPECT_EQ(Performatives(t.Rec.Written()), (std::vector<int>{0x15, 0x17}));
  t.Rec.Feed(PeerEnd());
  EXPECT_EQ(Performatives(t.Rec.Written()), (std::vector<int>{0x15, 0x17, 0x18}));
  EXPECT_EQ(t.Client.ConnectionState(), amqp1csCloseSent);
}

TEST(Integrity, AWaitingCloseWritesItsCloseWhenAnEndIsNotAnswered) {
  TLinkedClient t;
  TzeqAMQP1MethodOptions_Close options;
  options.SetAwait(true);
  options.SetTimeout(400);
  options.SetRaiseTimeoutException(false);
  t.Client.Close(&options);
  // No answering end within half the time: the close went out anyway.
  EXPECT_EQ(Performatives(t.Rec.Written()), (std::vector<int>{0x17, 0x18}));
}

// ---------------------------------------------------------------------------
// Writes refused because of what was received

TEST(Integrity, AFrameThatDoesNotDecodeIsAnsweredWithADecodeErrorClose) {
  TLinkedClient t(false);
  // A list8 that claims more bytes than the frame holds.
  t.Rec.Feed(Frame(0, 0, {0x00, 0x53, 0x13, 0xc0, 0x40, 0x04, 0x43}));
  ASSERT_TRUE(t.Rec.WaitForEvent("exception:", 2000));
  ASSERT_FALSE(t.Rec.Writes().empty());
  EXPECT_TRUE(Contains(t.Rec.Writes().back(), "amqp:decode-error"));
  EXPECT_EQ(t.Client.ConnectionState(), amqp1csCloseSent);
}

// ---------------------------------------------------------------------------
// Messages that are not written fail; sessions end once

TEST(Integrity, ATransferAfterCloseSessionFailsWithItsReason) {
  TLinkedClient t;
  ASSERT_TRUE(t.Client.CloseSession("s"));
  t.Client.SendMessage("s", "out", "late", "late");
  ASSERT_TRUE(t.WaitFor("failed:late:", 1));
  EXPECT_EQ(t.With("failed:late:")[0], "failed:late:The session s has ended.");
  EXPECT_TRUE(t.With("sent:").empty());
  EXPECT_EQ(Performatives(t.Rec.Written()), (std::vector<int>{0x17}));
  // A send that waits for its message hears the same reason at once.
  TzeqAMQP1MethodOptions_SendMessage options;
  options.SetAwait(true);
  options.SetTimeout(10000);
  const auto started = std::chrono::steady_clock::now();
  try {
    t.Client.SendMessage("s", "out", "late2", "late2", &options);
    ADD_FAILURE() << "the send did not fail";
  } catch (const TzeqAMQP1Exception& E) {
    EXPECT_STREQ(E.what(), "The session s has ended.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Integrity, ASessionClosedBeforeItsBeginArrivedIsEndedOnce) {
  TLinkedClient t(false);
  ASSERT_NE(t.Client.CreateSession("early"), nullptr);
  const std::uint16_t channel = t.Client.Sessions().GetSession("early")->Channel();
  ASSERT_TRUE(t.Client.CloseSession("early"));
  // The peer answers the begin, then the end.
  t.Rec.Feed(
      Cat({Frame(0, 1, Described(0x11, List8({UShort(channel), UInt(0), UInt(100), UInt(100), UInt(7)}))),
           Frame(0, 1, Described(0x17, List8({Null()})))}));
  ASSERT_TRUE(t.WaitFor("session-close:early", 1));
  EXPECT_TRUE(t.With("session-open:early").empty());
  EXPECT_EQ(CountOf(Performatives(t.Rec.Written()), 0x17), 1);
  EXPECT_EQ(t.Client.Sessions().GetSession("early"), nullptr);
}

// ---------------------------------------------------------------------------
// Waits end with the connection, and never miss their answer

TEST(Integrity, AWaitingAttachIsReleasedByThePeersClose) {
  TLinkedClient t(false);
  std::promise<std::string> failure;
  const auto started = std::chrono::steady_clock::now();
  std::thread request([&] {
    TzeqAMQP1MethodOptions_CreateSenderLink options;
    options.SetAwait(true);
    options.SetTimeout(10000);
    try {
      t.Client.CreateSenderLink("s", "waiting", "q", &options);
      failure.set_value("");
    } catch (const std::exception& E) {
      failure.set_value(E.what());
    }
  });
  ASSERT_TRUE(TLinkedClient::WaitUntil([&] { return CountOf(Performatives(t.Rec.Written()), 0x12) == 1; }));
  t.Rec.Feed(PeerCloseWithError("amqp:connection:forced", "going down"));
  request.join();
  EXPECT_EQ(failure.get_future().get(),
            "The connection has been closed by the peer: amqp:connection:forced going down");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Integrity, ARangedDispositionOfAThousandDeliveriesReachesTheWaitingSend) {
  TLinkedClient t;
  // The waited-for message is the first of the range: 999 outcomes follow its own.
  std::promise<std::string> outcome;
  std::thread waiting([&] {
    TzeqAMQP1MethodOptions_SendMessage options;
    options.SetAwait(true);
    options.SetMethod(amqp1amSendMessageAck);
    options.SetTimeout(10000);
    try {
      t.Client.SendMessage("s", "out", "first", "first", &options);
      outcome.set_value("accepted");
    } catch (const std::exception& E) {
      outcome.set_value(E.what());
    }
  });
  ASSERT_TRUE(t.WaitFor("sent:first", 1));
  for (int i = 1; i < 1000; ++i) t.Client.SendMessage("s", "out", "x", "x" + std::to_string(i));
  ASSERT_TRUE(t.WaitFor("sent:", 1000));
  t.Rec.Feed(OnChannel0(st::PeerDisposition(0, 999, true, st::Accepted())));
  waiting.join();
  EXPECT_EQ(outcome.get_future().get(), "accepted");
  ASSERT_TRUE(t.WaitFor("ack:", 1000));
  EXPECT_EQ(t.Client.Sessions().GetSession("s")->OutgoingDeliveries().Count(), 0);
}

TEST(Integrity, AThrowingOutcomeHandlerLeavesTheBookkeepingWhole) {
  TLinkedClient t;
  t.SendWritten(10);
  std::atomic<int> calls{0};
  t.Client.OnAMQPMessageSentAck = [&](TzeqAMQP1*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*, const std::string&,
                                      TzeqAMQP1FrameDeliveryStates, TzeqAMQP1FrameDisposition*) {
    ++calls;
    throw Exception("handler failed");
  };
  t.Rec.Feed(OnChannel0(st::PeerDisposition(0, 9, true, st::Accepted())));
  ASSERT_TRUE(t.Rec.WaitForEvent("exception:handler failed", 2000));
  EXPECT_EQ(calls.load(), 10);
  EXPECT_EQ(t.Client.Sessions().GetSession("s")->OutgoingDeliveries().Count(), 0);
}

// ---------------------------------------------------------------------------
// A receiver link never asks for more than it wants

TEST(Integrity, AMessageLimitCapsTheCreditOfAnAutomaticLink) {
  TLinkedClient t(false);
  t.Client.AMQPOptions().SetCreditSize(300);
  TzeqAMQP1MethodOptions_CreateReceiverLink options;
  options.SetMessageLimit(5);
  TzeqAMQP1ReceiverLink* link = t.Client.CreateReceiverLink("s", "five", "q", &options);
  ASSERT_NE(link, nullptr);
  t.Rec.Feed(OnChannel0(st::PeerAttach("five", 0, false, "q")));
  ASSERT_TRUE(TLinkedClient::WaitUntil([&] { return CountOf(Performatives(t.Rec.Written()), 0x13) == 1; }));
  EXPECT_EQ(link->Credit().Value(), 5u);
  // Three arrive: a top-up (or a reopened window) asks for two at most.
  TBytes three;
  for (std::uint32_t i = 0; i < 3; ++i)
    three = Cat({three, OnChannel0(st::PeerTransfer({0, i, st::RawTag(i), true}, st::TextMessage("f")))});
  t.Rec.Feed(three);
  ASSERT_TRUE(t.WaitFor("message:f", 3));
  EXPECT_LE(link->CreditWithinLimit(300), 2u);
}

}  // namespace
}  // namespace zeq::enginetest
