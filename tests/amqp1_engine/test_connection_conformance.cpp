// The connection against a scripted peer off the happy path: frame sizes that
// cannot be a frame, the idle supervision on the monotonic clock, protocol
// headers that answer another protocol, an open, a sasl-outcome or a begin
// that the connection cannot take, text of any length chosen by the peer,
// and descriptors of another domain. Each case asserts what is written and
// what is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine_test_util.h"

namespace zeq::enginetest {
namespace {

constexpr const char* kFramingErrorText = "amqp:connection:framing-error";

// Encodings wider than the 8-bit ones of the shared helpers.
TBytes Be32(std::uint32_t aValue) {
  return {static_cast<std::uint8_t>(aValue >> 24), static_cast<std::uint8_t>(aValue >> 16),
          static_cast<std::uint8_t>(aValue >> 8), static_cast<std::uint8_t>(aValue)};
}
TBytes Str32(const std::string& aText) {
  return Cat({{0xb1}, Be32(static_cast<std::uint32_t>(aText.size())), Text(aText)});
}
TBytes List32(const std::vector<TBytes>& aFields) {
  TBytes body;
  for (const TBytes& field : aFields) body.insert(body.end(), field.begin(), field.end());
  return Cat({{0xd0},
              Be32(static_cast<std::uint32_t>(body.size() + 4)),
              Be32(static_cast<std::uint32_t>(aFields.size())),
              body});
}
TBytes SymArray32(const std::string& aSymbol) {
  const TBytes body = Cat({{0xb3}, Be32(static_cast<std::uint32_t>(aSymbol.size())), Text(aSymbol)});
  return Cat({{0xf0}, Be32(static_cast<std::uint32_t>(body.size() + 4)), Be32(1), body});
}

std::string AsText(const TBytes& aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

// A client that skips SASL and the idle supervision, brought to OPENED.
struct TOpened {
  TTestClient Client;
  TRecorder Rec{Client};
  explicit TOpened(std::uint32_t aMaxFrameSize = 2147483647u, std::uint16_t aChannelMax = 255) {
    Client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    Client.AMQPOptions().SetIdleTimeout(0);
    Client.AMQPOptions().SetContainerId("me");
    Client.AMQPOptions().SetMaxFrameSize(aMaxFrameSize);
    Client.AMQPOptions().SetChannelMax(aChannelMax);
    Client.Connect();
    Rec.Feed(Cat({kAMQPHeader, PeerOpen()}));
    EXPECT_EQ(Client.ConnectionState(), amqp1csOpened);
    Rec.ClearWrites();
    Rec.ClearEvents();
  }
  // The close written last, as text (its condition and description are readable in it).
  std::string LastWrite() {
    const auto writes = Rec.Writes();
    return writes.empty() ? std::string() : AsText(writes.back());
  }
};

// ---------------------------------------------------------------------------
// Frame sizes

struct TSizeCase {
  const char* Name;
  std::uint32_t MaxFrameSize;
  TBytes Bytes;
  std::string Exception;
};

TEST(ConnectionFraming, SizeThatCannotBeAFrameIsAFramingErrorAndEndsTheIntake) {
  const TSizeCase cases[] = {
      {"size 0",
       2147483647u,
       {0, 0, 0, 0, 2, 0, 0, 0},
       "Invalid Frame Size: 0. A frame holds at least its 8-byte header."},
      {"size 7",
       2147483647u,
       {0, 0, 0, 7, 2, 0, 0, 0},
       "Invalid Frame Size: 7. A frame holds at least its 8-byte header."},
      // Refused as soon as the 4 size bytes are there.
      {"size 4, alone",
       2147483647u,
       {0, 0, 0, 4},
       "Invalid Frame Size: 4. A frame holds at least its 8-byte header."},
      {"above max-frame-size", 512, Cat({Be32(513), {2, 0, 0, 0}}),
       "Invalid Frame Size: 513. Maximum Frame Size: 512."},
  };
  for (const TSizeCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TOpened c(test.MaxFrameSize);
    int frames = 0;
    c.Client.OnAMQPBeforeReadFrame = [&](TzeqAMQP1*, TzeqAMQP1Frame*, bool&) { ++frames; };
    c.Rec.Feed(Cat({test.Bytes, kEmptyFrame}));
    EXPECT_EQ(c.Rec.Events(), std::vector<std::string>{"exception:" + test.Exception});
    // The peer hears why: one close with the framing error and the text.
    ASSERT_EQ(c.Rec.Writes().size(), 1u);
    EXPECT_NE(c.LastWrite().find(kFramingErrorText), std::string::npos);
    EXPECT_NE(c.LastWrite().find(test.Exception), std::string::npos);
    EXPECT_EQ(c.Client.ConnectionState(), amqp1csCloseSent);
    // Whatever streams in afterwards is dropped unread: nothing is kept,
    // decoded or reported, and it is no sign of life for the idle check.
    const auto tickBefore = c.Client.LastReadTick();
    for (int i = 0; i < 64; ++i) {
      TzeqMemoryStream stream(Cat({kEmptyFrame, TBytes(16384, 0x5a)}));
      c.Client.Read(stream);
    }
    EXPECT_EQ(c.Client.Pending(), nullptr);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(c.Rec.Events().size(), 1u);
    EXPECT_EQ(c.Client.LastReadTick(), tickBefore);
  }
}

TEST(ConnectionFraming, BytesKeptForAPartialFrameStayWithinTheMaxFrameSize) {
  TOpened c(512);
  // Only the framing counts here: the transfer (on a channel without a session) is not handed on.
  c.Client.OnAMQPBeforeReadFrame = [](TzeqAMQP1*, TzeqAMQP1Frame*, bool& Handled) { Handled = true; };
  const TBytes frame = BigTransfer(512);
  c.Rec.Feed(TBytes(frame.begin(), frame.end() - 1));
  ASSERT_NE(c.Client.Pending(), nullptr);
  EXPECT_EQ(c.Client.Pending()->Remaining(), 511);
  // The size field of the next frame claims more than allowed: refused before its bytes are kept.
  c.Rec.Feed(Cat({TBytes(frame.end() - 1, frame.end()), Be32(4096), TBytes(600, 0)}));
  EXPECT_EQ(c.Rec.Events(),
            std::vector<std::string>{"exception:Invalid Frame Size: 4096. Maximum Frame Size: 512."});
  EXPECT_EQ(c.Client.Pending(), nullptr);
}

// ---------------------------------------------------------------------------
// Idle supervision on the monotonic clock

struct TIdleCase {
  const char* Name;
  double WallAgeDays;            // how long ago the last read was by the wall clock
  std::chrono::seconds TickAge;  // ... and by the monotonic clock
  bool Closes;
};

TEST(ConnectionIdle, SupervisionMeasuresOnTheMonotonicClock) {
  const TIdleCase cases[] = {
      // The wall clock jumped an hour forward (daylight saving in spring): the peer is alive.
      {"wall clock an hour ahead", 1.0 / 24.0, std::chrono::seconds(1), false},
      // The wall clock jumped an hour back (autumn): the peer is silent for longer than allowed.
      {"wall clock an hour behind", -1.0 / 24.0, std::chrono::seconds(121), true},
      {"both agree, alive", 0.0, std::chrono::seconds(1), false},
      {"both agree, silent", 121.0 / 86400.0, std::chrono::seconds(121), true},
  };
  for (const TIdleCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    client.AMQPOptions().SetContainerId("me");
    client.AMQPOptions().SetIdleTimeout(
        60000);  // checked against 2 x 60 s; the timer itself never fires here
    client.Connect();
    rec.Feed(Cat({kAMQPHeader, PeerOpen()}));
    rec.ClearWrites();
    client.SetLastRead(Now() - test.WallAgeDays, std::chrono::steady_clock::now() - test.TickAge);
    std::thread tick([&client] { client.OnIdleTimeoutTimerEvent(client.IdleTimeoutTimer()); });
    if (test.Closes) {
      ASSERT_TRUE(rec.WaitForWrites(1, 5000));
      const std::string close = AsText(rec.Writes().front());
      EXPECT_NE(close.find("idle-timeout-exceeded"), std::string::npos);
      EXPECT_EQ(client.ConnectionState(), amqp1csCloseSent);
      client.Disconnect();  // the transport reports the end; the tick's wait ends
    }
    tick.join();
    if (!test.Closes) {
      EXPECT_TRUE(rec.Writes().empty());
      EXPECT_EQ(client.ConnectionState(), amqp1csOpened);
      client.Disconnect();
    }
  }
}

// ---------------------------------------------------------------------------
// Protocol headers

struct THeaderCase {
  TzeqAMQP1AuthenticationType Auth;
  TBytes PeerHeader;
  std::string Exception;  // empty: accepted
};

TEST(ConnectionHeader, AHeaderOfAnotherProtocolIsAClearErrorAtOnce) {
  const TBytes tlsHeader = {'A', 'M', 'Q', 'P', 2, 1, 0, 0};
  const THeaderCase cases[] = {
      {amqp1authSASLPlain, kSASLHeader, ""},
      {amqp1authNone, kAMQPHeader, ""},
      {amqp1authSASLPlain, kAMQPHeader, "The broker answered protocol header AMQP 0 1 0 0 to AMQP 3 1 0 0."},
      {amqp1authSASLPlain, tlsHeader, "The broker answered protocol header AMQP 2 1 0 0 to AMQP 3 1 0 0."},
      {amqp1authNone, kSASLHeader, "The broker answered protocol header AMQP 3 1 0 0 to AMQP 0 1 0 0."},
  };
  for (const THeaderCase& test : cases) {
    SCOPED_TRACE(HexOf(test.PeerHeader) + " auth " + std::to_string(test.Auth));
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().Authentication().SetAuthType(test.Auth);
    client.AMQPOptions().SetIdleTimeout(0);
    client.AMQPOptions().SetContainerId("me");
    client.Connect();
    rec.ClearWrites();
    rec.Feed(test.PeerHeader);
    if (test.Exception.empty()) {
      EXPECT_FALSE(client.HeaderExpected());
      for (const std::string& e : rec.Events()) EXPECT_EQ(e.rfind("exception:", 0), std::string::npos) << e;
    } else {
      // Reported at once; nothing is written (the peer speaks another protocol).
      EXPECT_EQ(rec.Events(), std::vector<std::string>{"exception:" + test.Exception});
      EXPECT_TRUE(rec.Writes().empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Open, sasl-outcome and begin the connection cannot take

TEST(ConnectionOpen, ASecondOpenIsAnErrorAndConnectIsRaisedOnce) {
  TTestClient client;
  TRecorder rec(client);
  client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
  client.AMQPOptions().SetIdleTimeout(0);
  client.AMQPOptions().SetContainerId("me");
  client.Connect();
  rec.ClearWrites();
  rec.Feed(Cat({kAMQPHeader, PeerOpen(65536, 100), PeerOpen(512, 7)}));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"connect:peer",
                                                    "exception:The Current AMQP Connection State OPENED is "
                                                    "incompatible with the new State OPEN_RECEIVED."}));
  // Nothing of the second open applies.
  EXPECT_EQ(client.ChannelMax(), 100);
  EXPECT_EQ(client.RemoteMaxFrameSize(), 65536u);
  ASSERT_EQ(rec.Writes().size(), 1u);
  EXPECT_NE(AsText(rec.Writes().back()).find("amqp:illegal-state"), std::string::npos);
  EXPECT_EQ(client.ConnectionState(), amqp1csCloseSent);
}

TEST(ConnectionSasl, AnOutcomeBeforeTheInitIsAnErrorAndNothingIsOpened) {
  for (std::uint8_t code : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(code));
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().SetIdleTimeout(0);
    client.Connect();
    rec.ClearWrites();
    rec.Feed(Cat({kSASLHeader, Outcome(code), kAMQPHeader, PeerOpen()}));
    EXPECT_EQ(rec.Events(),
              std::vector<std::string>{
                  "exception:The peer sent a sasl-outcome before the client sent its sasl-init."});
    // No AMQP header, no open: the client never goes on unauthenticated.
    EXPECT_TRUE(rec.Writes().empty());
    EXPECT_EQ(client.ConnectionState(), amqp1csStart);
  }
}

struct TBeginCase {
  std::uint16_t ChannelMax;
  std::uint16_t PeerChannel;
  bool Refused;
};

TEST(ConnectionBegin, ABeginAboveTheAnnouncedChannelMaxIsAFramingError) {
  const TBeginCase cases[] = {
      {255, 255, false}, {255, 256, true}, {0, 0, false}, {0, 1, true}, {9, 40000, true}};
  for (const TBeginCase& test : cases) {
    SCOPED_TRACE(std::to_string(test.ChannelMax) + " / " + std::to_string(test.PeerChannel));
    TOpened c(2147483647u, test.ChannelMax);
    c.Rec.Feed(PeerBegin(test.PeerChannel, 0));
    if (!test.Refused) {
      EXPECT_EQ(c.Rec.Events(), std::vector<std::string>{"begin:0"});
      EXPECT_TRUE(c.Rec.Writes().empty());
      continue;
    }
    const std::string text = "The peer began a session on channel " + std::to_string(test.PeerChannel) +
                             ", above the channel-max " + std::to_string(test.ChannelMax) + " announced.";
    EXPECT_EQ(c.Rec.Events(), std::vector<std::string>{"exception:" + text});
    ASSERT_EQ(c.Rec.Writes().size(), 1u);
    EXPECT_NE(c.LastWrite().find(kFramingErrorText), std::string::npos);
    EXPECT_NE(c.LastWrite().find(text), std::string::npos);
  }
}

TEST(ConnectionOpen, ChannelMaxZeroIsWrittenAsZero) {
  TTestClient client;
  TRecorder rec(client);
  client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
  client.AMQPOptions().SetIdleTimeout(0);
  client.AMQPOptions().SetContainerId("c1");
  client.AMQPOptions().SetChannelMax(0);
  client.Connect();
  // ushort 0 (60 00 00), not null (40), which would announce 65535.
  EXPECT_EQ(HexOf(rec.Written()), HexOf(Cat({kAMQPHeader, ClientOpen("c1", 2147483647u, 0, 0)})));
}

// ---------------------------------------------------------------------------
// Text chosen by the peer

TEST(ConnectionPeerText, LongTextsAreCutWhereverTheyAreShown) {
  const std::string huge(1 << 20, 'd');
  const std::string cut = std::string(kPeerTextLimit, 'd') + " (cut, ";
  {
    SCOPED_TRACE("close description");
    TOpened c;
    c.Rec.Feed(Frame(
        0, 0,
        Described(0x18, List32({Described(0x1d, List32({Sym8("amqp:internal-error"), Str32(huge)}))}))));
    const std::string reason = c.Client.ConnectionEndReason();
    EXPECT_LT(reason.size(), 1200u);
    EXPECT_EQ(reason.rfind("The connection has been closed by the peer: amqp:internal-error ddd", 0), 0u);
    EXPECT_NE(reason.find(" bytes in all)"), std::string::npos);
  }
  {
    SCOPED_TRACE("mechanisms list");
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().SetIdleTimeout(0);
    client.Connect();
    rec.Feed(Cat({kSASLHeader, Frame(1, 0, Described(0x40, List32({SymArray32(huge)})))}));
    ASSERT_EQ(rec.Events().size(), 1u);
    const std::string e = rec.Events().front();
    EXPECT_LT(e.size(), 1400u);
    EXPECT_NE(e.find(cut + "1048576 bytes in all). Accepted: PLAIN."), std::string::npos) << e.substr(0, 200);
  }
  // A cut never splits a character.
  EXPECT_EQ(PeerText(std::string(1023, 'a') + "\xc3\xa9" + "b"),
            std::string(1023, 'a') + " (cut, 1026 bytes in all)");
  EXPECT_EQ(PeerText("short"), "short");
}

// ---------------------------------------------------------------------------
// Descriptors of another domain

TEST(ConnectionDescriptor, AVendorDescriptorWithTheCodeOfAnOpenIsNoOpen) {
  TTestClient client;
  TRecorder rec(client);
  client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
  client.AMQPOptions().SetIdleTimeout(0);
  client.Connect();
  rec.ClearWrites();
  // 0x00000137:0x00000010 as ulong descriptor, then an open's fields.
  const TBytes vendor = Frame(
      0, 0, Cat({{0x00, 0x80, 0, 0, 0x01, 0x37, 0, 0, 0, 0x10}, List8({Str8("vendor"), Null(), UInt(512)})}));
  rec.Feed(Cat({kAMQPHeader, vendor}));
  // No open, and no performative the engine could act on: the connection
  // is closed with a decode error.
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].rfind("exception:", 0), 0u) << rec.Events()[0];
  const TBytes written = rec.Written();
  const std::string condition = "amqp:decode-error";
  EXPECT_NE(std::search(written.begin(), written.end(), condition.begin(), condition.end()), written.end());
  EXPECT_EQ(client.RemoteMaxFrameSize(), 2147483647u);
}

}  // namespace
}  // namespace zeq::enginetest
