// The client role against a scripted peer: the SASL exchange, the open, the
// options, and the idle supervision.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "engine_test_util.h"
#include "zeqAMQP1_FrameText.h"

namespace zeq::enginetest {
namespace {

const std::string kSecret = "s3cr3t-Pa55";

struct TMechanismCase {
  TzeqAMQP1AuthenticationType AuthType;
  std::vector<std::string> Offered;
  TBytes Init;            // the sasl-init expected, or empty
  std::string Exception;  // the failure expected, or empty
  std::string User = "user";
};

TEST(ClientSasl, MechanismChoice) {
  const TBytes plain = ClientInit("PLAIN", PlainResponse("user", kSecret));
  const std::string none = "exception:The peer offers no SASL mechanism that this client accepts. Offered: ";
  const TMechanismCase cases[] = {
      {amqp1authSASLPlain, {"PLAIN"}, plain, ""},
      {amqp1authSASLPlain, {"AMQPLAIN", "PLAIN", "ANONYMOUS"}, plain, ""},
      // Without a user of its own the client logs in anonymously where it may.
      {amqp1authSASLAnonymous, {"ANONYMOUS", "PLAIN"}, ClientInit("ANONYMOUS", {}), ""},
      {amqp1authSASLPlain, {"PLAIN", "ANONYMOUS"}, ClientInit("ANONYMOUS", {}), "", ""},
      {amqp1authSASLPlain, {"PLAIN"}, ClientInit("PLAIN", PlainResponse("", kSecret)), "", ""},
      {amqp1authSASLAnonymous, {"PLAIN"}, plain, ""},
      {amqp1authSASLExternal, {"EXTERNAL", "PLAIN"}, plain, ""},
      {amqp1authSASLAnonymous, {"ANONYMOUS"}, ClientInit("ANONYMOUS", {}), ""},
      {amqp1authSASLExternal, {"EXTERNAL", "ANONYMOUS"}, ClientInit("EXTERNAL", {}), ""},
      {amqp1authSASLPlain, {"ANONYMOUS"}, {}, none + "ANONYMOUS. Accepted: PLAIN."},
      {amqp1authSASLPlain, {"EXTERNAL"}, {}, none + "EXTERNAL. Accepted: PLAIN."},
      {amqp1authSASLPlain, {"plain"}, {}, none + "plain. Accepted: PLAIN."},
      {amqp1authSASLAnonymous,
       {"EXTERNAL", "AMQPLAIN"},
       {},
       none + "EXTERNAL, AMQPLAIN. Accepted: PLAIN, ANONYMOUS."},
      {amqp1authSASLExternal, {"ANONYMOUS"}, {}, none + "ANONYMOUS. Accepted: PLAIN, EXTERNAL."},
      {amqp1authSASLPlain, {}, {}, none + "none. Accepted: PLAIN."},
  };
  for (const TMechanismCase& test : cases) {
    SCOPED_TRACE(HexOf(Mechanisms(test.Offered)));
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().SetIdleTimeout(0);
    client.AMQPOptions().Authentication().SetAuthType(test.AuthType);
    client.AMQPOptions().Authentication().SetUsername(test.User);
    client.AMQPOptions().Authentication().SetPassword(kSecret);
    client.Connect();
    rec.ClearWrites();
    rec.Feed(Cat({kSASLHeader, Mechanisms(test.Offered)}));
    EXPECT_EQ(HexOf(rec.Written()), HexOf(test.Init));
    if (test.Exception.empty())
      EXPECT_TRUE(rec.Events().empty());
    else
      EXPECT_EQ(rec.Events(), std::vector<std::string>{test.Exception});
    EXPECT_EQ(client.ConnectionState(), amqp1csStart);
  }
}

TEST(ClientSasl, OutcomeCodes) {
  const struct {
    std::uint8_t Code;
    const char* Text;
  } cases[] = {
      {0, "Connection authentication succeeded."},
      {1, "Connection authentication failed due to an unspecified problem with the supplied credentials."},
      {2, "Connection authentication failed due to a system error."},
      {3,
       "Connection authentication failed due to a system error that is unlikely to be corrected without "
       "intervention."},
      {4, "Connection authentication failed due to a transient system error."},
      {9, ""},
  };
  for (const auto& test : cases) {
    for (bool handled : {false, true}) {
      SCOPED_TRACE(std::to_string(test.Code) + (handled ? " handled" : ""));
      TTestClient client;
      TRecorder rec(client);
      rec.SetHandleSASL(handled);
      client.AMQPOptions().SetIdleTimeout(0);
      client.AMQPOptions().SetContainerId("c");
      client.Connect();
      rec.Feed(Cat({kSASLHeader, Mechanisms({"PLAIN"})}));
      rec.ClearWrites();
      rec.Feed(Outcome(test.Code));
      EXPECT_EQ(rec.Events(),
                std::vector<std::string>{"sasl:" + std::to_string(test.Code) + ":" + test.Text});
      // Only an ok outcome that no handler took over leads to the AMQP header and the open.
      const bool proceeds = test.Code == 0 && !handled;
      EXPECT_EQ(HexOf(rec.Written()),
                proceeds ? HexOf(Cat({kAMQPHeader, ClientOpen("c", 2147483647u, 255, 0)})) : "");
      EXPECT_EQ(client.ConnectionState(), proceeds ? amqp1csOpenPipe : amqp1csStart);
      // In every case the next bytes are read as the peer's AMQP header.
      EXPECT_TRUE(client.HeaderExpected());
    }
  }
}

TEST(ClientSasl, OutcomeHeaderAndOpenInOneRead) {
  TTestClient client;
  TRecorder rec(client);
  client.AMQPOptions().SetIdleTimeout(0);
  client.Connect();
  rec.Feed(Cat({kSASLHeader, Mechanisms({"PLAIN"})}));
  rec.Feed(Cat({Outcome(0), kAMQPHeader, PeerOpen()}));
  EXPECT_EQ(client.ConnectionState(), amqp1csOpened);
  EXPECT_EQ(rec.Events(),
            (std::vector<std::string>{"sasl:0:Connection authentication succeeded.", "connect:peer"}));
}

TEST(ClientSasl, PasswordAppearsInNoText) {
  // Every failure path of the SASL exchange, with the password watched for.
  const TBytes scripts[] = {
      Cat({kSASLHeader, Mechanisms({"PLAIN"}), Outcome(1)}),
      Cat({kSASLHeader, Mechanisms({"ANONYMOUS"})}),
      Cat({kSASLHeader, Mechanisms({"PLAIN"}), Outcome(0), {'A', 'M', 'Q', 'P', 9, 9, 9, 9}}),
      Cat({kSASLHeader, Mechanisms({"PLAIN"}), Frame(1, 0, Described(0x44, List8({Str8(kSecret)})))}),
  };
  for (const TBytes& script : scripts) {
    TTestClient client;
    TRecorder rec(client);
    std::vector<std::string> texts;
    // Every frame written, as a protocol trace shows it.
    client.OnAMQPBeforeWriteFrame = [&](TzeqAMQP1*, TzeqAMQP1Frame* aFrame, bool&) {
      texts.push_back(FrameToText(aFrame));
    };
    client.AMQPOptions().SetIdleTimeout(0);
    client.AMQPOptions().Authentication().SetPassword(kSecret);
    client.Connect();
    rec.Feed(script);
    for (const std::string& e : rec.Events()) texts.push_back(e);
    EXPECT_FALSE(rec.Events().empty());
    const std::string secretHex =
        BytesToHex(reinterpret_cast<const std::uint8_t*>(kSecret.data()), kSecret.size());
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_EQ(text.find(secretHex), std::string::npos) << text;
    }
  }
}

// ---------------------------------------------------------------------------
// Open and options

TEST(ClientOpen, DefaultOptions) {
  TTestClient client;
  TRecorder rec(client);
  EXPECT_EQ(client.Host(), "localhost");
  EXPECT_EQ(client.AMQPOptions().Authentication().AuthType(), amqp1authSASLPlain);
  EXPECT_EQ(client.AMQPOptions().MaxFrameSize(), 2147483647u);
  EXPECT_EQ(client.AMQPOptions().ChannelMax(), 255);
  EXPECT_EQ(client.AMQPOptions().CreditSize(), 300u);
  EXPECT_EQ(client.AMQPOptions().WindowSize(), 65535u);
  EXPECT_EQ(client.AMQPOptions().IdleTimeout(), 60000u);
  EXPECT_EQ(client.AMQPOptions().MaxLinksPerSession(), 1024u);
  client.Connect();
  EXPECT_EQ(client.ChannelMax(), 255);
  EXPECT_EQ(client.WindowSize(), 65535u);
  EXPECT_EQ(client.CreditSize(), 300u);
  ASSERT_NE(client.IdleTimeoutTimer(), nullptr);
  EXPECT_EQ(client.IdleTimeoutTimer()->Interval(), 15000);  // a quarter of the time-out
  EXPECT_EQ(client.IdleTimeoutTimer()->DebugName(), "IdleTimeout");
  EXPECT_TRUE(client.IdleTimeoutTimer()->Enabled());
  rec.Feed(Cat({kSASLHeader, Mechanisms({"PLAIN"}), Outcome(0)}));
  const std::vector<TBytes> writes = rec.Writes();
  ASSERT_EQ(writes.size(), 4u);
  // The open: container-id "Tarnwick-" and 32 hexadecimal digits, then the defaults.
  const std::string open(writes[3].begin(), writes[3].end());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(open, m, std::regex("Tarnwick-([0-9A-F]{32})"))) << HexOf(writes[3]);
  EXPECT_EQ(HexOf(writes[3]), HexOf(ClientOpen(m.str(0))));
  EXPECT_EQ(client.HeartBeat().Interval(), 30000);
  EXPECT_FALSE(client.HeartBeat().Enabled());
  client.Disconnect();
  EXPECT_FALSE(client.IdleTimeoutTimer()->Enabled());
  EXPECT_EQ(client.ConnectionState(), amqp1csEnd);
  EXPECT_FALSE(client.Connected());
}

TEST(ClientOpen, IdleTimeoutLimits) {
  const struct {
    std::uint32_t IdleTimeout;
    int TimerInterval;  // 0: no timer
    std::int32_t HeartBeatInterval;
  } cases[] = {
      {0, 0, 7},  // the heartbeat keeps its previous interval
      {1073741823u, 0, 536870911},
      {1073741822u, 268435455, 536870911},
      {5000, 1250, 2500},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.IdleTimeout);
    TTestClient client;
    TRecorder rec(client);
    client.HeartBeat().SetInterval(7);
    client.HeartBeat().SetEnabled(true);
    client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    client.AMQPOptions().SetContainerId("c");
    client.AMQPOptions().SetIdleTimeout(test.IdleTimeout);
    client.Connect();
    if (test.TimerInterval == 0) {
      EXPECT_EQ(client.IdleTimeoutTimer(), nullptr);
    } else {
      ASSERT_NE(client.IdleTimeoutTimer(), nullptr);
      EXPECT_EQ(client.IdleTimeoutTimer()->Interval(), test.TimerInterval);
    }
    EXPECT_EQ(HexOf(rec.Writes().at(1)), HexOf(ClientOpen("c", 2147483647u, 255, test.IdleTimeout)));
    EXPECT_EQ(client.HeartBeat().Interval(), test.HeartBeatInterval);
    EXPECT_FALSE(client.HeartBeat().Enabled());
  }
}

TEST(ClientOpen, OptionsAreCopiedWhole) {
  TzeqAMQP1Options options;
  options.Authentication().SetAuthType(amqp1authSASLExternal);
  options.Authentication().SetUsername("a");
  options.Authentication().SetPassword("b");
  options.SetMaxFrameSize(1);
  options.SetChannelMax(2);
  options.SetContainerId("c");
  options.SetCreditSize(3);
  options.SetWindowSize(4);
  options.SetIdleTimeout(5);
  options.SetMaxLinksPerSession(6);
  TTestClient client;
  client.SetAMQPOptions(options);
  options.SetChannelMax(99);
  const TzeqAMQP1Options& copy = client.AMQPOptions();
  EXPECT_EQ(copy.Authentication().AuthType(), amqp1authSASLExternal);
  EXPECT_EQ(copy.Authentication().Username(), "a");
  EXPECT_EQ(copy.Authentication().Password(), "b");
  EXPECT_EQ(copy.MaxFrameSize(), 1u);
  EXPECT_EQ(copy.ChannelMax(), 2);
  EXPECT_EQ(copy.ContainerId(), "c");
  EXPECT_EQ(copy.CreditSize(), 3u);
  EXPECT_EQ(copy.WindowSize(), 4u);
  EXPECT_EQ(copy.IdleTimeout(), 5u);
  EXPECT_EQ(copy.MaxLinksPerSession(), 6u);
}

// ---------------------------------------------------------------------------
// Idle supervision

const TBytes kIdleClose = Frame(
    0, 0,
    Described(0x18, List8({Described(0x1d, List8({Sym8("idle-timeout-exceeded"),
                                                  Str8("The Idle timeout has been exceeded."), Null()}))})));

// An opened client whose idle supervision ticks every 200 ms of a manual
// clock: the test moves the time, so nothing here waits for it to pass.
struct TIdleClient {
  std::shared_ptr<TzeqManualClock> Clock = std::make_shared<TzeqManualClock>();
  TTestClient Client;
  TRecorder Rec{Client};
  TIdleClient() {
    Client.SetClock(Clock);
    Client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    Client.AMQPOptions().SetIdleTimeout(100);
    Client.Connect();
    TzeqMemoryStream stream(Cat({kAMQPHeader, PeerOpen()}));
    Client.Read(stream);
    EXPECT_EQ(Client.ConnectionState(), amqp1csOpened);
    EXPECT_TRUE(Clock->WaitForWaiters(1));  // the supervision counts from here
    Rec.ClearWrites();
    Rec.ClearEvents();
  }
  // As the transport does before the engine goes: no tick runs afterwards.
  ~TIdleClient() { Client.Disconnect(); }
};

TEST(ClientIdle, SilentPeerGetsTheIdleCloseAndDisconnectEndsTheWait) {
  TIdleClient c;
  // One tick at 200 ms: nothing was read for longer than twice the time-out.
  c.Clock->Advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(c.Rec.WaitForWrites(1, 10000));
  EXPECT_EQ(HexOf(c.Rec.Written()), HexOf(kIdleClose));
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csCloseSent);
  EXPECT_FALSE(c.Client.IdleTimeoutTimer()->Enabled());
  // The tick waits for the end of the connection; the transport reports it.
  ASSERT_TRUE(c.Clock->WaitForWaiters(1));
  c.Client.Disconnect();  // returns once the tick is over
  EXPECT_TRUE(c.Rec.Events().empty());
  EXPECT_EQ(c.Rec.Writes().size(), 1u);
  EXPECT_TRUE(c.Clock->WaitForWaiters(0));
}

TEST(ClientIdle, UnansweredIdleCloseIsReported) {
  TIdleClient c;
  c.Clock->Advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(c.Rec.WaitForWrites(1, 10000));
  ASSERT_TRUE(c.Clock->WaitForWaiters(1));
  c.Clock->Advance(std::chrono::milliseconds(9999));
  ASSERT_TRUE(c.Clock->WaitForWaiters(1));  // still waiting, one millisecond short
  EXPECT_TRUE(c.Rec.Events().empty());
  c.Clock->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(c.Rec.WaitForEvent("exception:", 10000));
  EXPECT_EQ(
      c.Rec.Events(),
      std::vector<std::string>{
          "exception:The peer did not end the connection within 10000 ms after the idle timeout close."});
  EXPECT_EQ(HexOf(c.Rec.Written()), HexOf(kIdleClose));
}

TEST(ClientIdle, ReceivedBytesKeepTheConnection) {
  TIdleClient c;
  // Heartbeats every 50 ms for five supervision intervals; each advance is
  // dealt with (the timer asleep again) before the next heartbeat.
  for (int i = 0; i < 20; ++i) {
    TzeqMemoryStream stream(kEmptyFrame);
    c.Client.Read(stream);
    c.Clock->Advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.Clock->WaitForWaiters(1));
  }
  EXPECT_TRUE(c.Rec.Writes().empty());
  EXPECT_TRUE(c.Client.IdleTimeoutTimer()->Enabled());
  EXPECT_GT(c.Client.LastTimeRead(), 0.0);
  c.Client.Clear();
  EXPECT_EQ(c.Client.LastTimeRead(), 0.0);
}

TEST(ClientIdle, IdleCloseDuringTheHeaderExchangeIsReported) {
  auto clock = std::make_shared<TzeqManualClock>();
  TTestClient client;
  TRecorder rec(client);
  client.SetClock(clock);
  client.AMQPOptions().SetIdleTimeout(100);
  client.Connect();  // SASL header sent, nothing received: the close is not legal yet
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(rec.WaitForEvent("exception:", 10000));
  EXPECT_EQ(rec.Events().front(),
            "exception:The Frame OTHER is not legal to be sent when the connection state is START.");
  client.Disconnect();
}

}  // namespace
}  // namespace zeq::enginetest
