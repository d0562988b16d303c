// The connection engine against a scripted peer in the test process: byte
// intake in chunks of every size, the protocol header check, the connection
// state machine, the send check, open and close, and the events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_test_util.h"

namespace zeq::enginetest {
namespace {

// A client that skips SASL and the idle supervision, brought to OPENED.
struct TOpenedClient {
  TTestClient Client;
  TRecorder Rec{Client};
  TOpenedClient() {
    Client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    Client.AMQPOptions().SetIdleTimeout(0);
    Client.AMQPOptions().SetContainerId("me");
    Client.Connect();
    Rec.Feed(Cat({kAMQPHeader, PeerOpen()}));
    EXPECT_EQ(Client.ConnectionState(), amqp1csOpened);
    Rec.ClearWrites();
    Rec.ClearEvents();
  }
};

TEST(EngineIntake, SaslConnectSequenceInChunksOfEverySize) {
  const TBytes peer = Cat({kSASLHeader, Mechanisms({"ANONYMOUS", "PLAIN"}), Outcome(0), kAMQPHeader,
                           PeerOpen(65536, 100, 30000), kEmptyFrame});
  const TBytes expected = Cat({kSASLHeader, ClientInit("PLAIN", PlainResponse("u", "p")), kAMQPHeader,
                               ClientOpen("c1", 2147483647u, 255, 0)});
  for (std::size_t chunk = 1; chunk <= peer.size(); ++chunk) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().SetContainerId("c1");
    client.AMQPOptions().SetIdleTimeout(0);
    client.AMQPOptions().Authentication().SetUsername("u");
    client.AMQPOptions().Authentication().SetPassword("p");
    client.Connect();
    EXPECT_EQ(client.ConnectionState(), amqp1csStart);
    rec.Feed(peer, chunk);
    EXPECT_EQ(HexOf(rec.Written()), HexOf(expected));
    EXPECT_TRUE(WholeFrames(rec.Writes()));
    EXPECT_EQ(client.ConnectionState(), amqp1csOpened);
    EXPECT_EQ(rec.Events(),
              (std::vector<std::string>{"sasl:0:Connection authentication succeeded.", "connect:peer"}));
    EXPECT_EQ(client.ChannelMax(), 100);
    EXPECT_EQ(client.RemoteMaxFrameSize(), 65536u);
    EXPECT_EQ(client.IdleTimeout(), 30000u);
    EXPECT_EQ(client.Pending(), nullptr);
    EXPECT_EQ(client.VersionNegotiation().Authentication(), amqp1authSASLPlain);
  }
}

TEST(EngineIntake, ConnectionWithoutSaslInChunksOfEverySize) {
  const TBytes peer = Cat({kAMQPHeader, PeerOpen(), PeerClose()});
  for (std::size_t chunk = 1; chunk <= peer.size(); ++chunk) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    client.AMQPOptions().SetContainerId("c1");
    client.AMQPOptions().SetIdleTimeout(0);
    client.Connect();
    // The AMQP header and the open leave at once.
    EXPECT_EQ(HexOf(rec.Written()), HexOf(Cat({kAMQPHeader, ClientOpen("c1", 2147483647u, 255, 0)})));
    EXPECT_EQ(client.ConnectionState(), amqp1csOpenPipe);
    rec.Feed(peer, chunk);
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"connect:peer", "close:"}));
    // The peer's close is answered with one, which ends the connection.
    EXPECT_EQ(client.ConnectionState(), amqp1csEnd);
    EXPECT_EQ(HexOf(rec.Writes().back()), HexOf(ClientClose()));
    EXPECT_EQ(client.VersionNegotiation().Authentication(), amqp1authNone);
  }
}

TEST(EngineIntake, SeveralFramesInOneReadAreHandledInOrder) {
  TOpenedClient c;
  c.Rec.Feed(
      Cat({PeerBegin(0, 3), PeerBegin(1, 4), kEmptyFrame, PeerCloseWithError("amqp:internal-error", "x")}));
  EXPECT_EQ(c.Rec.Events(), (std::vector<std::string>{"begin:3", "begin:4", "close:amqp:internal-error"}));
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csEnd);
}

TEST(EngineIntake, LargeFrameSplitOverManyReadsIsDecodedOnce) {
  TOpenedClient c;
  int frames = 0;
  c.Client.OnAMQPBeforeReadFrame = [&](TzeqAMQP1*, TzeqAMQP1Frame* aFrame, bool& Handled) {
    ++frames;
    // Only the intake counts here: the transfer (on a channel without a session) is not handed on.
    Handled = true;
    // The payload: all but the frame header (8) and the transfer performative (11).
    EXPECT_EQ(aFrame->GetRemainingBytes().size(), 300000u - 19u);
  };
  c.Rec.Feed(BigTransfer(300000), 1000);
  c.Rec.Feed(BigTransfer(300000), 7);
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(c.Client.Pending(), nullptr);
  EXPECT_TRUE(c.Rec.Events().empty());
}

TEST(EngineIntake, ZeroSizeIsAFramingErrorAndNothingIsKept) {
  TOpenedClient c;
  int frames = 0;
  c.Client.OnAMQPBeforeReadFrame = [&](TzeqAMQP1*, TzeqAMQP1Frame*, bool&) { ++frames; };
  c.Rec.Feed(Cat({{0, 0, 0, 0, 2, 0, 0, 0}, kEmptyFrame}));
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(c.Client.Pending(), nullptr);
  EXPECT_EQ(
      c.Rec.Events(),
      std::vector<std::string>{"exception:Invalid Frame Size: 0. A frame holds at least its 8-byte header."});
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csCloseSent);
}

struct THeaderCase {
  TBytes Header;
  const char* Error;  // nullptr: accepted
};

// The client sends the SASL header: another protocol id in the answer is named.
const char* const kAnsweredAMQP = "The broker answered protocol header AMQP 0 1 0 0 to AMQP 3 1 0 0.";
const char* const kAnsweredTLS = "The broker answered protocol header AMQP 2 1 0 0 to AMQP 3 1 0 0.";

TEST(EngineIntake, ProtocolHeaderCheck) {
  const THeaderCase cases[] = {
      {{'A', 'M', 'Q', 'P', 0, 1, 0, 0}, kAnsweredAMQP},
      {{'A', 'M', 'Q', 'P', 2, 1, 0, 0}, kAnsweredTLS},
      {{'A', 'M', 'Q', 'P', 3, 1, 0, 0}, nullptr},
      {{'A', 'M', 'Q', 'P', 1, 1, 0, 0}, "Invalid Version Negotiation."},
      {{'A', 'M', 'Q', 'P', 4, 1, 0, 0}, "Invalid Version Negotiation."},
      {{'A', 'M', 'Q', 'P', 0, 1, 0, 1}, "Invalid Version Negotiation."},
      {{'A', 'M', 'Q', 'P', 0, 0, 9, 1}, "Invalid Version Negotiation."},
      {{'A', 'M', 'Q', 'P', 0, 2, 0, 0}, "Invalid Version Negotiation."},
      {{'H', 'T', 'T', 'P', '/', '1', '.', '1'}, "Invalid Version Negotiation."},
      // A wrong byte is refused as soon as it arrives, before the header is whole.
      {{'A', 'M', 'X'}, "Invalid Version Negotiation."},
  };
  for (const THeaderCase& test : cases) {
    SCOPED_TRACE(HexOf(test.Header));
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().SetIdleTimeout(0);
    client.Connect();
    rec.Feed(test.Header);
    if (test.Error == nullptr) {
      EXPECT_TRUE(rec.Events().empty());
      EXPECT_EQ(client.ConnectionState(), amqp1csStart);
      EXPECT_FALSE(client.HeaderExpected());
      EXPECT_EQ(client.VersionNegotiation().Authentication(),
                test.Header[4] == 3 ? amqp1authSASLPlain : amqp1authNone);
    } else {
      EXPECT_EQ(rec.Events(), std::vector<std::string>{std::string("exception:") + test.Error});
    }
  }
}

TEST(EngineIntake, ProtocolHeaderArrivingByteByByteIsGathered) {
  TTestClient client;
  TRecorder rec(client);
  client.AMQPOptions().SetIdleTimeout(0);
  client.Connect();
  rec.Feed({'A', 'M', 'Q'});
  EXPECT_TRUE(client.HeaderExpected());
  rec.Feed({'P', 3, 1, 0, 0});
  EXPECT_FALSE(client.HeaderExpected());
  EXPECT_TRUE(rec.Events().empty());
}

struct TFrameSizeCase {
  std::uint32_t OwnMaxFrameSize;
  std::uint32_t PeerMaxFrameSize;
  TBytes Frame;
  std::string Exception;  // empty: the frame is accepted
};

TEST(EngineIntake, ReceivedFramesAreCheckedAgainstOwnMaxFrameSize) {
  const TFrameSizeCase cases[] = {
      {2147483647u,
       65536,
       {0x80, 0, 0, 0, 2, 0, 0, 0},
       "Invalid Frame Size: 2147483648. Maximum Frame Size: 2147483647."},
      {512, 65536, BigTransfer(600), "Invalid Frame Size: 600. Maximum Frame Size: 512."},
      {512, 65536, BigTransfer(512), ""},
      // A peer announcing a small maximum limits what this side sends, not what it receives.
      {2147483647u, 512, BigTransfer(4096), ""},
  };
  for (const TFrameSizeCase& test : cases) {
    SCOPED_TRACE(test.Exception);
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    client.AMQPOptions().SetIdleTimeout(0);
    client.AMQPOptions().SetMaxFrameSize(test.OwnMaxFrameSize);
    client.Connect();
    EXPECT_EQ(client.MaxFrameSize(), test.OwnMaxFrameSize);
    rec.Feed(Cat({kAMQPHeader, PeerOpen(test.PeerMaxFrameSize)}));
    EXPECT_EQ(client.RemoteMaxFrameSize(), test.PeerMaxFrameSize);
    rec.ClearEvents();
    // Only the size check counts here: the transfer (on a channel without a session) is not handed on.
    client.OnAMQPBeforeReadFrame = [](TzeqAMQP1*, TzeqAMQP1Frame*, bool& Handled) { Handled = true; };
    rec.Feed(test.Frame);
    if (test.Exception.empty())
      EXPECT_TRUE(rec.Events().empty());
    else
      EXPECT_EQ(rec.Events(), std::vector<std::string>{"exception:" + test.Exception});
  }
}

TEST(EngineIntake, FailureDropsTheRestOfTheChunk) {
  TOpenedClient c;
  // The second frame of the chunk carries an unknown frame type; the third is lost.
  c.Rec.Feed(Cat({PeerBegin(0, 1), {0, 0, 0, 8, 2, 2, 0, 0}, PeerBegin(0, 2)}));
  EXPECT_EQ(c.Rec.Events(), (std::vector<std::string>{"begin:1", "exception:Invalid Frame Type: 2."}));
  // The next chunk is read afresh.
  c.Rec.Feed(PeerBegin(0, 5));
  EXPECT_EQ(c.Rec.Events().back(), "begin:5");
}

TEST(EngineIntake, FramesAfterTheEndAreDroppedWithoutEvents) {
  for (TzeqAMQP1ConnectionState state : {amqp1csCloseReceived, amqp1csDiscarding, amqp1csEnd}) {
    SCOPED_TRACE(ConnectionStateText(state));
    TOpenedClient c;
    int frames = 0;
    c.Client.OnAMQPBeforeReadFrame = [&](TzeqAMQP1*, TzeqAMQP1Frame*, bool&) { ++frames; };
    c.Client.ForceState(state);
    c.Rec.Feed(Cat({PeerBegin(0, 1), PeerOpen(), PeerClose(), kEmptyFrame}));
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(c.Rec.Events().empty());
    EXPECT_EQ(c.Client.Pending(), nullptr);
    EXPECT_EQ(c.Client.ConnectionState(), state);
  }
}

TEST(EngineIntake, BeforeReadFrameHandledStopsTheOpen) {
  TTestClient client;
  TRecorder rec(client);
  client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
  client.AMQPOptions().SetIdleTimeout(0);
  client.OnAMQPBeforeReadFrame = [](TzeqAMQP1*, TzeqAMQP1Frame* aFrame, bool& Handled) {
    Handled = aFrame->Body().Command() != nullptr;
  };
  client.Connect();
  rec.Feed(Cat({kAMQPHeader, PeerOpen(512, 7, 1000)}));
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_EQ(client.ConnectionState(), amqp1csOpenSent);
  EXPECT_EQ(client.ChannelMax(), 255);
  EXPECT_EQ(client.RemoteMaxFrameSize(), 2147483647u);
  EXPECT_EQ(client.IdleTimeout(), 0u);
}

TEST(EngineIntake, ASecondOpenIsRefusedByTheStateMachine) {
  TOpenedClient c;
  c.Rec.Feed(PeerOpen());
  // OnAMQPConnect was raised for the first open only.
  EXPECT_EQ(c.Rec.Events(), (std::vector<std::string>{"exception:The Current AMQP Connection State OPENED is "
                                                      "incompatible with the new State OPEN_RECEIVED."}));
  // The peer hears why before the drop.
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csCloseSent);
  ASSERT_FALSE(c.Rec.Writes().empty());
  const TBytes close = c.Rec.Writes().back();
  EXPECT_NE(std::string(close.begin(), close.end()).find("amqp:illegal-state"), std::string::npos);
}

// A session frame where the peer has begun no session closes the connection: amqp:not-found
// within the channel-max, amqp:connection:framing-error beyond it.
TEST(EngineIntake, SessionFramesOnChannelsNeverBegunCloseTheConnection) {
  const struct {
    TBytes Frame;
    std::string Exception;
    std::string Condition;
  } cases[] = {
      {PeerAttach(9), "The peer sent an attach on channel 9, where it has begun no session.",
       "amqp:not-found"},
      {Frame(0, 4, Described(0x17, List8({Null()}))),
       "The peer sent an end on channel 4, where it has begun no session.", "amqp:not-found"},
      {BigTransfer(100, 3), "The peer sent a transfer on channel 3, where it has begun no session.",
       "amqp:not-found"},
      {PeerAttach(300), "The peer sent an attach on channel 300, where it has begun no session.",
       "amqp:connection:framing-error"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Exception);
    TOpenedClient c;
    c.Rec.Feed(test.Frame);
    EXPECT_EQ(c.Rec.Events(), std::vector<std::string>{"exception:" + test.Exception});
    ASSERT_EQ(c.Rec.Writes().size(), 1u);
    const TBytes close = c.Rec.Writes().back();
    EXPECT_NE(std::string(close.begin(), close.end()).find(test.Condition), std::string::npos);
    EXPECT_EQ(c.Client.ConnectionState(), amqp1csCloseSent);
  }
}

struct TSaslCodeCase {
  std::uint8_t Code;
  std::string Frame;  // the 7-bit descriptor code of a SASL frame
  std::string Event;
};

TEST(EngineIntake, SaslFramesByDescriptor) {
  const TSaslCodeCase cases[] = {
      {0x41, "sasl-init", ""},
      {0x42, "sasl-challenge", ""},
      {0x43, "sasl-response", ""},
      {0x10, "open in a SASL frame", "exception:Invalid Format Code: 16."},
      {0x18, "close in a SASL frame", "exception:Invalid Format Code: 24."},
  };
  for (const TSaslCodeCase& test : cases) {
    SCOPED_TRACE(test.Frame);
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().SetIdleTimeout(0);
    client.Connect();
    rec.Feed(Cat({kSASLHeader, Frame(1, 0, Described(test.Code, List8({Null()})))}));
    if (test.Event.empty())
      EXPECT_TRUE(rec.Events().empty());
    else
      EXPECT_EQ(rec.Events(), std::vector<std::string>{test.Event});
    EXPECT_EQ(rec.Writes().size(), 1u);  // the protocol header only
  }
}

// ---------------------------------------------------------------------------
// State machine and send check

struct TTransition {
  TzeqAMQP1ConnectionState From;
  TzeqAMQP1ConnectionState Event;
  TzeqAMQP1ConnectionState To;
};

TEST(EngineStateMachine, Transitions) {
  const TTransition allowed[] = {
      {amqp1csUnknown, amqp1csStart, amqp1csStart},
      {amqp1csStart, amqp1csHeaderSent, amqp1csHeaderSent},
      {amqp1csStart, amqp1csHeaderReceived, amqp1csHeaderReceived},
      {amqp1csHeaderReceived, amqp1csHeaderSent, amqp1csHeaderExchanged},
      {amqp1csHeaderSent, amqp1csHeaderReceived, amqp1csHeaderExchanged},
      {amqp1csHeaderSent, amqp1csOpenPipe, amqp1csOpenPipe},
      {amqp1csHeaderExchanged, amqp1csOpenSent, amqp1csOpenSent},
      {amqp1csHeaderExchanged, amqp1csOpenReceived, amqp1csOpenReceived},
      {amqp1csOpenPipe, amqp1csHeaderReceived, amqp1csOpenSent},
      {amqp1csOpenPipe, amqp1csCloseSent, amqp1csOpenClosePipe},
      {amqp1csOpenClosePipe, amqp1csHeaderReceived, amqp1csClosePipe},
      {amqp1csOpenReceived, amqp1csOpenSent, amqp1csOpened},
      {amqp1csOpenSent, amqp1csOpenReceived, amqp1csOpened},
      {amqp1csOpenSent, amqp1csCloseSent, amqp1csClosePipe},
      {amqp1csClosePipe, amqp1csOpenReceived, amqp1csCloseSent},
      {amqp1csOpened, amqp1csCloseSent, amqp1csCloseSent},
      {amqp1csOpened, amqp1csCloseReceived, amqp1csCloseReceived},
      {amqp1csCloseReceived, amqp1csCloseSent, amqp1csEnd},
      {amqp1csCloseSent, amqp1csCloseReceived, amqp1csEnd},
  };
  const TzeqAMQP1ConnectionState events[] = {amqp1csStart,     amqp1csHeaderReceived, amqp1csHeaderSent,
                                             amqp1csOpenPipe,  amqp1csOpenSent,       amqp1csOpenReceived,
                                             amqp1csCloseSent, amqp1csCloseReceived};
  for (int from = amqp1csUnknown; from <= amqp1csEnd; ++from) {
    for (TzeqAMQP1ConnectionState event : events) {
      const auto current = static_cast<TzeqAMQP1ConnectionState>(from);
      SCOPED_TRACE(ConnectionStateText(current) + " + " + ConnectionStateText(event));
      TTestClient client;
      client.ForceState(current);
      TzeqAMQP1ConnectionState expected = current;
      bool refused = true;
      for (const TTransition& t : allowed)
        if (t.From == current && t.Event == event) expected = t.To, refused = false;
      // Ignored without error: everything in DISCARDING and END, and all but
      // "open sent" in OPEN_RECEIVED.
      if (current == amqp1csDiscarding || current == amqp1csEnd || current == amqp1csOpenReceived)
        refused = false;
      if (refused) {
        try {
          client.DoConnectionState(event);
          ADD_FAILURE() << "not refused";
        } catch (const TzeqAMQP1Exception& E) {
          EXPECT_EQ(std::string(E.what()),
                    "The Current AMQP Connection State " + ConnectionStateText(current) +
                        " is incompatible with the new State " + ConnectionStateText(event) + ".");
        }
      } else {
        client.DoConnectionState(event);
      }
      EXPECT_EQ(client.ConnectionState(), expected);
      // UNKNOWN and END are set directly from anywhere.
      client.DoConnectionState(amqp1csEnd);
      EXPECT_EQ(client.ConnectionState(), amqp1csEnd);
    }
  }
}

TEST(EngineStateMachine, SendCheckByStateAndFrameKind) {
  // For each state: which of HEADER, OPEN, OTHER may be sent.
  const struct {
    TzeqAMQP1ConnectionState State;
    bool Header, Open, Other;
  } cases[] = {
      {amqp1csUnknown, true, true, true},
      {amqp1csStart, true, false, false},
      {amqp1csHeaderReceived, true, false, false},
      {amqp1csHeaderSent, false, true, false},
      {amqp1csHeaderExchanged, false, true, false},
      {amqp1csOpenReceived, false, true, false},
      {amqp1csOpenPipe, true, true, true},
      {amqp1csOpenSent, true, true, true},
      {amqp1csOpened, true, true, true},
      {amqp1csCloseReceived, true, true, true},
      {amqp1csOpenClosePipe, false, false, false},
      {amqp1csClosePipe, false, false, false},
      {amqp1csCloseSent, false, false, false},
      {amqp1csDiscarding, false, false, false},
      {amqp1csEnd, false, false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(ConnectionStateText(test.State));
    TTestClient client;
    TRecorder rec(client);
    const auto expectCheck = [&](bool aAllowed, const char* aKind, const std::function<void()>& aWrite) {
      client.ForceState(test.State);
      try {
        aWrite();
        EXPECT_TRUE(aAllowed) << aKind << " was sent";
      } catch (const TzeqAMQP1Exception& E) {
        EXPECT_FALSE(aAllowed) << aKind << " was refused";
        EXPECT_EQ(std::string(E.what()), std::string("The Frame ") + aKind +
                                             " is not legal to be sent when the connection state is " +
                                             ConnectionStateText(test.State) + ".");
      }
    };
    TzeqAMQP1FrameOpen open;
    TzeqAMQP1FrameBegin begin;
    expectCheck(test.Header, "HEADER", [&] { client.DoWriteProtocolHeader(true); });
    expectCheck(test.Open, "OPEN", [&] { client.DoWriteFrame(amqp1ftAMQP, &open, 0); });
    expectCheck(test.Other, "OTHER", [&] { client.DoWriteFrame(amqp1ftAMQP, &begin, 1); });
    // SASL frames are never checked.
    client.ForceState(test.State);
    TzeqAMQP1FrameSaslInit init;
    EXPECT_NO_THROW(client.DoWriteFrame(amqp1ftSASL, &init, 0));
  }
}

TEST(EngineWrite, CloseInStartIsRefused) {
  TTestClient client;
  TRecorder rec(client);
  client.AMQPOptions().SetIdleTimeout(0);
  client.Connect();
  try {
    client.Close();
    ADD_FAILURE() << "Close was not refused";
  } catch (const TzeqAMQP1Exception& E) {
    EXPECT_EQ(std::string(E.what()),
              "The Frame OTHER is not legal to be sent when the connection state is START.");
  }
  EXPECT_EQ(client.ConnectionState(), amqp1csStart);
  EXPECT_EQ(rec.Writes().size(), 1u);
}

TEST(EngineWrite, BeforeWriteFrameHandledSuppressesTheFrame) {
  TOpenedClient c;
  c.Client.OnAMQPBeforeWriteFrame = [](TzeqAMQP1*, TzeqAMQP1Frame*, bool& Handled) { Handled = true; };
  TzeqAMQP1FrameBegin begin;
  EXPECT_EQ(c.Client.DoWriteFrame(amqp1ftAMQP, &begin, 0), 0);
  c.Client.Close();
  EXPECT_TRUE(c.Rec.Writes().empty());
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csCloseSent);
}

TEST(EngineWrite, WriteFrameReturnsTheBytesWritten) {
  TOpenedClient c;
  TzeqAMQP1FrameClose close;
  EXPECT_EQ(c.Client.DoWriteFrame(amqp1ftAMQP, &close, 0), static_cast<std::int32_t>(ClientClose().size()));
  c.Client.OnAMQPWriteBytes = nullptr;
  EXPECT_EQ(c.Client.DoWriteFrame(amqp1ftAMQP, &close, 0), 0);
}

TEST(EngineWrite, PingWritesAnEmptyFrameUntilTheCloseIsSent) {
  const struct {
    TzeqAMQP1ConnectionState State;
    bool Written;
  } cases[] = {{amqp1csStart, true},
               {amqp1csOpened, true},
               {amqp1csCloseReceived, true},
               {amqp1csCloseSent, false},
               {amqp1csEnd, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(ConnectionStateText(test.State));
    TTestClient client;
    TRecorder rec(client);
    client.ForceState(test.State);
    client.Ping();
    EXPECT_EQ(rec.Writes(), test.Written ? std::vector<TBytes>{kEmptyFrame} : std::vector<TBytes>{});
  }
}

TEST(EngineWrite, CloseWithErrorRecord) {
  TOpenedClient c;
  TzeqAMQP1MethodOptions_Close options;
  options.SetErrorCondition("amqp:internal-error");
  options.SetErrorDescription("bye");
  c.Client.Close(&options);
  EXPECT_EQ(HexOf(c.Rec.Written()),
            HexOf(Frame(0, 0,
                        Described(0x18, List8({Described(0x1d, List8({Sym8("amqp:internal-error"),
                                                                      Str8("bye"), Null()}))})))));
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csCloseSent);
  // Nothing more leaves after the close.
  c.Client.Ping();
  EXPECT_EQ(c.Rec.Writes().size(), 1u);
  c.Rec.Feed(PeerClose());
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csEnd);
  EXPECT_EQ(c.Rec.Events(), std::vector<std::string>{"close:"});
}

// ---------------------------------------------------------------------------
// Waiting

TEST(EngineAwait, WaitingCloseWithTimeoutZero) {
  for (bool raise : {true, false}) {
    SCOPED_TRACE(raise);
    TOpenedClient c;
    TzeqAMQP1MethodOptions_Close options;
    options.SetAwait(true);
    options.SetTimeout(0);
    options.SetRaiseTimeoutException(raise);
    if (raise) {
      try {
        c.Client.Close(&options);
        ADD_FAILURE() << "no time-out";
      } catch (const TzeqAMQP1Exception& E) {
        EXPECT_EQ(std::string(E.what()), "The Await Timeout has been exceeded.");
      }
    } else {
      EXPECT_NO_THROW(c.Client.Close(&options));
    }
    EXPECT_EQ(HexOf(c.Rec.Written()), HexOf(ClientClose()));
  }
}

TEST(EngineAwait, WaitingCloseEndsWithThePeersClose) {
  TOpenedClient c;
  // The peer answers the close from its own thread once the close has been written.
  std::thread peer([&] {
    ASSERT_TRUE(c.Rec.WaitForWrites(1, 10000));
    c.Rec.Feed(PeerClose());
  });
  TzeqAMQP1MethodOptions_Close options;
  options.SetAwait(true);
  options.SetTimeout(30000);
  EXPECT_NO_THROW(c.Client.Close(&options));
  peer.join();
  EXPECT_EQ(c.Client.ConnectionState(), amqp1csEnd);
}

TEST(EngineAwait, MarkLeftBeforeTheWaitStartsCounts) {
  TzeqAMQP1Await await;
  TzeqAMQP1MethodOptions options;
  options.SetAwait(true);
  options.SetMethod(amqp1amSessionOpen);
  options.SetTimeout(50);
  await.ClearMarks();
  await.Mark(amqp1amSessionOpen, "s1");
  await.Mark(amqp1amCloseLink, "l1");  // a later event overwrites the mark
  EXPECT_NO_THROW(await.Execute("s1", &options));
  await.ClearMarks();
  EXPECT_THROW(await.Execute("s1", &options), TzeqAMQP1Exception);
  EXPECT_NO_THROW(await.Execute("s1", nullptr));
  EXPECT_FALSE(await.Waiting());
}

// Every message leaves two marks (written, outcome): none is kept while no
// request is about to wait, and a request's wait still sees what came
// between its ClearMarks and the wait among many other marks.
TEST(EngineAwait, MarksAreKeptOnlyForARequestAboutToWait) {
  TzeqAMQP1Await await;
  for (int i = 0; i < 100000; ++i) await.Mark(amqp1amSendMessage, "m" + std::to_string(i));
  EXPECT_EQ(await.MarksKept(), 0u);
  EXPECT_EQ(await.Id(), "m99999");  // the last mark is still told
  TzeqAMQP1MethodOptions options;
  options.SetAwait(true);
  options.SetMethod(amqp1amSendMessageAck);
  options.SetTimeout(50);
  await.ClearMarks();
  await.Mark(amqp1amSendMessageAck, "wanted");
  for (int i = 0; i < 1000; ++i) await.Mark(amqp1amSendMessage, "other" + std::to_string(i));
  EXPECT_EQ(await.MarksKept(), 1001u);
  EXPECT_NO_THROW(await.Execute("wanted", &options));
  EXPECT_EQ(await.MarksKept(), 0u);
  for (int i = 0; i < 1000; ++i) await.Mark(amqp1amSendMessage, "after" + std::to_string(i));
  EXPECT_EQ(await.MarksKept(), 0u);
}

// ---------------------------------------------------------------------------
// Threads

// A thread that defers its flush (a session thread's pass) leaves its frames
// in the buffer; they leave together, in one call, ahead of whatever another
// thread writes next, and that frame still leaves in a call of its own.
TEST(EngineThreads, DeferredFramesLeaveTogetherAheadOfTheNextWrite) {
  TOpenedClient c;
  TzeqAMQP1FrameBegin begin;
  const auto frameOn = [&](std::uint16_t aChannel) {
    TzeqAMQP1Frame frame;
    frame.Header().SetChannel(aChannel);
    frame.Body().SetCommand(&begin);
    return frame.Write();
  };
  std::thread pass([&] {
    TTestClient::TDeferFlush defer(&c.Client);
    for (std::uint16_t channel = 1; channel <= 3; ++channel)
      c.Client.DoWriteFrame(amqp1ftAMQP, &begin, channel);
  });
  pass.join();
  EXPECT_TRUE(c.Rec.Writes().empty());
  c.Client.DoWriteFrame(amqp1ftAMQP, &begin, 9);
  const std::vector<TBytes> writes = c.Rec.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(HexOf(writes[0]), HexOf(Cat({frameOn(1), frameOn(2), frameOn(3)})));
  EXPECT_EQ(HexOf(writes[1]), HexOf(frameOn(9)));
  c.Client.FlushWrites();  // nothing is left
  EXPECT_EQ(c.Rec.Writes().size(), 2u);
}

TEST(EngineThreads, ConcurrentWritersAndIntakeKeepFramesWhole) {
  TOpenedClient c;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      TzeqAMQP1FrameBegin begin;
      for (int i = 0; i < 300; ++i) {
        if (t == 0)
          c.Client.Ping();
        else
          c.Client.DoWriteFrame(amqp1ftAMQP, &begin, static_cast<std::uint16_t>(t));
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i) c.Rec.Feed(Cat({kEmptyFrame, PeerBegin(0, 1)}), 5);
    stop = true;
  });
  for (std::thread& w : writers) w.join();
  reader.join();
  const std::vector<TBytes> writes = c.Rec.Writes();
  EXPECT_EQ(writes.size(), 900u);
  EXPECT_TRUE(WholeFrames(writes));
  EXPECT_EQ(c.Rec.Events().size(), 300u);
}

TEST(EngineThreads, ReadFromAnEventOfTheSameIntakeIsHandledAfterTheChunk) {
  TOpenedClient c;
  bool fed = false;
  c.Client.OnAMQPBegin = [&](TzeqAMQP1* aSender, TzeqAMQP1FrameBegin* aBegin) {
    c.Rec.Event("begin:" + std::to_string(aBegin->RemoteChannel()));
    if (!fed) {
      fed = true;
      aSender->Read(PeerBegin(0, 9));
    }
  };
  c.Rec.Feed(Cat({PeerBegin(0, 1), PeerBegin(0, 2)}));
  EXPECT_EQ(c.Rec.Events(), (std::vector<std::string>{"begin:1", "begin:2", "begin:9"}));
}

}  // namespace
}  // namespace zeq::enginetest
