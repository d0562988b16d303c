// The header, SASL and open exchange against real AMQP 1.0 peers over TCP:
// RabbitMQ with its AMQP 1.0 plugin (PLAIN) and the Qpid Proton test broker
// (ANONYMOUS only). The suite is built twice, once per peer fixture.
#include <gtest/gtest.h>

#include "../peers/zeqTestPeers.h"
#include "engine_test_util.h"
#include "socket_pump.h"

namespace zeq::enginetest {
namespace {

// One client connected through a socket pump to the peer on aPort.
struct TPeerConnection {
  TTestClient Client;
  TRecorder Rec{Client};
  std::unique_ptr<TSocketPump> Pump;

  TPeerConnection(int aPort, TzeqAMQP1AuthenticationType aAuthType, const std::string& aUser,
                  const std::string& aPassword) {
    Client.AMQPOptions().Authentication().SetAuthType(aAuthType);
    Client.AMQPOptions().Authentication().SetUsername(aUser);
    Client.AMQPOptions().Authentication().SetPassword(aPassword);
    Pump = std::make_unique<TSocketPump>(Client, aPort);
    Pump->Start();
    Client.Connect();
  }
  ~TPeerConnection() {
    Pump->Stop();
    Client.Disconnect();
  }

  // Closes from this side, waiting for the peer's close.
  void CloseAndWait() {
    TzeqAMQP1MethodOptions_Close options;
    options.SetAwait(true);
    options.SetTimeout(20000);
    Client.Close(&options);
    // The wait ends when the peer's close has been reported; the reading
    // thread applies the state event right after the event.
    EXPECT_TRUE(WaitForState(amqp1csEnd));
  }

  bool WaitForState(TzeqAMQP1ConnectionState aState) {
    for (int i = 0; i < 1000 && Client.ConnectionState() != aState; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Client.ConnectionState() == aState;
  }
};

int Port() {
  const int port = testpeers::PeerPort(ZEQ_ENGINE_PEER);
  if (port == 0) ADD_FAILURE() << testpeers::PeerMissing(ZEQ_ENGINE_PEER);
  return port;
}

struct TOpenCase {
  const char* Name;
  TzeqAMQP1AuthenticationType AuthType;
  const char* User;
  const char* Password;
  const char* SaslEvent;  // nullptr: no SASL exchange
};

void ExpectOpened(const TOpenCase& aCase) {
  SCOPED_TRACE(aCase.Name);
  const int port = Port();
  if (port == 0) return;
  TPeerConnection c(port, aCase.AuthType, aCase.User, aCase.Password);
  ASSERT_TRUE(c.Rec.WaitForEvent("connect:", 20000)) << ::testing::PrintToString(c.Rec.Events());
  // The open raises OnAMQPConnect before the state event that completes it.
  EXPECT_TRUE(c.WaitForState(amqp1csOpened));
  const std::vector<std::string> events = c.Rec.Events();
  if (aCase.SaslEvent != nullptr) {
    ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], aCase.SaslEvent);
  } else {
    ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
  }
  EXPECT_TRUE(WholeFrames(c.Rec.Writes()));
  c.CloseAndWait();
  EXPECT_EQ(c.Rec.Events().back(), "close:");
}

const char* const kSaslOk = "sasl:0:Connection authentication succeeded.";

#if defined(ZEQ_ENGINE_PEER_RABBITMQ)

TEST(EngineRabbitMQ, OpensAndCloses) {
  ExpectOpened({"PLAIN guest", amqp1authSASLPlain, "guest", "guest", kSaslOk});
  // ANONYMOUS is configured and offered beside PLAIN: ANONYMOUS is used (the
  // broker's default user takes it).
  ExpectOpened({"ANONYMOUS set, PLAIN offered too", amqp1authSASLAnonymous, "guest", "guest", kSaslOk});
  // Without SASL the broker's default user applies.
  ExpectOpened({"no SASL", amqp1authNone, "", "", nullptr});
}

TEST(EngineRabbitMQ, WrongPasswordEndsWithAuthFailure) {
  const int port = Port();
  if (port == 0) return;
  const std::string password = "not-the-guest-password";
  TPeerConnection c(port, amqp1authSASLPlain, "guest", password);
  ASSERT_TRUE(c.Rec.WaitForEvent("sasl:", 30000));
  EXPECT_EQ(
      c.Rec.Events().front(),
      "sasl:1:Connection authentication failed due to an unspecified problem with the supplied credentials.");
  // The broker ends the connection; no AMQP header and no open were written.
  EXPECT_TRUE(c.Pump->WaitPeerClosed(30000));
  const std::vector<TBytes> writes = c.Rec.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], kSASLHeader);
  EXPECT_EQ(HexOf(writes[1]), HexOf(ClientInit("PLAIN", PlainResponse("guest", password))));
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csStart);
  for (const std::string& e : c.Rec.Events()) EXPECT_EQ(e.find(password), std::string::npos) << e;
}

#endif

#if defined(ZEQ_ENGINE_PEER_PROTON_BROKER)

TEST(EngineProtonBroker, OpensWithAnonymousAndWithoutSasl) {
  ExpectOpened({"ANONYMOUS", amqp1authSASLAnonymous, "", "", kSaslOk});
  ExpectOpened({"no SASL", amqp1authNone, "", "", nullptr});
}

TEST(EngineProtonBroker, PlainClientRefusesAnAnonymousOnlyPeer) {
  const int port = Port();
  if (port == 0) return;
  TPeerConnection c(port, amqp1authSASLPlain, "guest", "secret-never-shown");
  ASSERT_TRUE(c.Rec.WaitForEvent("exception:", 20000));
  EXPECT_EQ(c.Rec.Events(),
            std::vector<std::string>{"exception:The peer offers no SASL mechanism that this client accepts. "
                                     "Offered: ANONYMOUS. Accepted: PLAIN."});
  EXPECT_EQ(c.Rec.Writes().size(), 1u);  // the SASL header only
}

#endif

}  // namespace
}  // namespace zeq::enginetest
