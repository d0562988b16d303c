// Sessions, links and deliveries against a scripted peer: sequences a broker
// does not produce on demand, checked byte for byte.
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>

#include "session_test_util.h"
#include "zeqClock.h"

namespace zeq::sessiontest {
namespace {

using ::testing::ElementsAre;

// A sender link whose attach the peer has confirmed with its own handle.
TzeqAMQP1SenderLink* AttachedSender(TzeqAMQP1Session* aSession, const std::string& aName,
                                    std::uint32_t aPeerHandle,
                                    TzeqAMQP1SenderSettleMode aMode = amqp1ssmUnsettled) {
  TzeqAMQP1SenderLink* link = aSession->CreateSenderLink(aName);
  link->SetSndSettleMode(aMode);
  ScriptedPeer::Feed(aSession, PeerAttach(aName, aPeerHandle, true, "q"));
  return link;
}

// The manual runner: nothing runs until asked; a reader pass takes at most
// BlockSize frames (what is left wakes the next pass), one wake-up of the
// writer writes passes until nothing more can be written, a pass's thread is
// the session's own while it runs, and a stopped session runs nothing.
TEST(SessionRunner, ManualPassesRunOnlyWhenAskedAndInBlocks) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1SessionThreadRead& reader = session->ThreadRead();
  TzeqAMQP1SessionThreadWrite& writer = session->ThreadWrite();
  EXPECT_EQ(session->RunMode(), amqp1runManual);
  session->CreateReceiverLink("in");
  TzeqAMQP1SenderLink* out = session->CreateSenderLink("out");
  out->SetSndSettleMode(amqp1ssmSettled);
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q"));
  ScriptedPeer::Feed(session, PeerAttach("out", 1, true, "q"));
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 1, 0, 10));
  EXPECT_EQ(reader.Frames().Count(), 3);
  reader.SetBlockSize(2);
  EXPECT_EQ(reader.RunWaitingPasses(), 2);
  EXPECT_EQ(reader.Frames().Count(), 0);
  EXPECT_EQ(reader.RunWaitingPasses(), 0);
  EXPECT_EQ(peer.Written(), 1u);  // the receiver's flow
  session->RunPasses();           // the peer's flow woke the writer
  for (int i = 0; i < 3; ++i) out->SendMessage("w", "w" + std::to_string(i), nullptr);
  EXPECT_EQ(peer.Written(), 1u);
  writer.SetBlockSize(2);
  EXPECT_EQ(writer.RunWaitingPasses(), 1);
  EXPECT_EQ(peer.Written(), 4u);
  EXPECT_EQ(session->RunPasses(), 0);

  bool ownDuringPass = false;
  peer.OnMessage = [&](TzeqAMQP1ReceiverLink*, const std::string&, TzeqAMQP1MessageDeliveryState&) {
    ownDuringPass = session->InOwnThread() && TzeqAMQP1SessionThreadBase::InSessionThread();
  };
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), true}, TextMessage("x")));
  EXPECT_FALSE(session->InOwnThread());
  EXPECT_EQ(session->RunPasses(), 1);
  EXPECT_TRUE(ownDuringPass);
  EXPECT_FALSE(session->InOwnThread());
  EXPECT_FALSE(TzeqAMQP1SessionThreadBase::InSessionThread());

  EXPECT_FALSE(session->ThreadsJoined());
  session->Stop();
  EXPECT_TRUE(session->ThreadsJoined());
  ScriptedPeer::Feed(session, PeerTransfer({0, 1, RawTag(1), true}, TextMessage("y")));
  EXPECT_EQ(session->RunPasses(), 0);
  EXPECT_EQ(reader.Frames().Count(), 1);
}

TEST(SessionScripted, OutgoingWindowReachingZeroHoldsTransfersUntilAFlowReopensIt) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s", 0, 0, /*peer window*/ 2);
  TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 7);
  ASSERT_TRUE(peer.Saw("open:out"));
  // Credit 10 from the peer: delivery-count 0, next-incoming-id 0, window 2.
  ScriptedPeer::Feed(session, PeerFlow(0, 2, 0, 100, 7, 0, 10));
  peer.Run();
  for (int i = 0; i < 5; ++i) link->SendMessage("m" + std::to_string(i), "id" + std::to_string(i), nullptr);
  // Two transfers fit the peer's window of 2; the third delivery waits.
  EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 0, 0, false, false, TextMessage("m0"))));
  EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 1, 1, false, false, TextMessage("m1"))));
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(session->OutgoingWindow(), 0u);
  EXPECT_EQ(session->NextOutgoingId(), 2u);
  // The peer has taken 2 transfers and opens its window to 10 more.
  ScriptedPeer::Feed(session, PeerFlow(2, 10, 0, 100));
  for (std::uint32_t i = 2; i < 5; ++i)
    EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, i, i, false, false, TextMessage("m" + std::to_string(i)))));
  EXPECT_TRUE(peer.Saw("sent:", 5));
  EXPECT_EQ(session->OutgoingDeliveries().Count(), 5);
}

TEST(SessionScripted, MessagesSentBeforeCreditLeaveInOrderAsFarAsTheCreditGoes) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0, amqp1ssmSettled);
  ASSERT_TRUE(peer.Saw("open:out"));
  for (int i = 0; i < 3; ++i) link->SendMessage("a" + std::to_string(i), "a" + std::to_string(i), nullptr);
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(link->PendingDeliveries().Count(), 3);
  // Credit 2 releases the first two; the third and any later one wait.
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 0, 2));
  EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 0, 0, true, false, TextMessage("a0"))));
  EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 1, 1, true, false, TextMessage("a1"))));
  link->SendMessage("a3", "a3", nullptr);
  EXPECT_TRUE(peer.Quiet());
  EXPECT_EQ(link->PendingDeliveries().Count(), 2);
  // One flow granting plenty (RabbitMQ grants once and stays quiet) releases all.
  ScriptedPeer::Feed(session, PeerFlow(2, 65535, 0, 100, 0, 2, 65536));
  EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 2, 2, true, false, TextMessage("a2"))));
  EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 3, 3, true, false, TextMessage("a3"))));
  EXPECT_EQ(link->Credit().Value(), 65534u);
  // Settled deliveries are finished once written.
  EXPECT_TRUE(peer.Saw("sent:", 4));
  EXPECT_EQ(session->OutgoingDeliveries().Count(), 0);
}

// A peer that grants no credit: the link holds messages up to its limits, a
// further send waits for room and fails when none comes (or the link goes),
// and credit lets the held ones out and a waiting send in.
TEST(SessionScripted, ALinkWithoutCreditHoldsMessagesUpToItsLimits) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0, amqp1ssmSettled);
  ASSERT_TRUE(peer.Saw("open:out"));
  auto clock = std::make_shared<TzeqManualClock>();  // the wait for room runs on it
  session->Await().SetClock(clock);
  link->SetPendingLimits(3, 0);
  TzeqAMQP1MethodOptions_SendMessage quick;
  quick.SetTimeout(5);
  // A send that finds no room waits its time-out on the clock, then fails.
  const auto noRoom = [&](const std::string& aText) {
    std::future<bool> sent =
        std::async(std::launch::async, [&, aText] { return link->SendMessage(aText, aText, &quick); });
    EXPECT_TRUE(clock->WaitForWaiters(1));
    EXPECT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->Advance(std::chrono::milliseconds(5));
    return !sent.get();
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(link->SendMessage("a" + std::to_string(i), "a" + std::to_string(i), &quick));
  EXPECT_TRUE(noRoom("a3"));
  ASSERT_TRUE(peer.Saw("exception:"));
  EXPECT_EQ(peer.EventsWith("exception:").front(),
            "exception:A message was not sent: the link out holds 3 messages (" +
                std::to_string(3 * TextMessage("a0").size()) +
                " bytes) waiting for credit from the peer, and no room came within 5 ms.");
  EXPECT_EQ(link->PendingDeliveries().Count(), 3);
  // A send that waits gets in once credit lets the held ones out, in order.
  TzeqAMQP1MethodOptions_SendMessage patient;
  patient.SetTimeout(10000);
  std::atomic<bool> taken{false};
  std::thread waiting([&] { taken = link->SendMessage("a4", "a4", &patient); });
  EXPECT_TRUE(link->WaitForPendingWaiters(1, 10000));
  EXPECT_TRUE(peer.Quiet());
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 0, 10));
  peer.Run();
  waiting.join();
  EXPECT_TRUE(taken);
  for (const char* text : {"a0", "a1", "a2", "a4"}) {
    const Sent sent = peer.Next();
    EXPECT_NE(HexOf(sent.Body).find(HexOf(TextMessage(text))), std::string::npos) << text;
  }
  // A byte limit counts what is held; one message is always taken.
  ScriptedPeer::Feed(session, PeerFlow(4, 65535, 4, 100, 0, 4, 0));
  peer.Run();
  link->SetPendingLimits(0, 1);
  EXPECT_TRUE(link->SendMessage("b0", "b0", &quick));
  EXPECT_TRUE(noRoom("b1"));
  // A send waiting when the link goes fails at once, with the held messages.
  std::thread closing([&] { taken = link->SendMessage("b2", "b2", &patient); });
  EXPECT_TRUE(link->WaitForPendingWaiters(1, 10000));
  EXPECT_TRUE(peer.Quiet());
  EXPECT_TRUE(session->CloseLink("out", ""));
  ScriptedPeer::Feed(session, PeerDetach(0, true));
  peer.Run();
  closing.join();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(peer.Saw("failed:b0:"));
  EXPECT_THAT(peer.EventsWith("exception:").back(), ::testing::HasSubstr("the link out is closing"));
}

TEST(SessionScripted, SenderCreditFollowsThePeersDeliveryCount) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0);
  ASSERT_TRUE(peer.Saw("open:out"));
  link->DeliveryCount().SetValue(12);
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 5, 10));
  peer.Run();
  EXPECT_EQ(link->Credit().Value(), 3u);
}

TEST(SessionScripted, IncomingWindowReachingZeroIsReopenedAtOnce) {
  ScriptedPeer peer(/*window*/ 3, /*credit*/ 300);
  TzeqAMQP1Session* session = peer.MappedSession("s", 0, 0);
  session->CreateReceiverLink("in");
  ScriptedPeer::Feed(session, PeerAttach("in", 4, false, "q", 0));
  // The flows carry the session's own outgoing-window (3), not the peer's.
  EXPECT_EQ(peer.NextHex(), HexOf(Flow(0, 3, 0, 3, 0, 0, 300)));
  for (std::uint32_t i = 0; i < 3; ++i)
    ScriptedPeer::Feed(session, PeerTransfer({4, i, RawTag(i), true}, TextMessage("t" + std::to_string(i))));
  // Each message is settled (the first two in one range); the third
  // transfer closes the window, and the session opens it again (with the
  // link's credit) before handling it.
  EXPECT_EQ(peer.NextHex(), HexOf(Dispositions(0, 1, Accepted())));
  EXPECT_EQ(peer.NextHex(), HexOf(Flow(3, 3, 0, 3, 0, 2, 300)));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(2, Accepted())));
  EXPECT_EQ(session->IncomingWindow().Value(), 3u);
}

TEST(SessionScripted, ReceiverCreditIsToppedUpAfterHalfOfItIsUsed) {
  ScriptedPeer peer(65535, /*credit*/ 4);
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1ReceiverLink* link = session->CreateReceiverLink("in");
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q", 10));
  EXPECT_EQ(peer.NextHex(), HexOf(Flow(0, 65535, 0, 65535, 0, 10, 4)));
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), false}, TextMessage("x")));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(0, Accepted())));
  ScriptedPeer::Feed(session, PeerTransfer({0, 1, RawTag(1), false}, TextMessage("y")));
  // Two of four used: a flow grants 4 again from delivery-count 12.
  EXPECT_EQ(peer.NextHex(), HexOf(Flow(2, 65535, 0, 65535, 0, 12, 4)));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(1, Accepted())));
  peer.Run();
  EXPECT_EQ(link->CreditConsumed().Value(), 0u);
  EXPECT_EQ(link->Deliveries().Count(), 0);
}

TEST(SessionScripted, ADispositionRangeSettlesEveryDeliveryItCovers) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0);
  ASSERT_TRUE(peer.Saw("open:out"));
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 0, 100));
  peer.Run();
  for (int i = 0; i < 6; ++i) link->SendMessage("r", "m" + std::to_string(i), nullptr);
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(peer.Next().Body.empty());
  ASSERT_TRUE(peer.Saw("sent:", 6));
  ScriptedPeer::Feed(session, PeerDisposition(1, 3, true, Accepted()));
  ASSERT_TRUE(peer.Saw("outcome:", 3));
  // A received state keeps the delivery waiting; a settled disposition
  // without state ends it as accepted.
  ScriptedPeer::Feed(session, PeerDisposition(4, -1, false, Described(0x23, List({U(0), {0x44}}))));
  ScriptedPeer::Feed(session, PeerDisposition(5, -1, true, Null()));
  ScriptedPeer::Feed(session, PeerDisposition(0, -1, true, Released()));
  ASSERT_TRUE(peer.Saw("outcome:", 6));
  EXPECT_THAT(peer.EventsWith("outcome:"), ElementsAre("outcome:m1:0", "outcome:m2:0", "outcome:m3:0",
                                                       "outcome:m4:4", "outcome:m5:-1", "outcome:m0:2"));
  peer.Run();
  ASSERT_EQ(session->OutgoingDeliveries().Count(), 1);
  EXPECT_EQ(session->OutgoingDeliveries().Items(0)->MessageId(), "m4");
  EXPECT_TRUE(peer.Quiet());
}

// Awaited sends block their caller until the session's own threads report:
// these run the sessions on the threads production gives them.
TEST(SessionScripted, AWaitingSendSeesTheOutcomeOfItsOwnMessage) {
  ScriptedPeer peer(amqp1runThreads);
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0);
  ASSERT_TRUE(peer.Saw("open:out"));
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 0, 100));
  // The peer answers each transfer: the first accepted, the second rejected.
  std::atomic<bool> stop{false};
  std::thread answer([&] {
    for (std::uint32_t id = 0; id < 2 && !stop; ++id) {
      if (peer.Next(5000).Body.empty()) return;
      ScriptedPeer::Feed(
          session, PeerDisposition(id, -1, true, id == 0 ? Accepted() : Described(0x25, List({Null()}))));
    }
  });
  TzeqAMQP1MethodOptions_SendMessage options;
  options.SetAwait(true);
  options.SetMethod(amqp1amSendMessageAck);
  options.SetTimeout(5000);
  EXPECT_NO_THROW(link->SendMessage("a", "first", &options));
  try {
    link->SendMessage("b", "second", &options);
    ADD_FAILURE() << "rejected outcome not raised";
  } catch (const TzeqAMQP1Exception& E) {
    EXPECT_STREQ(E.what(), "The Delivery State of the MessageId second is REJECTED.");
  }
  // A wait for the write only does not look at outcomes.
  TzeqAMQP1MethodOptions_SendMessage written;
  written.SetAwait(true);
  written.SetTimeout(5000);
  EXPECT_NO_THROW(link->SendMessage("c", "third", &written));
  stop = true;
  answer.join();
}

TEST(SessionScripted, ALargeDeliveryIsSplitOverFramesOfThePeersMaxFrameSize) {
  ScriptedPeer peer(65535, 300, /*max-frame-size*/ 512);
  TzeqAMQP1Session* session = peer.MappedSession("s", 0, 0, /*peer window*/ 2);
  TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0);
  ASSERT_TRUE(peer.Saw("open:out"));
  ScriptedPeer::Feed(session, PeerFlow(0, 2, 0, 100, 0, 0, 10));
  peer.Run();
  const std::string text(1200, 'z');
  const TBytes encoded = TextMessage(text);
  link->SendMessage(text, "big", nullptr);
  // Every frame fills the peer's 512 bytes but the last; each uses one unit
  // of the window, so the delivery waits half-way for the next flow.
  TBytes joined;
  std::vector<TBytes> frames;
  for (int i = 0; i < 2; ++i) frames.push_back(peer.Next().Body);
  EXPECT_TRUE(peer.Quiet());
  ScriptedPeer::Feed(session, PeerFlow(2, 10, 0, 100));
  frames.push_back(peer.Next().Body);
  EXPECT_TRUE(peer.Quiet());
  const TBytes head = Transfer(0, 0, 0, false, true, {});
  const TBytes lastHead = Transfer(0, 0, 0, false, false, {});
  for (size_t i = 0; i < frames.size(); ++i) {
    const TBytes& expectHead = i + 1 < frames.size() ? head : lastHead;
    ASSERT_GT(frames[i].size(), expectHead.size());
    EXPECT_EQ(
        HexOf(TBytes(frames[i].begin(), frames[i].begin() + static_cast<std::ptrdiff_t>(expectHead.size()))),
        HexOf(expectHead));
    if (i + 1 < frames.size()) {
      EXPECT_EQ(frames[i].size() + 8, 512u);
    }
    joined.insert(joined.end(), frames[i].begin() + static_cast<std::ptrdiff_t>(expectHead.size()),
                  frames[i].end());
  }
  EXPECT_EQ(joined, encoded);
  EXPECT_EQ(session->NextOutgoingId(), 3u);
  EXPECT_TRUE(peer.Saw("sent:big"));
}

TEST(SessionScripted, AReceivedTransferSplitOverFramesIsOneMessageAndOneCredit) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1ReceiverLink* link = session->CreateReceiverLink("in");
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q"));
  ASSERT_FALSE(peer.Next().Body.empty());  // the first flow
  const TBytes encoded = TextMessage(std::string(700, 'q'));
  const auto part = [&](size_t from, size_t to) {
    return TBytes(encoded.begin() + static_cast<std::ptrdiff_t>(from),
                  encoded.begin() + static_cast<std::ptrdiff_t>(to));
  };
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), false, true}, part(0, 300)));
  ScriptedPeer::Feed(session, PeerTransfer({0, -1, {}, false, true}, part(300, 600)));
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), false, false}, part(600, encoded.size())));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(0, Accepted())));
  ASSERT_TRUE(peer.Saw("message:in:"));
  EXPECT_EQ(peer.EventsWith("message:")[0], "message:in:" + std::string(700, 'q'));
  EXPECT_EQ(link->DeliveryCount().Value(), 1u);
  EXPECT_EQ(link->Credit().Value(), 299u);
  EXPECT_EQ(session->IncomingWindow().Value(), 65532u);
}

TEST(SessionScripted, MultiFrameDeliveriesOfTwoLinksInterleave) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  session->CreateReceiverLink("a");
  session->CreateReceiverLink("b");
  ScriptedPeer::Feed(session, PeerAttach("a", 0, false, "qa"));
  ScriptedPeer::Feed(session, PeerAttach("b", 1, false, "qb"));
  ASSERT_FALSE(peer.Next().Body.empty());
  ASSERT_FALSE(peer.Next().Body.empty());
  const TBytes ma = TextMessage("alpha-alpha"), mb = TextMessage("bravo-bravo");
  ScriptedPeer::Feed(session,
                     PeerTransfer({0, 0, RawTag(0), false, true}, TBytes(ma.begin(), ma.begin() + 6)));
  ScriptedPeer::Feed(session,
                     PeerTransfer({1, 1, RawTag(0), false, true}, TBytes(mb.begin(), mb.begin() + 4)));
  ScriptedPeer::Feed(session, PeerTransfer({0, -1, {}, false, false}, TBytes(ma.begin() + 6, ma.end())));
  ScriptedPeer::Feed(session, PeerTransfer({1, -1, {}, false, false}, TBytes(mb.begin() + 4, mb.end())));
  // Delivery-ids are the session's: one range settles both links' messages.
  EXPECT_EQ(peer.NextHex(), HexOf(Dispositions(0, 1, Accepted())));
  ASSERT_TRUE(peer.Saw("message:", 2));
  EXPECT_THAT(peer.EventsWith("message:"), ElementsAre("message:a:alpha-alpha", "message:b:bravo-bravo"));
}

TEST(SessionScripted, AnAbortedTransferDiscardsItsDeliveryQuietly) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1ReceiverLink* link = session->CreateReceiverLink("in");
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q"));
  ASSERT_FALSE(peer.Next().Body.empty());
  const TBytes m = TextMessage("gone");
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), false, true}, TBytes(m.begin(), m.begin() + 4)));
  TransferSpec abort{0, -1, {}, false, false, true};
  ScriptedPeer::Feed(session, PeerTransfer(abort, {}));
  ScriptedPeer::Feed(session, PeerTransfer({0, 1, RawTag(1), false}, TextMessage("kept")));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(1, Accepted())));
  ASSERT_TRUE(peer.Saw("message:"));
  EXPECT_THAT(peer.EventsWith("message:"), ElementsAre("message:in:kept"));
  peer.Run();
  EXPECT_EQ(link->Deliveries().Count(), 0);
  EXPECT_TRUE(peer.EventsWith("exception:").empty());
}

TEST(SessionScripted, PeerHandlesAndChannelsThatDifferFromOursRouteToTheRightLink) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s", /*ours*/ 0, /*peer's*/ 5);
  session->CreateReceiverLink("first");
  session->CreateReceiverLink("second");
  // The peer numbers the links the other way round.
  ScriptedPeer::Feed(session, PeerAttach("first", 9, false, "q1"));
  ScriptedPeer::Feed(session, PeerAttach("second", 3, false, "q2"));
  Sent flow = peer.Next();
  EXPECT_EQ(flow.Channel, 0);
  EXPECT_EQ(HexOf(flow.Body), HexOf(Flow(0, 65535, 0, 65535, 0, 0, 300)));
  EXPECT_EQ(peer.NextHex(), HexOf(Flow(0, 65535, 0, 65535, 1, 0, 300)));
  ScriptedPeer::Feed(session, PeerTransfer({3, 0, RawTag(0), false}, TextMessage("to-second")));
  ScriptedPeer::Feed(session, PeerTransfer({9, 1, RawTag(0), false}, TextMessage("to-first")));
  EXPECT_EQ(peer.NextHex(), HexOf(Dispositions(0, 1, Accepted())));
  // The peer ends "first" and gives its freed handle 9 to a new link.
  ScriptedPeer::Feed(session, PeerDetach(9, true));
  EXPECT_EQ(peer.NextHex(), HexOf(Detach(0, true)));
  peer.Run();
  ASSERT_EQ(session->Links().GetLink("first"), nullptr);
  session->CreateReceiverLink("third");
  ScriptedPeer::Feed(session, PeerAttach("third", 9, false, "q3"));
  // The new link takes the freed handle 0.
  EXPECT_EQ(peer.NextHex(), HexOf(Flow(2, 65535, 0, 65535, 0, 0, 300)));
  ScriptedPeer::Feed(session, PeerTransfer({9, 2, RawTag(0), false}, TextMessage("to-third")));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(2, Accepted())));
  ASSERT_TRUE(peer.Saw("message:", 3));
  EXPECT_THAT(peer.EventsWith("message:"),
              ElementsAre("message:second:to-second", "message:first:to-first", "message:third:to-third"));
}

TEST(SessionScripted, ARefusedAttachIsNoOpenAndItsErrorReachesTheCloseEvent) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1ReceiverLink* link = session->CreateReceiverLink("in");
  ScriptedPeer::Feed(session, PeerAttach("in", 2, false, "missing", 0, /*refuse*/ true));
  ScriptedPeer::Feed(session, PeerDetach(2, true, ErrorRecord("amqp:not-found", "no queue")));
  // No credit is granted; the detach is answered.
  EXPECT_EQ(peer.NextHex(), HexOf(Detach(0, true)));
  ASSERT_TRUE(peer.Saw("close:"));
  EXPECT_TRUE(link->Refused());
  EXPECT_THAT(peer.Events(), ElementsAre("close:in:amqp:not-found"));
  peer.Run();
  EXPECT_EQ(session->Links().GetLink("in"), nullptr);
  EXPECT_TRUE(peer.Quiet());
}

TEST(SessionScripted, ClosingALinkSendsAClosedDetachAndTheAnswerRemovesIt) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  AttachedSender(session, "out", 4);
  ASSERT_TRUE(peer.Saw("open:out"));
  EXPECT_FALSE(session->CloseLink("nope", ""));
  EXPECT_TRUE(session->CloseLink("out", "amqp:link:detach-forced"));
  EXPECT_EQ(peer.NextHex(), HexOf(Detach(0, true, ErrorRecord("amqp:link:detach-forced", ""))));
  EXPECT_NE(session->Links().GetLink("out"), nullptr);
  ScriptedPeer::Feed(session, PeerDetach(4, true));
  ASSERT_TRUE(peer.Saw("close:out"));
  peer.Run();
  EXPECT_EQ(session->Links().GetLink("out"), nullptr);
  EXPECT_TRUE(peer.Quiet());  // the peer's answer is not answered again
}

TEST(SessionScripted, GetMessageGrantsOneCreditToAManualLinkAndKeepsALateMessageForTheNextGet) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  auto clock = std::make_shared<TzeqManualClock>();  // GetMessage's time-out runs on it
  session->Await().SetClock(clock);
  session->CreateReceiverLink("auto");
  TzeqAMQP1ReceiverLink* manual = session->CreateReceiverLink("manual");
  manual->SetReadMode(amqp1srmManual);
  ScriptedPeer::Feed(session, PeerAttach("auto", 0, false, "qa"));
  ScriptedPeer::Feed(session, PeerAttach("manual", 1, false, "qm"));
  EXPECT_EQ(peer.NextHex(), HexOf(Flow(0, 65535, 0, 65535, 0, 0, 300)));
  EXPECT_TRUE(peer.Quiet());  // no credit for the manual link yet

  // GetMessage waits on a thread of its own; the reader's pass runs here.
  // It returns only once the handler has run.
  std::atomic<bool> handled{false}, handledAtReturn{false};
  peer.OnMessage = [&](TzeqAMQP1ReceiverLink*, const std::string& aText, TzeqAMQP1MessageDeliveryState&) {
    if (aText == "for-manual") handled = true;
  };
  std::atomic<int> result{-1};
  std::thread get([&] {
    result = session->GetMessage("manual", 5000) ? 1 : 0;
    handledAtReturn = handled.load();
  });
  EXPECT_EQ(peer.WaitNextHex(), HexOf(Flow(0, 65535, 0, 65535, 1, 0, 1)));
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), false}, TextMessage("for-auto")));
  ScriptedPeer::Feed(session, PeerTransfer({1, 1, RawTag(0), false}, TextMessage("for-manual")));
  peer.Run();
  get.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(handledAtReturn);
  EXPECT_FALSE(peer.EventsWith("message:manual:for-manual").empty());
  EXPECT_EQ(peer.NextHex(), HexOf(Dispositions(0, 1, Accepted())));
  // The auto link goes on receiving.
  ScriptedPeer::Feed(session, PeerTransfer({0, 2, RawTag(1), false}, TextMessage("again")));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(2, Accepted())));
  ASSERT_TRUE(peer.Saw("message:", 3));
  EXPECT_THAT(peer.EventsWith("message:"),
              ElementsAre("message:auto:for-auto", "message:manual:for-manual", "message:auto:again"));

  // Nothing within the time-out: the credit stays granted, and a message
  // that comes for it later is kept, unsettled and not reported: it is what
  // the next GetMessage returns at once.
  std::future<bool> timedOut =
      std::async(std::launch::async, [&] { return session->GetMessage("manual", 5000); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(std::chrono::seconds(5));
  EXPECT_FALSE(timedOut.get());
  EXPECT_EQ(peer.NextHex(), HexOf(Flow(3, 65535, 0, 65535, 1, 1, 1)));
  ScriptedPeer::Feed(session, PeerTransfer({1, 3, RawTag(1), false}, TextMessage("late")));
  EXPECT_TRUE(peer.Quiet());
  EXPECT_TRUE(peer.EventsWith("message:manual:late").empty());
  EXPECT_TRUE(session->GetMessage("manual", 5000));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(3, Accepted())));
  EXPECT_TRUE(peer.Saw("message:manual:late"));
  EXPECT_TRUE(peer.Quiet());  // no credit was asked for it

  // An automatic link keeps its own credit: Get Message is refused there
  // rather than stopping its top-ups.
  EXPECT_THROW(session->GetMessage("auto", 10), TzeqAMQP1Exception);
  EXPECT_TRUE(peer.Quiet());
  EXPECT_FALSE(session->GetMessage("auto-missing", 10));
}

// A GetMessage that waits ends as soon as no message can come any more:
// its link detached by the peer, the session ending, the session stopped
// (the connection dropped). It does not wait out its time-out.
TEST(SessionScripted, AWaitingGetMessageEndsWhenItsLinkOrItsSessionGoes) {
  enum How { kPeerDetach, kSessionEnds, kSessionStops };
  for (How how : {kPeerDetach, kSessionEnds, kSessionStops}) {
    SCOPED_TRACE(how);
    ScriptedPeer peer;
    TzeqAMQP1Session* session = peer.MappedSession("s");
    TzeqAMQP1ReceiverLink* manual = session->CreateReceiverLink("manual");
    manual->SetReadMode(amqp1srmManual);
    ScriptedPeer::Feed(session, PeerAttach("manual", 0, false, "qm"));
    peer.Run();
    auto get = std::async(std::launch::async, [&] { return session->GetMessage("manual", 60000); });
    EXPECT_EQ(peer.WaitNextHex(), HexOf(Flow(0, 65535, 0, 65535, 0, 0, 1)));
    switch (how) {
      case kPeerDetach:
        ScriptedPeer::Feed(session, PeerDetach(0, true));
        peer.Run();
        break;
      case kSessionEnds:
        session->DoSessionState(amqp1ssEndReceived);
        break;
      case kSessionStops:
        session->Stop();
        break;
    }
    ASSERT_EQ(get.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(get.get());
  }
}

TEST(SessionScripted, AFailingMessageHandlerReleasesTheMessage) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  session->CreateReceiverLink("in");
  peer.OnMessage = [](TzeqAMQP1ReceiverLink*, const std::string& aText,
                      TzeqAMQP1MessageDeliveryState& aState) {
    if (aText == "boom") throw Exception("handler failed");
    if (aText == "reject") {
      aState.SetState(amqp1mdtsRejected);
      aState.Rejected().Error().SetCondition("app:bad");
    }
  };
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q"));
  ASSERT_FALSE(peer.Next().Body.empty());
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), false}, TextMessage("boom")));
  ScriptedPeer::Feed(session, PeerTransfer({0, 1, RawTag(1), false}, TextMessage("reject")));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(0, Released())));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(1, Described(0x25, List({ErrorRecord("app:bad", "")})))));
  EXPECT_TRUE(peer.Saw("exception:handler failed"));
}

// Settlements of one pass leave as ranges of consecutive deliveries with the
// same outcome; a gap, another outcome or one with fields starts a new one.
TEST(SessionScripted, ConsecutiveSettlementsLeaveAsOneRange) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  session->CreateReceiverLink("in");
  peer.OnMessage = [](TzeqAMQP1ReceiverLink*, const std::string& aText,
                      TzeqAMQP1MessageDeliveryState& aState) {
    if (aText == "release") aState.SetState(amqp1mdtsReleased);
    if (aText == "reject") {
      aState.SetState(amqp1mdtsRejected);
      aState.Rejected().Error().SetCondition("app:bad");
    }
  };
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q"));
  ASSERT_FALSE(peer.Next().Body.empty());
  const char* texts[] = {"a", "b", "c", "reject", "release", "release", "d"};
  std::uint32_t id = 0;
  for (const char* text : texts) {
    ScriptedPeer::Feed(session, PeerTransfer({0, id, RawTag(id), false}, TextMessage(text)));
    ++id;
  }
  // A gap in the delivery-ids (9 follows 6) ends the range too.
  ScriptedPeer::Feed(session, PeerTransfer({0, 9, RawTag(9), false}, TextMessage("e")));
  ScriptedPeer::Feed(session, PeerTransfer({0, 10, RawTag(10), false}, TextMessage("f")));
  EXPECT_EQ(peer.NextHex(), HexOf(Dispositions(0, 2, Accepted())));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(3, Described(0x25, List({ErrorRecord("app:bad", "")})))));
  EXPECT_EQ(peer.NextHex(), HexOf(Dispositions(4, 5, Released())));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(6, Accepted())));
  EXPECT_EQ(peer.NextHex(), HexOf(Dispositions(9, 10, Accepted())));
  EXPECT_TRUE(peer.Quiet());
}

TEST(SessionScripted, FramesInForbiddenSessionStates) {
  ScriptedPeer peer;
  // Before the peer's begin a link frame is a protocol error.
  TzeqAMQP1Session* early = peer.Sessions().GetNewSession("early");
  early->SetRemoteChannel(1);
  ScriptedPeer::Feed(early, PeerFlow(0, 10, 0, 10));
  EXPECT_TRUE(peer.Saw("exception:The Session State UNMAPPED does not allow to send any frame."));

  // Once this side has ended the session, frames it still owes are dropped,
  // a message sent now is not written and fails, and an unsettled message
  // that arrives is not handed out (it cannot be settled any more).
  TzeqAMQP1Session* session = peer.MappedSession("s", 0, 0);
  TzeqAMQP1SenderLink* out = AttachedSender(session, "out", 0);
  session->CreateReceiverLink("in");
  ScriptedPeer::Feed(session, PeerAttach("in", 1, false, "q"));
  ASSERT_FALSE(peer.Next().Body.empty());
  session->DoSessionState(amqp1ssEndSent);
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 0, 10));
  peer.Run();
  out->SendMessage("late", "late", nullptr);
  ScriptedPeer::Feed(session, PeerTransfer({1, 0, RawTag(0), false}, TextMessage("unsettled")));
  ScriptedPeer::Feed(session, PeerTransfer({1, 1, RawTag(1), true}, TextMessage("settled")));
  ASSERT_TRUE(peer.Saw("message:in:settled"));
  ASSERT_TRUE(peer.Saw("failed:late:The session s has ended."));
  EXPECT_TRUE(peer.EventsWith("sent:late").empty());
  EXPECT_TRUE(peer.Quiet());
  EXPECT_TRUE(peer.EventsWith("message:in:unsettled").empty());

  // Discarding: frames are dropped without an error.
  TzeqAMQP1Session* discarding = peer.MappedSession("d", 1, 1);
  discarding->DoSessionState(amqp1ssDiscarding);
  peer.ClearEvents();
  ScriptedPeer::Feed(discarding, PeerFlow(0, 10, 0, 10));
  EXPECT_TRUE(peer.Quiet());
  EXPECT_TRUE(peer.Events().empty());
  EXPECT_EQ(discarding->SessionState(), amqp1ssDiscarding);
}

// ---------------------------------------------------------------------------
// Plain state and bookkeeping

TEST(SessionState, Transitions) {
  struct Case {
    std::vector<TzeqAMQP1SessionState> Steps;
    TzeqAMQP1SessionState Expected;
  };
  const std::vector<Case> cases = {
      {{amqp1ssBeginSent}, amqp1ssBeginSent},
      {{amqp1ssBeginSent, amqp1ssBeginReceived}, amqp1ssMapped},
      {{amqp1ssBeginReceived, amqp1ssBeginSent}, amqp1ssMapped},
      // Ended before the peer's begin: its begin maps nothing, its end completes.
      {{amqp1ssBeginSent, amqp1ssEndSent}, amqp1ssEndSent},
      {{amqp1ssBeginSent, amqp1ssEndSent, amqp1ssBeginReceived, amqp1ssEndReceived}, amqp1ssEnd},
      {{amqp1ssBeginSent, amqp1ssBeginReceived, amqp1ssEndSent, amqp1ssEndReceived}, amqp1ssEnd},
      {{amqp1ssBeginSent, amqp1ssBeginReceived, amqp1ssEndReceived, amqp1ssEndSent}, amqp1ssEnd},
      {{amqp1ssBeginSent, amqp1ssBeginReceived, amqp1ssDiscarding, amqp1ssEndReceived}, amqp1ssEnd},
      {{amqp1ssBeginSent, amqp1ssBeginReceived, amqp1ssDiscarding}, amqp1ssDiscarding},
      {{amqp1ssEnd}, amqp1ssEnd},
      {{amqp1ssMapped}, amqp1ssUnmapped},
  };
  for (const Case& c : cases) {
    TzeqAMQP1Session session;
    for (TzeqAMQP1SessionState step : c.Steps) session.DoSessionState(step);
    EXPECT_EQ(session.SessionState(), c.Expected);
  }
}

// An end that could not be written puts the state back, unless the peer's
// end was read meanwhile.
TEST(SessionState, AnUnwrittenEndPutsTheStateBackUnlessItMovedMeanwhile) {
  TzeqAMQP1Session restored, answered;
  for (TzeqAMQP1Session* session : {&restored, &answered}) {
    session->DoSessionState(amqp1ssBeginSent);
    session->DoSessionState(amqp1ssBeginReceived);
  }
  restored.RestoreSessionState(restored.DoSessionState(amqp1ssEndSent), amqp1ssEndSent);
  EXPECT_EQ(restored.SessionState(), amqp1ssMapped);
  const TzeqAMQP1SessionState before = answered.DoSessionState(amqp1ssEndSent);
  answered.DoSessionState(amqp1ssEndReceived);
  answered.RestoreSessionState(before, amqp1ssEndSent);
  EXPECT_EQ(answered.SessionState(), amqp1ssEnd);
}

TEST(SessionState, SendingIsRefusedBeforeTheSessionBegins) {
  TzeqAMQP1Session session;
  TzeqAMQP1FrameFlow flow;
  try {
    session.DoSendCommand(&flow);
    ADD_FAILURE() << "no exception";
  } catch (const TzeqAMQP1Exception& E) {
    EXPECT_STREQ(E.what(), "The Session State UNMAPPED does not allow to send any frame.");
  }
}

TEST(SessionList, NamesChannelsAndHandles) {
  ScriptedPeer peer;
  TzeqAMQP1Sessions& sessions = peer.Sessions();
  // As the client begins sessions: the free channel is taken before the
  // new session joins the list.
  const auto begin = [&](const std::string& aName) {
    const std::uint16_t channel = sessions.FreeChannel();
    TzeqAMQP1Session* session = sessions.GetNewSession(aName);
    session->SetChannel(channel);
    return session;
  };
  TzeqAMQP1Session* a = begin("a");
  TzeqAMQP1Session* b = begin("");
  TzeqAMQP1Session* c = begin("c");
  EXPECT_EQ(a->Channel(), 0);
  EXPECT_EQ(b->Channel(), 1);
  EXPECT_EQ(c->Channel(), 2);
  EXPECT_EQ(b->ID().size(), 32u);
  EXPECT_THROW(sessions.GetNewSession("a"), Exception);
  // A channel never used comes before a freed one.
  sessions.Remove(b->ID());
  EXPECT_EQ(sessions.GetSession(std::uint16_t{2}), c);

  TzeqAMQP1Link* l0 = a->CreateSenderLink("x");
  TzeqAMQP1Link* l1 = a->CreateReceiverLink("y");
  EXPECT_EQ(l0->Handle(), 0u);
  EXPECT_EQ(l1->Handle(), 1u);
  // A freed handle is taken again, the lowest first.
  a->Links().DeleteLink("y");
  EXPECT_EQ(a->CreateReceiverLink("")->Handle(), 1u);
  try {
    a->CreateSenderLink("x");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Link x already exists.");
  }
}

TEST(SessionScripted, AttachHandlesAboveHandleMaxAreRefused) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  session->SetHandleMax(3);
  session->CreateSenderLink("ok");
  session->CreateSenderLink("over");
  ScriptedPeer::Feed(session, PeerAttach("ok", 3, true, "q"));
  ScriptedPeer::Feed(session, PeerAttach("over", 4, true, "q"));
  ASSERT_TRUE(peer.Saw("exception:"));
  EXPECT_THAT(peer.Events(), ElementsAre("open:ok",
                                         "exception:Cannot allocate more handles. The maximum number "
                                         "of handles is 3."));
}

// ---------------------------------------------------------------------------
// Conformance off the brokers' happy paths

TEST(SessionConformance, LinkCreditIsAPlainCountAndOnlyDeliveryCountsWrap) {
  struct Case {
    std::uint32_t OwnCount, PeerCount, PeerCredit, Credit;
  };
  const std::vector<Case> cases = {
      {0, 0, 4294967295u, 4294967295u},  // a common "unlimited"
      {0, 0, 0x80000000u, 0x80000000u},
      {12, 5, 10, 3},           // 7 sent that the peer had not counted yet
      {14, 12, 1, 0},           // more sent than the credit left: none
      {3, 0xFFFFFFFEu, 10, 5},  // the delivery-counts wrap past 2^32 - 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.PeerCredit);
    ScriptedPeer peer;
    TzeqAMQP1Session* session = peer.MappedSession("s");
    TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0, amqp1ssmSettled);
    ASSERT_TRUE(peer.Saw("open:out"));
    link->DeliveryCount().SetValue(c.OwnCount);
    ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, c.PeerCount, c.PeerCredit));
    peer.Run();
    EXPECT_EQ(link->Credit().Value(), c.Credit);
    link->SendMessage("m", "m", nullptr);
    if (c.Credit > 0) {
      EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 0, c.OwnCount, true, false, TextMessage("m"))));
      EXPECT_TRUE(peer.Saw("sent:m"));
      EXPECT_EQ(link->Credit().Value(), c.Credit - 1);
    } else {
      EXPECT_TRUE(peer.Quiet());
      EXPECT_EQ(link->PendingDeliveries().Count(), 1);
    }
  }
}

TEST(SessionConformance, ASenderAnswersTheReceiversDrainAndEcho) {
  struct Case {
    const char* Name;
    int Pending;  // messages waiting for credit when the flow comes
    std::uint32_t Credit;
    bool Drain, Echo;
    std::vector<TBytes> Written;
    std::uint32_t DeliveryCount, CreditLeft;
  };
  const auto pending = [](std::uint32_t i) {
    return Transfer(0, i, i, true, false, TextMessage("p" + std::to_string(i)));
  };
  const std::vector<Case> cases = {
      // Nothing to send: the credit is given up, counted into delivery-count.
      {"idle drain", 0, 5, true, false, {Flow(0, 65535, 0, 65535, 0, 5, 0, true)}, 5, 0},
      // What waits goes first, then the rest of the credit is given up.
      {"drain after sends",
       2,
       5,
       true,
       false,
       {pending(0), pending(1), Flow(0, 65535, 2, 65535, 0, 5, 0, true)},
       5,
       0},
      // The credit is used up by the sends: nothing is left to give up.
      {"drain used up", 2, 2, true, false, {pending(0), pending(1)}, 2, 0},
      // An echo is answered with this side's state of the link.
      {"echo", 0, 5, false, true, {Flow(0, 65535, 0, 65535, 0, 0, 5, false)}, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedPeer peer;
    TzeqAMQP1Session* session = peer.MappedSession("s");
    TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0, amqp1ssmSettled);
    ASSERT_TRUE(peer.Saw("open:out"));
    for (int i = 0; i < c.Pending; ++i)
      link->SendMessage("p" + std::to_string(i), "p" + std::to_string(i), nullptr);
    ScriptedPeer::Feed(session, PeerLinkFlow(0, 0, c.Credit, c.Drain, c.Echo));
    for (const TBytes& frame : c.Written) EXPECT_EQ(peer.NextHex(), HexOf(frame));
    EXPECT_TRUE(peer.Quiet());
    EXPECT_EQ(link->DeliveryCount().Value(), c.DeliveryCount);
    EXPECT_EQ(link->Credit().Value(), c.CreditLeft);
    EXPECT_TRUE(peer.EventsWith("exception:").empty());
  }
}

// A flow without a handle is about the session alone: an echo of it is
// answered with the session's state and carries no link fields.
TEST(SessionConformance, ASessionEchoIsAnsweredWithASessionFlow) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  ScriptedPeer::Feed(session, Described(0x13, List({U(0), U(65535), U(0), U(65535), Null(), Null(), Null(),
                                                    Null(), False(), True()})));
  const std::uint32_t window = session->IncomingWindow().Value();
  EXPECT_EQ(peer.NextHex(),
            HexOf(Described(0x13, List({U(0), U(window), U(0), U(session->WindowSize()), Null(), Null(),
                                        Null(), Null(), False(), Null(), Null()}))));
  EXPECT_TRUE(peer.Quiet());
}

TEST(SessionConformance, ReceiverSettleModeSecondSettlesWhenThePeerDoes) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1ReceiverLink* link = session->CreateReceiverLink("in");
  link->SetRcvSettleMode(amqp1rsmSecond);
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q"));
  ASSERT_FALSE(peer.Next().Body.empty());
  ScriptedPeer::Feed(session, PeerTransfer({0, 0, RawTag(0), false}, TextMessage("a")));
  ScriptedPeer::Feed(session, PeerTransfer({0, 1, RawTag(1), false}, TextMessage("b")));
  ScriptedPeer::Feed(session, PeerTransfer({0, 2, RawTag(2), true}, TextMessage("c")));
  // The outcome goes out unsettled; a delivery the peer sent settled is
  // settled as in mode first.
  EXPECT_EQ(peer.NextHex(), HexOf(Described(0x15, List({True(), U(0), U(1), Null(), Accepted(), Null()}))));
  EXPECT_EQ(peer.NextHex(), HexOf(Disposition(2, Accepted())));
  ASSERT_TRUE(peer.Saw("message:", 3));
  EXPECT_EQ(session->AwaitingSettlement(), 2u);
  // The peer's unsettled disposition decides nothing; its settlement of the
  // range ends both, and nothing more is written.
  ScriptedPeer::Feed(session, PeerSenderDisposition(0, -1, false, Accepted()));
  peer.Run();
  EXPECT_EQ(session->AwaitingSettlement(), 2u);
  ScriptedPeer::Feed(session, PeerSenderDisposition(0, 1, true, Accepted()));
  peer.Run();
  EXPECT_EQ(session->AwaitingSettlement(), 0u);
  EXPECT_TRUE(peer.Quiet());
  EXPECT_THAT(peer.EventsWith("message:"), ElementsAre("message:in:a", "message:in:b", "message:in:c"));
}

TEST(SessionConformance, OnlyANullTerminusInTheAttachAnswerIsARefusal) {
  struct Case {
    const char* Name;
    bool Sender;  // this side's link sends: the peer's target answers
    TBytes Terminus;
    bool Opened;
    std::string Address;
  };
  const std::vector<Case> cases = {
      {"null target", true, Null(), false, "q"},
      {"anonymous relay target", true, Described(0x29, List({Null()})), true, "q"},
      {"null source", false, Null(), false, "q"},
      {"dynamic source", false, Described(0x28, List({Str8("amq.gen-7")})), true, "amq.gen-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedPeer peer;
    TzeqAMQP1Session* session = peer.MappedSession("s");
    TzeqAMQP1Link* link = c.Sender ? static_cast<TzeqAMQP1Link*>(session->CreateSenderLink("l"))
                                   : static_cast<TzeqAMQP1Link*>(session->CreateReceiverLink("l"));
    link->SetAddress("q");
    ScriptedPeer::Feed(session, PeerAttachWith("l", 0, c.Sender, c.Terminus));
    peer.Run();
    EXPECT_EQ(link->Opened(), c.Opened);
    EXPECT_EQ(link->Refused(), !c.Opened);
    EXPECT_EQ(peer.EventsWith("open:l").size(), c.Opened ? 1u : 0u);
    EXPECT_EQ(link->Address(), c.Address);
  }
}

TEST(SessionConformance, DispositionRangesWrapPastTheLastDeliveryId) {
  struct Case {
    std::uint32_t First;
    int64_t Last;  // absent when negative
    std::vector<std::string> Settled;
  };
  // The four deliveries get ids 2^32 - 2, 2^32 - 1, 0 and 1.
  const std::vector<Case> cases = {
      {0xFFFFFFFEu, 0, {"m0", "m1", "m2"}},
      {0xFFFFFFFFu, 1, {"m1", "m2", "m3"}},
      {0, -1, {"m2"}},
      {0, 0, {"m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.First);
    ScriptedPeer peer;
    TzeqAMQP1Session* session = peer.MappedSession("s");
    TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0);
    ASSERT_TRUE(peer.Saw("open:out"));
    session->ThreadWrite().OutgoingDeliveryId().SetValue(0xFFFFFFFDu);
    ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 0, 100));
    peer.Run();
    for (int i = 0; i < 4; ++i) link->SendMessage("r", "m" + std::to_string(i), nullptr);
    EXPECT_EQ(peer.NextHex(), HexOf(Transfer(0, 0xFFFFFFFEu, 0, false, false, TextMessage("r"))));
    for (int i = 1; i < 4; ++i) ASSERT_FALSE(peer.Next().Body.empty());
    ASSERT_TRUE(peer.Saw("sent:", 4));
    ScriptedPeer::Feed(session, PeerDisposition(c.First, c.Last, true, Accepted()));
    peer.Run();
    std::vector<std::string> outcomes;
    for (const std::string& id : c.Settled) outcomes.push_back("outcome:" + id + ":0");
    EXPECT_EQ(peer.EventsWith("outcome:"), outcomes);
    EXPECT_EQ(session->OutgoingDeliveries().Count(), static_cast<int>(4 - c.Settled.size()));
  }
}

TEST(SessionConformance, HandlesAreReusedLowestFirstAndNeverAboveThePeersHandleMax) {
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  session->SetHandleMax(3);  // the peer's begin said 3
  for (std::uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(session->CreateSenderLink("l" + std::to_string(i))->Handle(), i);
  const auto refused = [&](const std::string& aName) {
    try {
      session->CreateSenderLink(aName);
      ADD_FAILURE() << "no exception";
    } catch (const TzeqAMQP1Exception& E) {
      EXPECT_EQ(std::string(E.what()),
                "The session has no free handle for the link " + aName + ": the handle-max is 3.");
    }
    EXPECT_EQ(session->Links().GetLink(aName), nullptr);
  };
  refused("l4");
  // l2, then l1 end on both sides; their handles are free again, the lowest
  // taken first.
  for (std::uint32_t handle : {2u, 1u}) {
    const std::string name = "l" + std::to_string(handle);
    ScriptedPeer::Feed(session, PeerAttach(name, handle, true, "q"));
    ASSERT_TRUE(peer.Saw("open:" + name));
    EXPECT_TRUE(session->CloseLink(name, ""));
    EXPECT_EQ(peer.NextHex(), HexOf(Detach(handle, true)));
    ScriptedPeer::Feed(session, PeerDetach(handle, true));
    peer.Run();
    ASSERT_EQ(session->Links().GetLink(name), nullptr);
  }
  EXPECT_EQ(session->CreateReceiverLink("n1")->Handle(), 1u);
  EXPECT_EQ(session->CreateSenderLink("n2")->Handle(), 2u);
  refused("n3");
  EXPECT_TRUE(peer.Quiet());
}

TEST(SessionConformance, ANewSessionTakesTheChannelFreedLongestAgoWithinTheChannelMax) {
  ScriptedPeer peer;
  TzeqAMQP1Sessions& sessions = peer.Sessions();
  const auto begin = [&](const std::string& aName, std::uint16_t aChannelMax) {
    const std::uint16_t channel = sessions.FreeChannel(aChannelMax);
    sessions.GetNewSession(aName)->SetChannel(channel);
    return channel;
  };
  const auto end = [&](const std::string& aName) {
    const std::uint16_t channel = sessions.GetSession(aName)->Channel();
    sessions.Remove(aName);
    sessions.ChannelFreed(channel);
  };
  EXPECT_EQ(begin("a", 2), 0);
  EXPECT_EQ(begin("b", 2), 1);
  EXPECT_EQ(begin("c", 2), 2);
  try {
    begin("d", 2);
    ADD_FAILURE() << "no exception";
  } catch (const TzeqAMQP1Exception& E) {
    EXPECT_STREQ(E.what(), "No channel is free for a new session: the channel-max is 2.");
  }
  end("b");
  end("a");
  // Freed longest ago first: 1, then 0; a channel never used comes first.
  EXPECT_EQ(begin("e", 2), 1);
  end("c");
  EXPECT_EQ(begin("f", 2), 0);
  EXPECT_EQ(begin("g", 2), 2);
  EXPECT_EQ(begin("h", 4), 3);
  end("e");
  end("h");
  EXPECT_EQ(begin("i", 4), 4);
  EXPECT_EQ(begin("j", 4), 1);
}

TEST(SessionConformance, ADeclaredOutcomeIsNotReportedAsAccepted) {
  ScriptedPeer peer(amqp1runThreads);
  TzeqAMQP1Session* session = peer.MappedSession("s");
  TzeqAMQP1SenderLink* link = AttachedSender(session, "out", 0);
  ASSERT_TRUE(peer.Saw("open:out"));
  ScriptedPeer::Feed(session, PeerFlow(0, 65535, 0, 100, 0, 0, 10));
  std::thread answer([&] {
    if (peer.Next(5000).Body.empty()) return;
    ScriptedPeer::Feed(session, PeerDisposition(0, -1, true, Described(0x33, List({Bin8({0x01, 0x02})}))));
  });
  TzeqAMQP1MethodOptions_SendMessage options;
  options.SetAwait(true);
  options.SetMethod(amqp1amSendMessageAck);
  options.SetTimeout(5000);
  try {
    link->SendMessage("declare", "tx", &options);
    ADD_FAILURE() << "no exception";
  } catch (const TzeqAMQP1Exception& E) {
    EXPECT_STREQ(E.what(), "The Delivery State of the MessageId tx is DECLARED.");
  }
  answer.join();
  ASSERT_TRUE(peer.Saw("outcome:"));
  EXPECT_THAT(peer.EventsWith("outcome:"),
              ElementsAre("outcome:tx:" + std::to_string(int{amqp1fdtsDeclared})));
}

TEST(SessionConformance, AMessagesPriorityIsFourUnlessItsHeaderSaysOtherwise) {
  struct Case {
    const char* Name;
    TBytes Header;
    int Priority;
  };
  const std::vector<Case> cases = {
      {"no header", {}, 4},
      {"header without priority", Described(0x70, List({True()})), 4},
      {"priority 0", Described(0x70, List({Null(), UByte(0)})), 0},
      {"priority 9", Described(0x70, List({Null(), UByte(9)})), 9},
  };
  ScriptedPeer peer;
  TzeqAMQP1Session* session = peer.MappedSession("s");
  session->CreateReceiverLink("in");
  std::vector<int> seen;
  peer.OnMessageObject = [&](TzeqAMQP1Message* aMessage) { seen.push_back(aMessage->Header().Priority()); };
  ScriptedPeer::Feed(session, PeerAttach("in", 0, false, "q"));
  ASSERT_FALSE(peer.Next().Body.empty());
  for (std::uint32_t i = 0; i < cases.size(); ++i)
    ScriptedPeer::Feed(session,
                       PeerTransfer({0, i, RawTag(i), true}, Cat({cases[i].Header, TextMessage("x")})));
  ASSERT_TRUE(peer.Saw("message:", cases.size()));
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].Priority) << cases[i].Name;
  // A message made here carries 4 unless set.
  TzeqAMQP1Message made("m");
  EXPECT_EQ(made.Header().Priority(), 4);
}

}  // namespace
}  // namespace zeq::sessiontest
