// Reconnect and failover of the AMQP 1.0 protocol component: the options
// and the record alone, then against peers scripted here (the order of what
// a new connection re-establishes, what is sent again, what is not shown
// again, the back-off on a clock the test moves, the failures) and against
// Qpid Proton brokers of the test's own that it kills.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

#include "../client/client_peer.h"
#include "protocol_test_util.h"
#include "zeq/amqp.h"

namespace zeq::protocoltest {
namespace {

using namespace zeq::testcommon;
using clientpeer::AmqpFrame;
using clientpeer::OpenAndBegin;
using clientpeer::TPeer;

// ---------------------------------------------------------------------------
// Options and record

TEST(ReconnectOptions, DelaysGrowByTheMultiplierUpToTheMaximum) {
  struct Row {
    int initial;
    double multiplier;
    int max;
    std::vector<int> delays;
  };
  const Row rows[] = {
      {100, 2.0, 1000, {100, 200, 400, 800, 1000, 1000}},
      {1000, 1.0, 0, {1000, 1000, 1000}},
      {0, 2.0, 500, {0, 0, 0}},
      {300, 1.5, 600, {300, 450, 600, 600}},
  };
  for (const Row& row : rows) {
    TzeqAMQP1ReconnectOptions o;
    o.SetInitialDelay(row.initial);
    o.SetMultiplier(row.multiplier);
    o.SetMaxDelay(row.max);
    for (std::size_t i = 0; i < row.delays.size(); ++i)
      EXPECT_EQ(o.DelayBefore(static_cast<int>(i) + 1), row.delays[i]) << row.initial << " round " << i + 1;
  }
}

TEST(ReconnectOptions, AddressLists) {
  const auto list = ParseReconnectAddresses("b1:5672,10.0.0.2:5673,[::1]:5674");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (TzeqAMQP1ReconnectAddress{"b1", 5672, ""}));
  EXPECT_EQ(list[1], (TzeqAMQP1ReconnectAddress{"10.0.0.2", 5673, ""}));
  EXPECT_EQ(list[2], (TzeqAMQP1ReconnectAddress{"::1", 5674, ""}));
  for (const char* bad : {"", "b1", "b1:", ":5672", "b1:0", "b1:65536", "b1:56x", "b1:5672,", "a b:1"})
    EXPECT_THROW(ParseReconnectAddresses(bad), Exception) << bad;
}

TEST(ReconnectRecord, KeepsWhatHasNoOutcomeInOrder) {
  TzeqAMQP1ReconnectRecord r;
  TzeqAMQP1MethodOptions_CreateSenderLink presettled;
  presettled.SetSndSettleMode(amqp1ssmSettled);
  TzeqAMQP1MethodOptions_CreateSenderLink unsettled;
  unsettled.SetSndSettleMode(amqp1ssmUnsettled);
  r.AddSession("s", nullptr);
  r.AddLink({"s", "out", "q", unsettled, std::nullopt, true});
  r.AddLink({"s", "fast", "q", presettled, std::nullopt, true});
  for (const char* id : {"1", "2", "3"}) {
    TzeqAMQP1Message m(std::string("body ") + id);
    m.SetMessageId(id);
    r.AddOutgoing("s", "out", m, nullptr);
  }
  TzeqAMQP1Message fast("fast");
  fast.SetMessageId("f");
  r.AddOutgoing("s", "fast", fast, nullptr);
  r.Written("s", "out", "1");
  r.Written("s", "out", "2");
  EXPECT_TRUE(r.Finished("s", "out", "1"));  // accepted
  r.Written("s", "fast", "f");               // pre-settled: done once written
  EXPECT_FALSE(r.Finished("s", "out", "9"));
  auto kept = r.TakeOutgoing();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Message->MessageId(), "2");
  EXPECT_TRUE(kept[0].Written);
  EXPECT_EQ(kept[1].Message->MessageId(), "3");
  EXPECT_FALSE(kept[1].Written);
  EXPECT_EQ(MessageBodyText(*kept[1].Message), "body 3");
  EXPECT_EQ(r.OutgoingCount(), 0u);
  r.RemoveSession("s");
  EXPECT_TRUE(r.Links().empty());
}

TEST(ReconnectRecord, RemembersABoundedNumberOfReceivedMessages) {
  TzeqAMQP1ReconnectRecord r;
  r.Shown("in", "first", amqp1mdtsAccepted);
  r.Shown("in", "open", std::nullopt);
  r.Shown("in", "", amqp1mdtsAccepted);  // no id: nothing to know it by
  ASSERT_TRUE(r.Seen("in", "first"));
  EXPECT_EQ(r.Seen("in", "first")->Settled, amqp1mdtsAccepted);
  EXPECT_FALSE(r.Seen("in", "open")->Settled);
  EXPECT_FALSE(r.Seen("other", "first"));
  EXPECT_FALSE(r.Seen("in", ""));
  for (std::size_t i = 0; i < TzeqAMQP1ReconnectRecord::kRememberedMessages; ++i)
    r.Shown("in", "m" + std::to_string(i), amqp1mdtsAccepted);
  EXPECT_FALSE(r.Seen("in", "first"));
  EXPECT_TRUE(r.Seen("in", "m1"));
}

// ---------------------------------------------------------------------------
// Scripted peers

// The peer's answer to the client's attach of aName, on the peer's handle aHandle.
TBytes AttachReply(const std::string& aName, std::uint32_t aHandle, bool aClientSends) {
  const TBytes terminus = Described(aClientSends ? 0x29 : 0x28, List({Str8("q")}));
  return AmqpFrame(0x12, {Str8(aName), UInt(aHandle), aClientSends ? True() : False(), UByte(0), UByte(0),
                          aClientSends ? Null() : terminus, aClientSends ? terminus : Null(), Null(), Null(),
                          aClientSends ? Null() : UInt(0)});
}
TBytes RefuseAttach(const std::string& aName, std::uint32_t aHandle, bool aClientSends) {
  return Cat({AmqpFrame(0x12, {Str8(aName), UInt(aHandle), aClientSends ? True() : False(), UByte(0),
                               UByte(0), Null(), Null(), Null(), Null(), aClientSends ? Null() : UInt(0)}),
              AmqpFrame(0x16, {UInt(aHandle), True(), ErrorRecord("amqp:not-found", "no such queue")})});
}
// A message with a message-id and a delivery-count, as a transfer on aHandle.
TBytes TransferWithId(std::uint32_t aHandle, std::uint32_t aDeliveryId, const std::string& aId,
                      std::uint32_t aDeliveryCount) {
  const TBytes header = Described(0x70, List({Null(), Null(), Null(), Null(), UInt(aDeliveryCount)}));
  const TBytes properties = Described(0x73, List({Str8(aId)}));
  return Frame(0, 0,
               Cat({Described(0x14, List({UInt(aHandle), UInt(aDeliveryId),
                                          Bin8({static_cast<std::uint8_t>(aDeliveryId)}), UInt(0), False()})),
                    header, properties, TextMessage("body of " + aId)}));
}
TBytes AcceptDelivery(std::uint32_t aDeliveryId) {
  return AmqpFrame(0x15, {True(), UInt(aDeliveryId), UInt(aDeliveryId), True(), Accepted()});
}
TBytes CreditOn(std::uint32_t aHandle, std::uint32_t aCredit) {
  return AmqpFrame(0x13, {UInt(0), UInt(2048), UInt(1), UInt(2048), UInt(aHandle), UInt(0), UInt(aCredit)});
}

// A link with reconnect on, its session "s", sender "out" and receiver "in" to "q".
struct TReconnecting {
  explicit TReconnecting(int aPort, int aInitialDelay = 10) : Link(aPort, amqp1authSASLAnonymous) {
    TzeqAMQP1ReconnectOptions& o = Link.AMQP().Reconnect();
    o.SetEnabled(true);
    o.SetInitialDelay(aInitialDelay);
    Unsettled.SetSettled(false);
    TEvents& e = Link.Events();
    Link.AMQP().OnAMQPReconnecting = [this, &e](TzeqComponent_Base*, int aAttempt, int aDelay,
                                                const std::string&, int) {
      e.Note([&] { Attempts.emplace_back(aAttempt, aDelay); });
    };
    Link.AMQP().OnAMQPReconnect = [this, &e](TzeqComponent_Base*, int, const std::string&, int, int,
                                             int aResent) {
      e.Note([&] {
        ++Reconnects;
        Resent += aResent;
      });
    };
    Link.AMQP().OnAMQPReconnectFailed = [this, &e](TzeqComponent_Base*, const std::string& aReason) {
      e.Note([&] { GaveUp = aReason; });
    };
    Link.AMQP().OnAMQPMessageSendFailed =
        [this, &e](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1SenderLink*, const std::string& aId,
                   const std::string& aReason) { e.Note([&] { Failed.emplace_back(aId, aReason); }); };
    Link.AMQP().OnAMQPMessage = [this, &e](TzeqComponent_Base*, TzeqAMQP1Session*, TzeqAMQP1ReceiverLink*,
                                           TzeqAMQP1Message* aMessage, TzeqAMQP1MessageDeliveryState&) {
      const std::string id = aMessage->Properties().MessageId();
      const bool again = aMessage->Redelivered();
      e.Note([&] { Shown.push_back(id + (again ? " (redelivered)" : "")); });
    };
  }
  bool Open() {
    if (!Link.Connect()) return false;
    TzeqAMQP1MethodOptions_SessionOpen so;
    so.SetAwait(true);
    TzeqAMQP1MethodOptions_CreateSenderLink sl;
    sl.SetAwait(true);
    TzeqAMQP1MethodOptions_CreateReceiverLink rl;
    rl.SetAwait(true);
    return Link.AMQP().CreateSession("s", &so) && Link.AMQP().CreateSenderLink("s", "out", "q", &sl) &&
           Link.AMQP().CreateReceiverLink("s", "in", "q", &rl);
  }

  TLink Link;
  TzeqAMQP1MethodOptions_SendMessage Unsettled;  // SetSettled(false) in the constructor
  std::vector<std::pair<int, int>> Attempts;     // attempt, delay
  int Reconnects = 0, Resent = 0;
  std::string GaveUp;
  std::vector<std::pair<std::string, std::string>> Failed;
  std::vector<std::string> Shown;
};

// The opens, the begin and both links attached (aAfter sent with the
// receiver's attach), up to the client's first flow.
void AttachBoth(TPeer& p, const TBytes& aAfter = {}) {
  if (!OpenAndBegin(p) || !p.ReadUntil(0x12)) return;
  p.Send(AttachReply("out", 0, true));
  if (!p.ReadUntil(0x12)) return;
  p.Send(Cat({AttachReply("in", 1, false), aAfter}));
  p.ReadUntil(0x13);
}

// The first connection: the links attached, credit for "out", a message
// "A" shown and settled, then "m1" read from the client and left without
// an outcome when the connection drops.
void FirstConnection(TPeer& p, std::atomic<bool>& aDropNow) {
  AttachBoth(p, CreditOn(0, 10));  // up to the receiver's credit
  p.Send(TransferWithId(1, 0, "A", 0));
  if (!p.ReadUntil(0x15)) return;  // "A" accepted: the peer acts as if it never came
  if (!p.ReadUntil(0x14)) return;  // "m1"
  while (!aDropNow) std::this_thread::sleep_for(5ms);
}

TEST(ReconnectScripted, ANewConnectionBringsBackSessionsLinksAndWhatHadNoOutcome) {
  std::atomic<bool> dropNow{false};
  std::vector<int> order;  // performatives of the second connection, in order
  std::atomic<int> accepted{0};
  TPeer peer(
      [&](TPeer& p) {
        if (p.Index() == 0) return FirstConnection(p, dropNow);
        if (!OpenAndBegin(p)) return;
        order.push_back(0x11);
        for (int code; (code = p.ReadFrame()) >= 0;) {
          order.push_back(code);
          if (code == 0x12 && order.size() == 2) p.Send(AttachReply("out", 0, true));
          if (code == 0x12 && order.size() == 3) p.Send(Cat({AttachReply("in", 1, false), CreditOn(0, 10)}));
          if (code == 0x13 && order.size() == 4) {
            // "A" again (its settlement was lost), and "B", delivered once before elsewhere.
            p.Send(Cat({TransferWithId(1, 0, "A", 1), TransferWithId(1, 1, "B", 1)}));
          }
          if (code == 0x14) p.Send(AcceptDelivery(0));
          if (code == 0x15) ++accepted;
          if (code == 0x18) {
            p.Send(AmqpFrame(0x18, {}));
            break;
          }
        }
      },
      2);
  TReconnecting r(peer.Port());
  TEvents& e = r.Link.Events();
  ASSERT_TRUE(r.Open());
  ASSERT_TRUE(e.WaitFor([&] { return r.Shown.size() == 1; }));
  ASSERT_TRUE(r.Link.AMQP().SendMessage("s", "out", "hello", "m1", &r.Unsettled));
  ASSERT_TRUE(e.WaitFor([&] { return e.Sent["m1"] == 1; }));
  dropNow = true;
  ASSERT_TRUE(e.WaitFor([&] { return r.Reconnects == 1; }, 10s)) << r.GaveUp;
  ASSERT_TRUE(e.WaitFor([&] { return e.Acks["m1"].size() == 1 && r.Shown.size() == 2 && accepted > 0; }))
      << e.Acks["m1"].size() << " outcomes, shown " << r.Shown.size() << ", " << order.size() << " frames, "
      << accepted << " accepted, sent " << e.Sent["m1"];
  EXPECT_EQ(r.Resent, 1);
  EXPECT_EQ(e.Sent["m1"], 2);
  EXPECT_TRUE(r.Failed.empty());
  // "A" was shown and settled before: not shown again; "B" is marked.
  EXPECT_EQ(r.Shown, (std::vector<std::string>{"A", "B (redelivered)"}));
  EXPECT_EQ(e.Connects, 2);
  // The begin, the sender's attach, the receiver's attach, then its flow and the resent transfer.
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 3), (std::vector<int>{0x11, 0x12, 0x12}));
  r.Link.AMQP().Close();
}

TEST(ReconnectScripted, ALinkTheNewBrokerRefusesIsReportedAndTheRestComesBack) {
  TPeer peer(
      [&](TPeer& p) {
        if (p.Index() == 0) return AttachBoth(p, CreditOn(0, 10));
        if (!OpenAndBegin(p) || !p.ReadUntil(0x12)) return;
        p.Send(Cat({AttachReply("out", 0, true), CreditOn(0, 10)}));
        if (!p.ReadUntil(0x12)) return;
        p.Send(RefuseAttach("in", 1, false));
        if (!p.ReadUntil(0x14)) return;
        p.Send(AcceptDelivery(0));
        p.AnswerClose();
      },
      2);
  TReconnecting r(peer.Port());
  TEvents& e = r.Link.Events();
  ASSERT_TRUE(r.Open());
  ASSERT_TRUE(e.WaitFor([&] { return r.Reconnects == 1; }, 10s)) << r.GaveUp;
  EXPECT_TRUE(e.WaitFor([&] { return std::count(e.LinksClosed.begin(), e.LinksClosed.end(), "in") >= 1; }));
  ASSERT_TRUE(r.Link.AMQP().SendMessage("s", "out", "after", "m2", &r.Unsettled));
  EXPECT_TRUE(e.WaitFor([&] { return e.Acks["m2"].size() == 1; }));
  r.Link.AMQP().Close();
}

TEST(ReconnectScripted, BacksOffOnTheClockAndGivesUpWithTheReason) {
  auto peer = std::make_unique<TPeer>([](TPeer& p) { AttachBoth(p); });
  auto clock = std::make_shared<TzeqManualClock>();
  TReconnecting r(peer->Port(), 1000);
  r.Link.Client().SetClock(clock);
  TzeqAMQP1ReconnectOptions& o = r.Link.AMQP().Reconnect();
  o.SetMaxDelay(3000);
  o.SetMaxAttempts(4);
  TEvents& e = r.Link.Events();
  ASSERT_TRUE(r.Open());
  ASSERT_TRUE(r.Link.AMQP().SendMessage("s", "out", "kept", "k1", &r.Unsettled));  // no credit: kept
  peer.reset();  // the broker is gone for good
  const std::vector<int> delays{1000, 2000, 3000, 3000};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(e.WaitFor([&] { return r.Attempts.size() == i + 1; })) << i;
    EXPECT_EQ(r.Attempts[i], std::make_pair(static_cast<int>(i) + 1, delays[i]));
    ASSERT_TRUE(clock->WaitForWaiters(clock->Waiters() > 0 ? clock->Waiters() : 1, 5s));
    std::this_thread::sleep_for(50ms);
    clock->Advance(std::chrono::milliseconds(delays[i] - 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.Attempts.size(), i + 1) << "attempt " << i + 2 << " before its delay";
    clock->Advance(1ms);
  }
  ASSERT_TRUE(e.WaitFor([&] { return !r.GaveUp.empty(); }));
  EXPECT_NE(r.GaveUp.find("after 4 attempts"), std::string::npos) << r.GaveUp;
  ASSERT_EQ(r.Failed.size(), 1u);
  EXPECT_EQ(r.Failed[0].first, "k1");
  EXPECT_FALSE(r.Link.AMQP().Reconnecting());
}

TEST(ReconnectScripted, CloseEndsTheAttemptsAndFailsWhatWasKept) {
  auto peer = std::make_unique<TPeer>([](TPeer& p) { AttachBoth(p); });
  TReconnecting r(peer->Port(), 60000);
  TEvents& e = r.Link.Events();
  ASSERT_TRUE(r.Open());
  peer.reset();
  ASSERT_TRUE(e.WaitFor([&] { return r.Attempts.size() == 1; }));
  EXPECT_TRUE(r.Link.AMQP().Reconnecting());
  // Meanwhile a send is kept for the new connection, and a receive waits within its time-out.
  EXPECT_TRUE(r.Link.AMQP().SendMessage("s", "out", "during", "d1", &r.Unsettled));
  const auto start = std::chrono::steady_clock::now();
  r.Link.AMQP().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(r.Link.AMQP().Reconnecting());
  ASSERT_EQ(r.Failed.size(), 1u);
  EXPECT_EQ(r.Failed[0].first, "d1");
  EXPECT_EQ(r.Reconnects, 0);
}

// ---------------------------------------------------------------------------
// Real brokers

// Two Proton brokers; the first dies (SIGKILL) while messages flow. Every
// message gets an outcome, from the first or the second; none fails.
TEST(ReconnectBrokers, TheFailoverBrokerTakesOverWhenTheFirstDies) {
  TPrivateBroker first("reconnect_first"), second("reconnect_second");
  ASSERT_GT(first.Port(), 0);
  ASSERT_GT(second.Port(), 0);
  TReconnecting r(first.Port());
  r.Link.AMQP().Reconnect().SetFailover({{"127.0.0.1", second.Port(), ""}});
  TEvents& e = r.Link.Events();
  ASSERT_TRUE(r.Link.Connect());
  TzeqAMQP1MethodOptions_SessionOpen so;
  so.SetAwait(true);
  TzeqAMQP1MethodOptions_CreateSenderLink sl;
  sl.SetAwait(true);
  ASSERT_TRUE(r.Link.AMQP().CreateSession("s", &so));
  ASSERT_TRUE(r.Link.AMQP().CreateSenderLink("s", "out", "failover-q", &sl));
  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) {
    if (i == kCount / 2) first.Kill(SIGKILL);
    const std::string id = "m" + std::to_string(i);
    ASSERT_TRUE(r.Link.AMQP().SendMessage("s", "out", "message " + std::to_string(i), id, &r.Unsettled))
        << id;
  }
  ASSERT_TRUE(e.WaitFor([&] { return e.AckCount() >= kCount; }, 30s))
      << e.AckCount() << " outcomes, " << r.Failed.size() << " failed, gave up: " << r.GaveUp;
  EXPECT_EQ(r.Reconnects, 1);
  EXPECT_TRUE(r.Failed.empty());
  for (int i = 0; i < kCount; ++i) {
    const auto& acks = e.Acks["m" + std::to_string(i)];
    ASSERT_FALSE(acks.empty()) << i;
    EXPECT_EQ(acks.back(), amqp1fdtsAccepted) << i;
  }
  r.Link.AMQP().Close();
}

// The same through the C++ API: every tracker accepted, the receiver takes
// every message once from the broker that took over.
TEST(ReconnectBrokers, TheClientAPIGoesOnThroughAFailover) {
  TPrivateBroker first("reconnect_api_first"), second("reconnect_api_second");
  ASSERT_GT(first.Port(), 0);
  ASSERT_GT(second.Port(), 0);
  std::atomic<int> reconnects{0};
  zeq::amqp::connection_options o;
  o.reconnect.enabled = true;
  o.reconnect.delay = 20ms;
  o.reconnect.failover = {"127.0.0.1:" + std::to_string(second.Port())};
  o.reconnect.on_reconnected = [&](const std::string&, int) { ++reconnects; };
  zeq::amqp::connection c("127.0.0.1", first.Port(), o);
  zeq::amqp::sender s = c.open_sender("api-q");
  std::vector<zeq::amqp::tracker> trackers;
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    if (i == kCount / 2) first.Kill(SIGKILL);
    zeq::amqp::message m("api " + std::to_string(i));
    m.id("api-" + std::to_string(i));
    trackers.push_back(s.send(m));
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(trackers[i].wait_for(30s)) << i;
    EXPECT_TRUE(trackers[i].get().is_accepted()) << i;
  }
  EXPECT_EQ(reconnects, 1);
  EXPECT_TRUE(c.is_open());
  zeq::amqp::receiver r = c.open_receiver("api-q");
  std::set<std::string> ids;
  while (std::optional<zeq::amqp::delivery> d = r.receive(2s)) {
    ids.insert(d->message().id());
    d->accept();
  }
  // The second broker holds what was sent after the loss (and what had no outcome).
  EXPECT_GE(ids.size(), static_cast<std::size_t>(kCount / 2));
  EXPECT_TRUE(ids.count("api-" + std::to_string(kCount - 1)));
  c.close();
}

}  // namespace
}  // namespace zeq::protocoltest
