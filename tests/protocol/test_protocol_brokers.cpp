// The AMQP 1.0 protocol component over real sockets against RabbitMQ and the
// Qpid Proton test broker: connect with SASL PLAIN and ANONYMOUS, sessions,
// links in both directions, messages both ways, outcomes, the broker's host
// name in the open and the sasl-init, one disconnect per connection, and
// Stop under load.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "protocol_test_util.h"
#include "zeqSysUtils.h"

namespace zeq::protocoltest {
namespace {

class ProtocolBroker : public testing::TestWithParam<TBroker> {
 protected:
  void SetUp() override {
    FPort = testpeers::PeerPort(GetParam().Name);
    if (FPort == 0) GTEST_SKIP() << testpeers::PeerMissing(GetParam().Name);
  }
  std::unique_ptr<TLink> NewLink() { return std::make_unique<TLink>(FPort, GetParam().Auth); }
  int FPort = 0;
};

TEST_P(ProtocolBroker, MessagesMoveBothWaysAndTheConnectionEndsOnce) {
  auto link = NewLink();
  TEvents& e = link->Events();
  TzeqWSPClient_AMQP1& amqp = link->AMQP();
  // Before any connection the fallback engine answers: nothing happens.
  EXPECT_EQ(amqp.CreateSession("early"), nullptr);
  EXPECT_EQ(amqp.ConnectionState(), amqp1csUnknown);

  ASSERT_TRUE(link->Connect()) << (e.Exceptions.empty() ? "" : e.Exceptions[0]);
  for (int i = 0; i < 100 && amqp.ConnectionState() != amqp1csOpened; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(amqp.ConnectionState(), amqp1csOpened);
  // The broker's host name, not a built-in one, is named in the open (and in the sasl-init).
  EXPECT_EQ(e.OpenHostname, "127.0.0.1");
  if (GetParam().Auth == amqp1authSASLPlain) {
    EXPECT_EQ(e.SaslHostname, "127.0.0.1");
  }

  ASSERT_TRUE(link->OpenSessionAndLinks("s1", "q-" + NewGuidText()));

  constexpr int kCount = 50;
  TzeqAMQP1MethodOptions_SendMessage unsettled;
  unsettled.SetSettled(false);
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(amqp.SendMessage("s1", "out", "m" + std::to_string(i), "id" + std::to_string(i), &unsettled));
  ASSERT_TRUE(e.WaitFor([&] { return e.AckCount() >= kCount && e.Received["in"].size() >= kCount; }))
      << "acks " << e.AckCount() << ", received " << e.Received["in"].size();
  {
    std::lock_guard<std::mutex> lock(e.Lock);
    for (int i = 0; i < kCount; ++i) {
      const std::string id = "id" + std::to_string(i);
      EXPECT_EQ(e.Sent[id], 1) << id;
      ASSERT_EQ(e.Acks[id].size(), 1u) << id;
      EXPECT_EQ(e.Acks[id][0], amqp1fdtsAccepted) << id;
      EXPECT_EQ(e.Received["in"][static_cast<std::size_t>(i)], "m" + std::to_string(i));
    }
  }
  EXPECT_TRUE(amqp.CloseLink("s1", "out"));
  EXPECT_TRUE(e.WaitFor([&] { return !e.LinksClosed.empty(); }));

  link->Client().SetActive(false);
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }));
  std::this_thread::sleep_for(200ms);  // a second notification would arrive now
  EXPECT_EQ(e.Disconnects, 1);
  EXPECT_TRUE(e.Exceptions.empty()) << e.Exceptions[0];
  // Requests go to the never-connected fallback engine again.
  EXPECT_EQ(amqp.CreateSession("late"), nullptr);

  // The component is usable for a new connection with a new engine.
  ASSERT_TRUE(link->Connect());
  TzeqAMQP1MethodOptions_SessionOpen sessionOptions;
  sessionOptions.SetAwait(true);
  ASSERT_NE(amqp.CreateSession("s2", &sessionOptions), nullptr);
  link->Client().SetActive(false);
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects == 2; }));
}

TEST_P(ProtocolBroker, StopUnderLoadNeverCrashes) {
  for (int round = 0; round < 3; ++round) {
    auto link = NewLink();
    TEvents& e = link->Events();
    TzeqWSPClient_AMQP1& amqp = link->AMQP();
    ASSERT_TRUE(link->Connect());
    ASSERT_TRUE(link->OpenSessionAndLinks("s", "load-" + NewGuidText()));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 0; i < 100000 && !stop; ++i)
        if (!amqp.SendMessage("s", "out", "load", "l" + std::to_string(i))) break;
    });
    e.WaitFor([&] { return e.Received["in"].size() > 200u * static_cast<unsigned>(round + 1); }, 10s);
    link->Client().SetActive(false);
    stop = true;
    sender.join();
    ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(e.Disconnects, 1);
  }
}

// A session's name and channel are free again as soon as its close is
// reported: open, close and open again at once, many times. (Our end must
// not cross the broker's answer, or a second end would end the next session.)
TEST_P(ProtocolBroker, ASessionNameIsFreeOnceItsCloseIsReported) {
  auto link = NewLink();
  TEvents& e = link->Events();
  TzeqWSPClient_AMQP1& amqp = link->AMQP();
  ASSERT_TRUE(link->Connect());
  for (std::size_t i = 0; i < 30; ++i) {
    TzeqAMQP1MethodOptions_SessionOpen so;
    so.SetAwait(true);
    so.SetTimeout(5000);
    ASSERT_NE(amqp.CreateSession("again", &so), nullptr) << "round " << i;
    ASSERT_TRUE(amqp.CloseSession("again"));
    ASSERT_TRUE(e.WaitFor([&] { return e.SessionsClosed.size() > i; }, 5s)) << "round " << i;
  }
  EXPECT_TRUE(e.Exceptions.empty()) << e.Exceptions[0];
  EXPECT_EQ(e.Disconnects, 0);
}

// Transfers leave in batches while other threads write: a link closed in the
// middle of a burst detaches after every transfer that was reported sent and
// before any later one, so the broker takes each sent message once, in order,
// and sees no transfer on a detached link (which would end the session).
TEST_P(ProtocolBroker, ALinkClosedDuringABurstDetachesAfterItsLastTransfer) {
  auto link = NewLink();
  TEvents& e = link->Events();
  TzeqWSPClient_AMQP1& amqp = link->AMQP();
  ASSERT_TRUE(link->Connect());
  ASSERT_TRUE(link->OpenSessionAndLinks("s", "burst-" + NewGuidText()));
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(amqp.SendMessage("s", "out", "b" + std::to_string(i), "b" + std::to_string(i)));
  // Closed once the first transfers are out (before the broker's credit
  // arrives nothing is written, and the close drops what waits).
  ASSERT_TRUE(e.WaitFor([&] { return !e.Sent.empty(); }));
  ASSERT_TRUE(amqp.CloseLink("s", "out"));
  ASSERT_TRUE(e.WaitFor([&] { return !e.LinksClosed.empty(); }));
  std::size_t sent = 0;
  e.Note([&] { sent = e.Sent.size(); });
  ASSERT_TRUE(e.WaitFor([&] { return e.Received["in"].size() >= sent; }))
      << "received " << e.Received["in"].size() << " of " << sent;
  std::this_thread::sleep_for(200ms);  // a message the broker took twice would arrive now
  std::lock_guard<std::mutex> lock(e.Lock);
  ASSERT_EQ(e.Received["in"].size(), sent);
  for (std::size_t i = 0; i < sent; ++i) {
    EXPECT_EQ(e.Sent.count("b" + std::to_string(i)), 1u) << i;
    ASSERT_EQ(e.Received["in"][i], "b" + std::to_string(i));
  }
  EXPECT_TRUE(e.Exceptions.empty()) << e.Exceptions[0];
  EXPECT_TRUE(e.SessionsClosed.empty());
  EXPECT_EQ(e.Disconnects, 0);
}

// One message sent, then received by a connection of its own that closes
// right after the message event, a thousand times: the close settles what
// was shown, so no message is shown twice and none is left behind.
TEST_P(ProtocolBroker, AThousandRoundsOfOneMessageNeverShowOneTwice) {
  auto sender = NewLink();
  ASSERT_TRUE(sender->Connect());
  const std::string queue = "rounds-" + NewGuidText();
  TzeqAMQP1MethodOptions_SessionOpen so;
  so.SetAwait(true);
  TzeqAMQP1MethodOptions_CreateSenderLink sl;
  sl.SetAwait(true);
  sl.SetSndSettleMode(amqp1ssmUnsettled);
  ASSERT_NE(sender->AMQP().CreateSession("s", &so), nullptr);
  ASSERT_NE(sender->AMQP().CreateSenderLink("s", "out", queue, &sl), nullptr);

  auto receiver = NewLink();
  TEvents& e = receiver->Events();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 150;  // the sanitizers slow each connection down many times
#else
  constexpr int kRounds = 1000;
#endif
  for (int i = 0; i < kRounds; ++i) {
    const std::string text = "round " + std::to_string(i);
    TzeqAMQP1MethodOptions_SendMessage mo;
    mo.SetAwait(true);
    mo.SetMethod(amqp1amSendMessageAck);
    mo.SetSettled(false);
    ASSERT_TRUE(sender->AMQP().SendMessage("s", "out", text, text, &mo));

    ASSERT_TRUE(receiver->Connect()) << "round " << i;
    TzeqAMQP1MethodOptions_CreateReceiverLink rl;
    rl.SetAwait(true);
    rl.SetMessageLimit(1);
    ASSERT_NE(receiver->AMQP().CreateSession("r", &so), nullptr);
    ASSERT_NE(receiver->AMQP().CreateReceiverLink("r", "in", queue, &rl), nullptr);
    ASSERT_TRUE(e.WaitFor([&] { return e.Received["in"].size() > static_cast<std::size_t>(i); }))
        << "round " << i;
    const int disconnects = e.Disconnects;
    TzeqAMQP1MethodOptions_Close co;
    co.SetAwait(true);
    receiver->AMQP().Close(&co);
    ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > disconnects; }));
    std::lock_guard<std::mutex> lock(e.Lock);
    ASSERT_EQ(e.Received["in"].size(), static_cast<std::size_t>(i + 1)) << "round " << i;
    ASSERT_EQ(e.Received["in"].back(), text);
    ASSERT_EQ(e.Closes, i + 1) << "the broker answers every close";
  }
  // Nothing is left in the queue.
  ASSERT_TRUE(receiver->Connect());
  ASSERT_NE(receiver->AMQP().CreateSession("r", &so), nullptr);
  TzeqAMQP1MethodOptions_CreateReceiverLink rl;
  rl.SetAwait(true);
  ASSERT_NE(receiver->AMQP().CreateReceiverLink("r", "in", queue, &rl), nullptr);
  EXPECT_FALSE(e.WaitFor([&] { return e.Received["in"].size() > static_cast<std::size_t>(kRounds); }, 500ms));
  EXPECT_TRUE(e.Exceptions.empty()) << e.Exceptions[0];
}

INSTANTIATE_TEST_SUITE_P(Brokers, ProtocolBroker,
                         testing::Values(TBroker{"rabbitmq", amqp1authSASLPlain},
                                         TBroker{"proton_broker", amqp1authSASLAnonymous}),
                         PrintBroker);

// Every outcome the broker can give a message sent reaches OnAMQPMessageSentAck.
TEST(ProtocolOutcomes, EveryOutcomeIsReported) {
  const int port = testpeers::PeerPort("proton_broker");
  if (port == 0) GTEST_SKIP() << testpeers::PeerMissing("proton_broker");
  TLink link(port, amqp1authSASLAnonymous);
  TEvents& e = link.Events();
  ASSERT_TRUE(link.Connect());
  TzeqAMQP1MethodOptions_SessionOpen so;
  so.SetAwait(true);
  ASSERT_NE(link.AMQP().CreateSession("s", &so), nullptr);
  const struct {
    const char* prefix;
    TzeqAMQP1FrameDeliveryStates state;
  } cases[] = {{"", amqp1fdtsAccepted},
               {"reject/", amqp1fdtsRejected},
               {"release/", amqp1fdtsReleased},
               {"modify/", amqp1fdtsModified}};
  for (const auto& c : cases) {
    const std::string name = std::string("to-") + c.prefix;
    TzeqAMQP1MethodOptions_CreateSenderLink sl;
    sl.SetAwait(true);
    ASSERT_NE(link.AMQP().CreateSenderLink("s", name, std::string(c.prefix) + NewGuidText(), &sl), nullptr);
    TzeqAMQP1MethodOptions_SendMessage unsettled;
    unsettled.SetSettled(false);
    ASSERT_TRUE(link.AMQP().SendMessage("s", name, "x", name, &unsettled));
    ASSERT_TRUE(e.WaitFor([&] { return !e.Acks[name].empty(); })) << name;
    std::lock_guard<std::mutex> lock(e.Lock);
    EXPECT_EQ(e.Acks[name][0], c.state) << name;
  }
}

// A wrong password ends cleanly: the broker's SASL outcome, one disconnect, no open.
TEST(ProtocolFailures, WrongPasswordEndsCleanly) {
  const int port = testpeers::PeerPort("rabbitmq");
  if (port == 0) GTEST_SKIP() << testpeers::PeerMissing("rabbitmq");
  TLink link(port, amqp1authSASLPlain, "guest", "not-the-password");
  TEvents& e = link.Events();
  EXPECT_FALSE(link.Connect());
  ASSERT_TRUE(e.WaitFor([&] { return e.Disconnects > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(e.Disconnects, 1);
  EXPECT_EQ(e.Connects, 0);
  std::lock_guard<std::mutex> lock(e.Lock);
  EXPECT_FALSE(e.SASL.empty() && e.Exceptions.empty());
}

}  // namespace
}  // namespace zeq::protocoltest
