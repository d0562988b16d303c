// The AMQP 1.0 protocol component over real sockets against RabbitMQ, the
// Qpid Proton test broker and the rhea test broker: connect with SASL PLAIN
// and ANONYMOUS, sessions, links in both directions, messages both ways,
// outcomes, the broker's host name in the open and the sasl-init, one
// disconnect per connection, and Stop under load. Against rhea also each
// sender settle mode both ways and a message of many transfer frames both
// ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "protocol_test_util.h"
#include "sanitizers.h"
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
// RabbitMQ 3.10 now and then leaves an end sent right after its begin
// unanswered; such a round (no end read) moves on to a new name, while an end
// that was read and not reported fails the test.
TEST_P(ProtocolBroker, ASessionNameIsFreeOnceItsCloseIsReported) {
  auto link = NewLink();
  TEvents& e = link->Events();
  TzeqWSPClient_AMQP1& amqp = link->AMQP();
  std::atomic<std::size_t> endsRead{0};
  amqp.OnAMQPBeforeReadFrame = [&endsRead](TzeqComponent_Base*, TzeqAMQP1Frame* aFrame, bool&) {
    if (dynamic_cast<TzeqAMQP1FrameEnd*>(aFrame->Body().Command())) ++endsRead;
  };
  ASSERT_TRUE(link->Connect());
  std::string name = "again";
  std::size_t unanswered = 0;
  for (std::size_t i = 0; i < 30; ++i) {
    TzeqAMQP1MethodOptions_SessionOpen so;
    so.SetAwait(true);
    so.SetTimeout(5000);
    ASSERT_NE(amqp.CreateSession(name, &so), nullptr) << "round " << i;
    ASSERT_TRUE(amqp.CloseSession(name));
    const std::size_t closed = i + 1 - unanswered;
    if (!e.WaitFor([&] { return e.SessionsClosed.size() >= closed; }, 5s)) {
      ASSERT_LT(endsRead.load(), closed) << "round " << i << ": the broker's end was read and not reported";
      ASSERT_LE(++unanswered, 2u) << "the broker left " << unanswered << " ends unanswered";
      name = "again-" + std::to_string(i);
    }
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
#if ZEQ_ASAN || ZEQ_TSAN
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
                                         TBroker{"proton_broker", amqp1authSASLAnonymous},
                                         TBroker{"rhea_broker", amqp1authSASLPlain}),
                         PrintBroker);

// Whole messages through each broker: every body kind, every property,
// application properties of every simple type and annotations keyed by
// symbols come back with their types. Brokers add annotations and rewrite
// the header's counters; the Proton and rhea brokers decode each message
// into their own message class, which holds one body section and no footer,
// so several sections and the footer are checked through RabbitMQ, which
// passes the bytes on.
TEST_P(ProtocolBroker, WholeMessagesKeepEverySectionAndType) {
  using V = TzeqAMQP1Value;
  const bool passesBytesOn = GetParam().Name == "rabbitmq";
  auto link = NewLink();
  TEvents& e = link->Events();
  ASSERT_TRUE(link->Connect());
  ASSERT_TRUE(link->OpenSessionAndLinks("s", "whole-" + NewGuidText()));
  const std::string broker = GetParam().Name;
  std::vector<std::function<void(TzeqAMQP1Message&)>> bodies = {
      [](TzeqAMQP1Message& m) { m.ApplicationData().AMQPValue().SetValue("text"); },
      [](TzeqAMQP1Message& m) {
        m.ApplicationData().AMQPValue().SetTypedValue(
            V::Map({V::String("n"), V::Int(7), V::String("t"), V::Boolean(true)}));
      },
      [](TzeqAMQP1Message& m) {
        m.ApplicationData().AMQPValue().SetTypedValue(V::Binary({0, 1, 0xff}));
      },
      [](TzeqAMQP1Message& m) {
        m.ApplicationData().AddData({0x00, 0xfe, 'x'});
      },
      [](TzeqAMQP1Message& m) {
        m.ApplicationData().AddSequence({V::Long(1), V::String("two")});
      },
  };
  // RabbitMQ 3.10 fails the session on an amqp-value list (it reads it as a
  // composite's fields); the Proton broker's message class drops a null body.
  if (broker != "rabbitmq") {
    bodies.push_back([](TzeqAMQP1Message& m) {
      m.ApplicationData().AMQPValue().SetTypedValue(V::List({V::String("a"), V::Long(1), V::Boolean(true)}));
    });
  }
  if (broker != "proton_broker")
    bodies.push_back([](TzeqAMQP1Message& m) { m.ApplicationData().AMQPValue().SetTypedValue(V()); });
  if (passesBytesOn) {
    bodies.push_back([](TzeqAMQP1Message& m) {
      m.ApplicationData().AddData({'p', '1', '-'});
      m.ApplicationData().AddData({'p', '2'});
      m.ApplicationData().AddData({});
    });
    bodies.push_back([](TzeqAMQP1Message& m) {
      m.ApplicationData().AddSequence({V::Long(1)});
      m.ApplicationData().AddSequence({V::Symbol("s")});
    });
  }
  std::vector<nlohmann::ordered_json> sent;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    TzeqAMQP1Message m;
    m.SetMessageId("m" + std::to_string(i));
    m.Header().SetDurable(true);
    m.Header().SetPriority(6);
    m.Header().SetTTL(600000);
    m.MessageAnnotations().SetMap(
        V::Map({V::Symbol("x-opt-zeq"), V::Long(-3), V::Symbol("x-opt-text"), V::String("t")}));
    TzeqAMQP1FrameProperties& p = m.Properties();
    p.SetMessageIdValue(i % 2 ? V::ULong(1000 + i) : V::String("id-" + std::to_string(i)));
    p.SetUserId({'g', 'u', 'e', 's', 't'});
    p.Set_To("to");
    p.SetSubject("subject");
    p.SetReplyTo("reply");
    p.SetCorrelationIdValue(
        V::UUID({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, static_cast<std::uint8_t>(i)}));
    p.SetContentType("application/x-test");
    p.SetContentEncoding("identity");
    p.SetAbsoluteExpiryTime(UnixMsToDateTime(4102444800000));
    p.SetCreationTime(UnixMsToDateTime(1781587277123));
    p.SetGroupId("group");
    p.SetGroupSequence(9);
    p.SetReplyToGroupId("reply-group");
    m.ApplicationProperties().SetMap(V::Map({V::String("bool"),   V::Boolean(true),
                                             V::String("ubyte"),  V::UByte(1),
                                             V::String("ushort"), V::UShort(2),
                                             V::String("uint"),   V::UInt(3),
                                             V::String("ulong"),  V::ULong(1ull << 40),
                                             V::String("byte"),   V::Byte(-5),
                                             V::String("short"),  V::Short(-6),
                                             V::String("int"),    V::Int(-7),
                                             V::String("long"),   V::Long(-8),
                                             V::String("float"),  V::Float(0.5f),
                                             V::String("double"), V::Double(2.25),
                                             V::String("char"),   V::Char('c'),
                                             V::String("ts"),     V::Timestamp(1781587277123),
                                             V::String("uuid"),   V::UUID({}),
                                             V::String("bin"),    V::Binary({1, 2}),
                                             V::String("str"),    V::String("text"),
                                             V::String("sym"),    V::Symbol("s"),
                                             V::String("null"),   V()}));
    m.ApplicationData().SetValueType(amqp1adtAmqpValue);  // the value bodies; the others set their kind
    bodies[i](m);
    if (passesBytesOn) m.Footer().SetMap(V::Map({V::Symbol("x-opt-f"), V::Binary({9})}));
    sent.push_back(MessageToJSON(m));
    // Each section's bytes come back decoded to the same types.
    TzeqAMQP1Message copy;
    copy.Read(m.Write());
    ASSERT_EQ(MessageJSONText(copy), MessageJSONText(m));
    TzeqAMQP1MethodOptions_SendMessage unsettled;
    unsettled.SetSettled(false);
    ASSERT_TRUE(link->AMQP().SendMessage("s", "out", &m, &unsettled));
  }
  ASSERT_TRUE(e.WaitFor([&] { return e.ReceivedJSON["in"].size() >= bodies.size(); }))
      << e.ReceivedJSON["in"].size() << " of " << bodies.size() << " came back"
      << (e.Exceptions.empty() ? std::string() : ": " + e.Exceptions[0]) << " acks " << e.AckCount() << " "
      << (e.LinksClosed.empty() ? std::string() : " link closed " + e.LinksClosed[0])
      << (e.SessionsClosed.empty() ? std::string() : " session closed " + e.SessionsClosed[0]) << " closes "
      << e.Closes;
  std::lock_guard<std::mutex> lock(e.Lock);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const nlohmann::ordered_json& got = e.ReceivedJSON["in"][i];
    SCOPED_TRACE("message " + std::to_string(i) + ": " + JSONText(got));
    EXPECT_EQ(JSONText(got["properties"]), JSONText(sent[i]["properties"]));
    if (broker != "rhea_broker") {
      EXPECT_EQ(JSONText(got["application_properties"]), JSONText(sent[i]["application_properties"]));
    } else {
      // rhea's message class has no char, uuid or symbol property values, and
      // writes a whole number that fits an int as an int.
      for (const char* key : {"bool", "ulong", "double", "ts", "bin", "str", "null"})
        EXPECT_EQ(JSONText(got["application_properties"][key]),
                  JSONText(sent[i]["application_properties"][key]))
            << key;
    }
    if (passesBytesOn && sent[i]["body"].begin().value().size() > 1 && got["body"] != sent[i]["body"]) {
      // RabbitMQ 3.10 hands several body sections on in the reverse order
      // (the codec's tests show they leave here in order): all must be there.
      nlohmann::ordered_json reversed = sent[i]["body"];
      auto& sections = reversed.begin().value();
      std::reverse(sections.begin(), sections.end());
      EXPECT_EQ(JSONText(got["body"]), JSONText(reversed));
    } else if (broker == "rhea_broker") {
      // rhea keeps the values of a body but not their integer widths: compared as values.
      const auto values = [](const nlohmann::ordered_json& aBody) {
        nlohmann::ordered_json out = aBody;
        if (out.contains("value")) out["value"] = TzeqAMQP1Value::FromJSON(out["value"]).ToJSON();
        if (out.contains("sequence"))
          for (auto& section : out["sequence"]) section = TzeqAMQP1Value::FromJSON(section).ToJSON();
        return JSONText(out);
      };
      EXPECT_EQ(values(got["body"]), values(sent[i]["body"]));
    } else {
      EXPECT_EQ(JSONText(got["body"]), JSONText(sent[i]["body"]));
    }
    EXPECT_EQ(got["header"]["durable"], true);
    EXPECT_EQ(got["header"]["priority"], 6);
    ASSERT_TRUE(got.contains("message_annotations"));
    if (broker != "rhea_broker") {
      EXPECT_EQ(JSONText(got["message_annotations"]), JSONText(sent[i]["message_annotations"]));
    }
    EXPECT_EQ(TzeqAMQP1Value::FromJSON(got["message_annotations"]["x-opt-zeq"]).AsInt64(), -3);
    EXPECT_EQ(got["message_annotations"]["x-opt-text"], "t");
    if (passesBytesOn) {
      EXPECT_EQ(JSONText(got["footer"]), JSONText(sent[i]["footer"]));
    }
  }
}

// Every outcome the broker can give a message sent reaches OnAMQPMessageSentAck
// (the test brokers give one by the address's prefix).
class ProtocolOutcomes : public ProtocolBroker {};

TEST_P(ProtocolOutcomes, EveryOutcomeIsReported) {
  auto link = NewLink();
  TEvents& e = link->Events();
  ASSERT_TRUE(link->Connect());
  TzeqAMQP1MethodOptions_SessionOpen so;
  so.SetAwait(true);
  ASSERT_NE(link->AMQP().CreateSession("s", &so), nullptr);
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
    ASSERT_NE(link->AMQP().CreateSenderLink("s", name, std::string(c.prefix) + NewGuidText(), &sl), nullptr);
    TzeqAMQP1MethodOptions_SendMessage unsettled;
    unsettled.SetSettled(false);
    ASSERT_TRUE(link->AMQP().SendMessage("s", name, "x", name, &unsettled));
    ASSERT_TRUE(e.WaitFor([&] { return !e.Acks[name].empty(); })) << name;
    std::lock_guard<std::mutex> lock(e.Lock);
    EXPECT_EQ(e.Acks[name][0], c.state) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Brokers, ProtocolOutcomes,
                         testing::Values(TBroker{"proton_broker", amqp1authSASLAnonymous},
                                         TBroker{"rhea_broker", amqp1authSASLPlain}),
                         PrintBroker);

// The rhea broker in each sender settle mode, both ways: the client's sender
// link sends in the case's mode (mixed: every second message settled), and
// the broker sends to the client's receiver link in the same mode (the
// address's prefix tells it, whatever the client's attach asked). Every
// message arrives once and in order; each unsettled message sent gets the
// broker's outcome and no settled one gets any; each unsettled message
// received was settled by the client, or the broker would hand it again to
// the next receiver link, ahead of the message sent after the first closed.
struct TSettleCase {
  const char* Name;  // also the address's prefix
  TzeqAMQP1SenderSettleMode Mode;
};

class ProtocolRheaSettleModes : public testing::TestWithParam<TSettleCase> {};

TEST_P(ProtocolRheaSettleModes, EveryMessageArrivesOnceAndUnsettledOnesGetTheirOutcome) {
  const int port = testpeers::PeerPort("rhea_broker");
  if (port == 0) GTEST_SKIP() << testpeers::PeerMissing("rhea_broker");
  const TSettleCase& c = GetParam();
  TLink link(port, amqp1authSASLPlain);
  TEvents& e = link.Events();
  TzeqWSPClient_AMQP1& amqp = link.AMQP();
  ASSERT_TRUE(link.Connect());
  const std::string address = std::string(c.Name) + "/" + NewGuidText();
  TzeqAMQP1MethodOptions_SessionOpen so;
  so.SetAwait(true);
  TzeqAMQP1MethodOptions_CreateSenderLink sl;
  sl.SetAwait(true);
  sl.SetSndSettleMode(c.Mode);
  TzeqAMQP1MethodOptions_CreateReceiverLink rl;
  rl.SetAwait(true);
  ASSERT_NE(amqp.CreateSession("s", &so), nullptr);
  ASSERT_NE(amqp.CreateSenderLink("s", "out", address, &sl), nullptr);
  ASSERT_NE(amqp.CreateReceiverLink("s", "in", address, &rl), nullptr);

  constexpr std::size_t kCount = 40;
  std::vector<bool> settled(kCount);
  std::size_t unsettled = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    settled[i] = c.Mode == amqp1ssmSettled || (c.Mode == amqp1ssmMixed && i % 2 == 0);
    if (!settled[i]) ++unsettled;
    TzeqAMQP1MethodOptions_SendMessage mo;
    mo.SetSettled(settled[i]);
    ASSERT_TRUE(amqp.SendMessage("s", "out", "m" + std::to_string(i), "id" + std::to_string(i), &mo));
  }
  ASSERT_TRUE(e.WaitFor([&] { return e.Received["in"].size() >= kCount && e.AckCount() >= unsettled; }))
      << "received " << e.Received["in"].size() << ", acks " << e.AckCount();

  TzeqAMQP1MethodOptions_CloseLink cl;
  cl.SetAwait(true);
  ASSERT_TRUE(amqp.CloseLink("s", "in", &cl));
  TzeqAMQP1MethodOptions_SendMessage last;
  last.SetSettled(false);
  ASSERT_TRUE(amqp.SendMessage("s", "out", "after", "after", &last));
  ASSERT_NE(amqp.CreateReceiverLink("s", "again", address, &rl), nullptr);
  ASSERT_TRUE(e.WaitFor([&] { return !e.Received["again"].empty(); }));

  std::lock_guard<std::mutex> lock(e.Lock);
  EXPECT_EQ(e.Received["again"][0], "after");
  ASSERT_EQ(e.Received["in"].size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string id = "id" + std::to_string(i);
    EXPECT_EQ(e.Sent[id], 1) << id;
    EXPECT_EQ(e.Received["in"][i], "m" + std::to_string(i));
    if (settled[i]) {
      EXPECT_TRUE(e.Acks[id].empty()) << id;
    } else {
      ASSERT_EQ(e.Acks[id].size(), 1u) << id;
      EXPECT_EQ(e.Acks[id][0], amqp1fdtsAccepted) << id;
    }
  }
  EXPECT_TRUE(e.Exceptions.empty()) << e.Exceptions[0];
}

INSTANTIATE_TEST_SUITE_P(Rhea, ProtocolRheaSettleModes,
                         testing::Values(TSettleCase{"settled", amqp1ssmSettled},
                                         TSettleCase{"unsettled", amqp1ssmUnsettled},
                                         TSettleCase{"mixed", amqp1ssmMixed}),
                         [](const testing::TestParamInfo<TSettleCase>& aInfo) { return aInfo.param.Name; });

// A 5 MiB message to the rhea broker and back. The broker announces a
// max-frame-size of 2048, so the client sends it in some 2600 transfer
// frames, more than rhea's session incoming window of 2048: the rest goes on
// the broker's flow that opens the window again. Back, rhea splits it by the
// client's max-frame-size: one frame with the client's default, some 1300
// with 4096.
TEST(ProtocolRhea, AFiveMiBMessageCrossesBothWays) {
  const int port = testpeers::PeerPort("rhea_broker");
  if (port == 0) GTEST_SKIP() << testpeers::PeerMissing("rhea_broker");
  std::string body(5u << 20, ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  for (const std::uint32_t maxFrame : {0u, 4096u}) {
    SCOPED_TRACE("client max-frame-size " + std::to_string(maxFrame));
    TLink link(port, amqp1authSASLPlain);
    TEvents& e = link.Events();
    if (maxFrame != 0) link.AMQP().AMQPOptions().SetMaxFrameSize(maxFrame);
    ASSERT_TRUE(link.Connect());
    ASSERT_TRUE(link.OpenSessionAndLinks("s", "large-" + NewGuidText()));
    TzeqAMQP1MethodOptions_SendMessage unsettled;
    unsettled.SetSettled(false);
    ASSERT_TRUE(link.AMQP().SendMessage("s", "out", body, "large", &unsettled));
    ASSERT_TRUE(e.WaitFor([&] { return !e.Received["in"].empty() && !e.Acks["large"].empty(); }, 60s))
        << "received " << e.Received["in"].size() << ", acks " << e.Acks["large"].size();
    std::lock_guard<std::mutex> lock(e.Lock);
    ASSERT_EQ(e.Received["in"].size(), 1u);
    EXPECT_EQ(e.Received["in"][0].size(), body.size());
    EXPECT_TRUE(e.Received["in"][0] == body) << "the body came back changed";
    EXPECT_EQ(e.Acks["large"][0], amqp1fdtsAccepted);
    EXPECT_TRUE(e.Exceptions.empty()) << e.Exceptions[0];
  }
}

// rhea as a receiver that drains: the client's sender, with nothing to send,
// gives the credit up at once (delivery-count advanced by it, credit 0, drain
// set), and rhea grants fresh credit only once it has that answer.
TEST(ProtocolRhea, ASenderGivesUpTheCreditADrainAsksFor) {
  const int port = testpeers::PeerPort("rhea_broker");
  if (port == 0) GTEST_SKIP() << testpeers::PeerMissing("rhea_broker");
  TLink link(port, amqp1authSASLPlain);
  TEvents& e = link.Events();
  std::vector<std::pair<std::uint32_t, std::uint32_t>>
      answers;  // delivery-count and credit of each drain flow
  link.TapFramesOut([&e, &answers](TzeqAMQP1Frame* aFrame) {
    if (auto* flow = dynamic_cast<TzeqAMQP1FrameFlow*>(aFrame->Body().Command()); flow && flow->Drain()) {
      const std::pair<std::uint32_t, std::uint32_t> answer{flow->DeliveryCount(), flow->LinkCredit()};
      e.Note([&] { answers.push_back(answer); });
    }
  });
  ASSERT_TRUE(link.Connect());
  TzeqAMQP1MethodOptions_SessionOpen so;
  so.SetAwait(true);
  TzeqAMQP1MethodOptions_CreateSenderLink sl;
  sl.SetAwait(true);
  ASSERT_NE(link.AMQP().CreateSession("s", &so), nullptr);
  ASSERT_NE(link.AMQP().CreateSenderLink("s", "out", "drain/" + NewGuidText(), &sl), nullptr);
  ASSERT_TRUE(e.WaitFor([&] { return !answers.empty(); })) << "no answer to the drain";
  TzeqAMQP1MethodOptions_SendMessage unsettled;
  unsettled.SetSettled(false);
  ASSERT_TRUE(link.AMQP().SendMessage("s", "out", "after the drain", "after", &unsettled));
  ASSERT_TRUE(e.WaitFor([&] { return !e.Acks["after"].empty(); })) << "no credit after the drain";
  std::lock_guard<std::mutex> lock(e.Lock);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_GT(answers[0].first, 0u);  // the credit given up is counted into delivery-count
  EXPECT_EQ(answers[0].second, 0u);
  EXPECT_EQ(e.Acks["after"][0], amqp1fdtsAccepted);
  EXPECT_TRUE(e.Exceptions.empty()) << e.Exceptions[0];
}

// Resident memory of this process in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Thousands of sessions, then thousands of links, opened and closed on one
// connection: what ended is freed (resident memory stays flat after a
// warm-up) and a link's handle is used again (never above the first two).
TEST(ProtocolLongRun, SessionAndLinkCyclesKeepMemoryFlat) {
  const int port = testpeers::PeerPort("proton_broker");
  if (port == 0) GTEST_SKIP() << testpeers::PeerMissing("proton_broker");
#if ZEQ_ASAN || ZEQ_TSAN
  constexpr int kWarmUp = 50, kSessions = 300, kLinks = 1000;  // the sanitizers keep freed memory a while
  constexpr bool kMeasure = false;
#else
  constexpr int kWarmUp = 500, kSessions = 5000, kLinks = 20000;
  constexpr bool kMeasure = true;
#endif
  TLink link(port, amqp1authSASLAnonymous);
  TEvents& e = link.Events();
  std::atomic<std::uint32_t> highestHandle{0};
  link.TapFramesOut([&highestHandle](TzeqAMQP1Frame* aFrame) {
    if (auto* attach = dynamic_cast<TzeqAMQP1FrameAttach*>(aFrame->Body().Command()))
      if (attach->Handle() > highestHandle) highestHandle = attach->Handle();
  });
  ASSERT_TRUE(link.Connect());
  TzeqAMQP1MethodOptions_SessionOpen so;
  so.SetAwait(true);
  TzeqAMQP1MethodOptions_SessionClose sc;
  sc.SetAwait(true);
  std::size_t before = 0;
  // The recorder's own lists of names would grow with every cycle.
  const auto forget = [&e] {
    e.Note([&e] {
      e.SessionsOpened.clear();
      e.SessionsClosed.clear();
      e.LinksOpened.clear();
      e.LinksClosed.clear();
    });
  };
  for (int i = 0; i < kWarmUp + kSessions; ++i) {
    forget();
    if (i == kWarmUp) before = ResidentBytes();
    ASSERT_NE(link.AMQP().CreateSession("cycle", &so), nullptr) << "session " << i;
    ASSERT_TRUE(link.AMQP().CloseSession("cycle", &sc)) << "session " << i;
  }
  const std::size_t afterSessions = ResidentBytes();
  if (kMeasure) {
    EXPECT_LT(afterSessions, before + (1u << 20)) << kSessions << " sessions grew memory";
  }

  ASSERT_NE(link.AMQP().CreateSession("s", &so), nullptr);
  TzeqAMQP1MethodOptions_CreateSenderLink sl;
  sl.SetAwait(true);
  TzeqAMQP1MethodOptions_CloseLink cl;
  cl.SetAwait(true);
  const std::string queue = "cycles-" + NewGuidText();
  for (int i = 0; i < kWarmUp * 4 + kLinks; ++i) {
    forget();
    if (i == kWarmUp * 4) before = ResidentBytes();
    ASSERT_NE(link.AMQP().CreateSenderLink("s", "out", queue, &sl), nullptr) << "link " << i;
    ASSERT_TRUE(link.AMQP().CloseLink("s", "out", &cl)) << "link " << i;
  }
  if (kMeasure) {
    EXPECT_LT(ResidentBytes(), before + (1u << 20)) << kLinks << " links grew memory";
  }
  EXPECT_LE(highestHandle.load(), 1u);
  std::lock_guard<std::mutex> lock(e.Lock);
  EXPECT_TRUE(e.Exceptions.empty()) << e.Exceptions[0];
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
