// The transport's WebSocket road (RFC 6455, AMQP WebSocket Binding): the
// frame reader on its own, the check of the server's handshake answer, and
// the client against a scripted WebSocket server in the test process - every
// hostile answer and frame gives one clear error, quickly; fragments,
// control frames between them and long lengths give back the byte stream.
#include <future>
#include <sstream>

#include "websocket_test_util.h"

using namespace zeq;
using namespace zeqtest;

namespace {

// Built from the range and not from a C string, so zero bytes inside the payload are kept.
std::string Bytes(const TBytes& aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

// Feeds the reader and collects what it gives, or the error it raises.
struct ReaderRun {
  // The payloads of all data frames in order, joined with no mark between messages.
  std::string data;
  // One entry for each control frame, written as opcode, colon and payload: a ping with "p1" gives
  // "9:p1".
  std::vector<std::string> controls;
  // Stays empty when the reader accepted the whole input.
  std::string error;
  // The close code the error carries; 0 when nothing was raised.
  int code = 0;
};

// aPiece is the size of the slices fed to the reader, 0 meaning all at once. aMax is the reader's
// message size limit; the default of 0 lets the 70000-byte message below pass.
ReaderRun Read(const std::string& aInput, std::size_t aPiece = 0, std::uint64_t aMax = 0) {
  ReaderRun run;
  TzeqWSFrameReader reader(aMax);
  // The handlers have to be in place before the first Feed, because they are called from within
  // it; run is complete as soon as the last Feed returns.
  reader.OnData = [&](const std::uint8_t* p, std::size_t n) {
    run.data.append(reinterpret_cast<const char*>(p), n);
  };
  reader.OnControl = [&](TzeqWSFrameOpCode op, const TBytes& b) {
    run.controls.push_back(std::to_string(op) + ":" + Bytes(b));
  };
  try {
    const auto* p = reinterpret_cast<const std::uint8_t*>(aInput.data());
    if (aPiece == 0) {
      reader.Feed(p, aInput.size());
    } else {
      // The last slice may be shorter: 10 bytes in pieces of 7 are fed as 7 and 3. The reader has
      // to keep its state between the calls.
      for (std::size_t i = 0; i < aInput.size(); i += aPiece)
        reader.Feed(p + i, std::min(aPiece, aInput.size() - i));
    }
  } catch (const EzeqWebSocketError& e) {
    // What was delivered before the error stays in run, so the result shows both.
    run.error = e.what();
    run.code = e.CloseCode();
  }
  return run;
}

}  // namespace

// ---------------------------------------------------------------------------
// The frame reader on its own

TEST(WebSocketFrames, StreamsAreRebuiltWhateverTheFramingAndTheSlicing) {
  // The two sizes choose the length form: 70000 is above 65535 and needs the 64-bit one, while 300
  // is above 125 and takes the 16-bit one.
  const std::string big(70000, 'x');
  const std::string mid(300, 'm');
  const struct {
    const char* name;
    // Inputs with zero bytes are given with an explicit length, since a plain literal would end at
    // the first zero.
    std::string input;
    std::string data;
    std::vector<std::string> controls;
  } rows[] = {
      {"one message", Frame(2, std::string("AMQP\x00\x01", 6)), std::string("AMQP\x00\x01", 6), {}},
      {"fragments with continuations",
       Frame(2, "ab", false) + Frame(0, "cd", false) + Frame(0, "ef"),
       "abcdef",
       {}},
      {"ping and pong between fragments",
       Frame(2, "ab", false) + Frame(9, "p1") + Frame(0, "cd", false) + Frame(10, "p2") + Frame(0, "ef"),
       "abcdef",
       {"9:p1", "10:p2"}},
      {"16-bit length", Frame(2, mid), mid, {}},
      {"64-bit length", Frame(2, big), big, {}},
      {"16-bit form for a short payload", Frame(2, "abc", true, false, 0, 16), "abc", {}},
      {"empty frames", Frame(2, "", false) + Frame(0, "") + Frame(2, ""), "", {}},
      {"several messages", Frame(2, "one") + Frame(2, "two") + Frame(2, "three"), "onetwothree", {}},
      {"close at the end", Frame(2, "x") + Frame(8, CloseBody(1000)), "x", {"8:" + CloseBody(1000)}},
  };
  for (const auto& row : rows) {
    // 0 feeds the row in one go, 1 cuts through each header and length field, and 7 puts the cuts
    // at shifting places in headers and payloads. The result must be the same for all three.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      const ReaderRun run = Read(row.input, piece);
      EXPECT_EQ(run.error, "") << row.name << " piece " << piece;
      EXPECT_EQ(run.data, row.data) << row.name << " piece " << piece;
      // Control frames are collected apart from the data, so a ping between "ab" and "cd" must
      // appear here without breaking "abcdef" or ending the message.
      EXPECT_EQ(run.controls, row.controls) << row.name << " piece " << piece;
    }
  }
}

// Each row breaks one rule, and its error must name that rule and carry the close code for the
// server: 1003 for a text frame, 1002 for the others. In the last row 0x7f announces a 64-bit
// length, and the 0x80 after it sets the top bit.
TEST(WebSocketFrames, EveryHostileFrameFailsWithItsOwnReason) {
  const struct {
    const char* name;
    std::string input;
    const char* error;
    int code;
  } rows[] = {
      {"masked frame", Frame(2, "abc", true, true), "masked frame", 1002},
      {"text frame", Frame(1, "abc"), "text frame", 1003},
      {"RSV1", Frame(2, "abc", true, false, 4), "reserved bits set (RSV 0x4)", 1002},
      {"RSV3", Frame(2, "abc", true, false, 1), "reserved bits set (RSV 0x1)", 1002},
      {"opcode 3", Frame(3, "abc"), "unknown opcode 3", 1002},
      {"opcode 11", Frame(11, ""), "unknown opcode 11", 1002},
      {"long ping", Frame(9, std::string(126, 'p')), "ping frame longer than 125 bytes", 1002},
      {"fragmented ping", Frame(9, "p", false), "fragmented ping frame", 1002},
      {"fragmented close", Frame(8, "", false), "fragmented close frame", 1002},
      {"continuation first", Frame(0, "abc"), "continuation frame with no message begun", 1002},
      {"binary inside a message", Frame(2, "a", false) + Frame(2, "b"), "new binary frame", 1002},
      {"64-bit length with its top bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       "most significant bit", 1002},
  };
  for (const auto& row : rows) {
    const ReaderRun run = Read(row.input);
    EXPECT_NE(run.error.find(row.error), std::string::npos) << row.name << ": " << run.error;
    // These faults can all be seen before the payload, and the message has to say that the header
    // was at fault.
    EXPECT_NE(run.error.find("frame header"), std::string::npos) << row.name << ": " << run.error;
    EXPECT_EQ(run.code, row.code) << row.name;
  }
  // The message size limit counts every fragment of one message.
  const ReaderRun big = Read(Frame(2, std::string(60, 'a'), false) + Frame(0, std::string(60, 'b')), 0, 100);
  // The fragments of 60 bytes each fit the limit of 100, but together they make a message of 120.
  // A check for each frame alone would let it through.
  EXPECT_NE(big.error.find("more than 100 bytes"), std::string::npos) << big.error;
  EXPECT_EQ(big.code, 1009);
  // The same 120 bytes as two complete messages are accepted, because the count starts again with
  // each message.
  EXPECT_EQ(Read(Frame(2, std::string(60, 'a')) + Frame(2, std::string(60, 'b')), 0, 100).error, "");
}

// An empty body is valid and yields 1005, the code for "none given", yet the same 1005 inside a
// body is refused, since it must not be sent.
TEST(WebSocketFrames, ClosePayloadsAreChecked) {
  const struct {
    const char* name;
    std::string body;
    const char* error;  // nullptr: valid
    // Compared in the valid rows only; the 0 of the others is just a filler.
    int code;
  } rows[] = {
      {"empty", "", nullptr, 1005},
      {"normal with reason", CloseBody(1000, "bye"), nullptr, 1000},
      {"application code", CloseBody(4000), nullptr, 4000},
      {"one byte", "\x03", "1-byte body", 0},
      {"code 999", CloseBody(999), "status code 999", 0},
      {"code 1005 sent", CloseBody(1005), "status code 1005", 0},
      {"code 2000", CloseBody(2000), "status code 2000", 0},
      {"reason not UTF-8", CloseBody(1000, "\xc3\x28"), "not valid UTF-8", 0},
  };
  for (const auto& row : rows) {
    // Starts at 0, which no valid row expects, so a code that was never set cannot pass.
    int code = 0;
    std::string reason, error;
    try {
      WSParseClosePayload(TBytes(row.body.begin(), row.body.end()), code, reason);
    } catch (const EzeqWebSocketError& e) {
      error = e.what();
    }
    if (row.error) {
      EXPECT_NE(error.find(row.error), std::string::npos) << row.name << ": " << error;
    } else {
      EXPECT_EQ(error, "") << row.name;
      EXPECT_EQ(code, row.code) << row.name;
    }
  }
}

TEST(WebSocketFrames, ClientFramesAreMaskedWithAFreshKeyEachTime) {
  TzeqWSFrameWriter writer;
  const std::string payload(200, 'z');
  // The same payload goes through the same writer twice, so the mask key is where the two frames
  // have to differ.
  const TBytes a = writer.Frame(wsopBinary, TBytes(payload.begin(), payload.end()));
  const TBytes b = writer.Frame(wsopBinary, TBytes(payload.begin(), payload.end()));
  // 2 bytes of header, 2 of extended length, 4 of mask key and 200 of payload. The offsets used
  // below follow from this.
  ASSERT_EQ(a.size(), 2u + 2u + 4u + 200u);
  // 0x80 marks the last fragment and 2 is the binary opcode.
  EXPECT_EQ(a[0], 0x82);
  // The top bit says that the frame is masked; 126 in the length field says that the real length,
  // 200, follows in 16 bits.
  EXPECT_EQ(a[1], 0x80 | 126);
  EXPECT_NE(TBytes(a.begin() + 4, a.begin() + 8), TBytes(b.begin() + 4, b.begin() + 8))
      << "the same mask twice";
  std::string unmasked;
  // The payload starts at byte 8 and the key at byte 4. The key repeats every four bytes: payload
  // byte 5 is combined with key byte 5 & 3 = 1.
  for (std::size_t i = 0; i < 200; ++i) unmasked += static_cast<char>(a[8 + i] ^ a[4 + (i & 3)]);
  EXPECT_EQ(unmasked, payload);
  // The RFC's own example: the accept for its sample key.
  EXPECT_EQ(WSAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---------------------------------------------------------------------------
// The client against a scripted WebSocket server

TEST(WebSocketClient, TheOpeningHandshakeOffersTheAMQPSubprotocolsAndAsksWhatWasSet) {
  // Carries the request from the server's thread to the test. It is declared before the server, so
  // it outlives the handler that fills it.
  std::promise<std::string> request;
  TestServer server([&](TestSocket& s) {
    request.set_value(Answer(s));
    AnswerClose(s);
  });
  Recorder r;
  TzeqWebSocketClient client;
  WSRoad(client, server.Port());
  // Set after WSRoad, so that the path and the query of this address are the ones that must turn
  // up in the request line.
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/vhost/amqp?x=1");
  client.Options().Headers().push_back("X-Trace: 42");
  client.Authentication().SetEnabled(true);
  client.Authentication().SetUsername("guest");
  client.Authentication().SetPassword("secret");
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active()) << r.First("exception");
  auto f = request.get_future();
  // Waiting with a limit before get() turns a request that never arrived into a failure; get()
  // alone would block for good.
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  const std::string req = f.get();
  // rfind with position 0 matches at the start only, so it tests how the request begins.
  EXPECT_EQ(req.rfind("GET /vhost/amqp?x=1 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_EQ(HeaderValue(req, "Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(LowerCase(HeaderValue(req, "Upgrade")), "websocket");
  EXPECT_EQ(HeaderValue(req, "Connection"), "Upgrade");
  EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Protocol"), "amqp, AMQPWSB10");
  // The key is 16 random bytes, which base64 turns into 24 characters.
  EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Key").size(), 24u);
  // The Basic scheme sends the user name and the password joined by a colon, in base64.
  EXPECT_EQ(HeaderValue(req, "Authorization"), "Basic Z3Vlc3Q6c2VjcmV0");
  EXPECT_EQ(HeaderValue(req, "X-Trace"), "42");
  EXPECT_EQ(client.Connection()->SubProtocol(), "amqp");
  EXPECT_EQ(client.Connection()->Transport(), trpRFC6455);
  EXPECT_EQ(r.Count("connect"), 1);
  client.SetActive(false);
}

TEST(WebSocketClient, EveryHostileHandshakeAnswerIsOneConnectErrorNamingIt) {
  // The start of an otherwise good answer, without the blank line, to which the rows add the rest.
  // Where {ACCEPT} is used the accept value is right for the client's key, leaving the fault the
  // row is named after as the only one.
  const std::string upgrade =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const struct {
    const char* name;
    std::string answer;  // nullptr-like empty: say nothing; "CLOSE": close at once
    const char* error;
  } rows[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "\"HTTP/1.1 404 Not Found\""},
      {"plain 200", "HTTP/1.1 200 OK\r\n\r\n", "\"HTTP/1.1 200 OK\""},
      {"not HTTP", "AMQP" + std::string("\x00\x01\x00\x00", 4) + "\r\n\r\n", "did not answer with HTTP"},
      {"no accept", upgrade + "Sec-WebSocket-Protocol: amqp\r\n\r\n", "no Sec-WebSocket-Accept"},
      {"wrong accept",
       upgrade + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\nSec-WebSocket-Protocol: amqp\r\n\r\n",
       "Sec-WebSocket-Accept \"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\""},
      {"no subprotocol", upgrade + "Sec-WebSocket-Accept: {ACCEPT}\r\n\r\n", "agreed to no subprotocol"},
      {"subprotocol not offered",
       upgrade + "Sec-WebSocket-Accept: {ACCEPT}\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n",
       "subprotocol \"mqtt\", which was not offered"},
      {"no upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {ACCEPT}\r\n\r\n",
       "no Upgrade header"},
      {"extension not offered",
       upgrade + "Sec-WebSocket-Accept: {ACCEPT}\r\nSec-WebSocket-Protocol: amqp\r\n"
                 "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "extension \"permessage-deflate\""},
      {"endless header", "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(20000, 'a'),
       "longer than 16384"},
      {"closes before answering", "CLOSE", "closed the connection after no answer"},
      {"closes mid-answer", "HTTP/1.1 101 Swi", "closed the connection after only part of an answer"},
      {"never answers", "", "timed out: the server sent no answer"},
  };
  for (const auto& row : rows) {
    TestServer server([&](TestSocket& s) {
      if (row.answer == "CLOSE") {
        // The request is read up to its blank line first, so the close comes in place of an answer
        // and not in the middle of the client's sending.
        s.ReadUntil([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
        s.Close();
        return;
      }
      if (row.answer.empty()) {
        // Keeps the connection open and silent, so that only the client's own time-out can end the
        // handshake.
        s.WaitStop(5s);
        return;
      }
      Answer(s, row.answer);
      // Cuts off the short answer "HTTP/1.1 101 Swi" by closing. The endless header has no blank
      // line either, but its 20000 bytes keep it out of this branch: the connection stays open,
      // and the client's length limit has to end it.
      if (row.answer.find("\r\n\r\n") == std::string::npos && row.answer.size() < 100) s.Close();
      s.WaitClosed(5s);
    });
    Recorder r;
    TzeqWebSocketClient client;
    WSRoad(client, server.Port());
    // Only the silent server should run into the time-out. For the others 5000 ms lies well above
    // the 2 s allowed below, so a row that merely timed out would fail.
    client.SetConnectTimeout(row.answer.empty() ? 500 : 5000);
    Record(client, r);
    const auto start = Clock::now();
    client.SetActive(true);
    EXPECT_LT(Clock::now() - start, 2s) << row.name;
    EXPECT_FALSE(client.Active()) << row.name;
    EXPECT_EQ(r.Count("exception"), 1) << row.name;
    EXPECT_NE(r.First("exception nil: ").find(row.error), std::string::npos)
        << row.name << ": " << r.First("exception");
    // The handshake never succeeded, so the failure is told by the exception alone: no connect,
    // and no disconnect for a connection that was never announced.
    EXPECT_EQ(r.Count("connect"), 0) << row.name;
    EXPECT_EQ(r.Count("disconnect"), 0) << row.name;
  }
}

// Here the handshake succeeds and the fault comes afterwards, so the error is recorded with "conn"
// and a disconnect follows. The client must also send a close frame with the fitting code before
// it goes.
TEST(WebSocketClient, EveryHostileFrameIsOneErrorNamingItAndTheServerIsToldWhy) {
  const struct {
    const char* name;
    std::string frames;
    const char* error;
    int closeCode;  // what the client's close frame carries
  } rows[] = {
      {"masked frame", Frame(2, "abc", true, true), "masked frame", 1002},
      {"text frame", Frame(1, "hello"), "text frame", 1003},
      {"reserved bit", Frame(2, "abc", true, false, 2), "reserved bits set (RSV 0x2)", 1002},
      {"unknown opcode", Frame(5, "abc"), "unknown opcode 5", 1002},
      {"long control frame", Frame(9, std::string(126, 'p')), "longer than 125 bytes", 1002},
      {"fragmented control frame", Frame(10, "p", false), "fragmented pong frame", 1002},
      {"close with one byte", Frame(8, "\x03"), "close frame with a 1-byte body", 1002},
      {"close with a reserved code", Frame(8, CloseBody(1006)), "status code 1006", 1002},
      {"close reason not UTF-8", Frame(8, CloseBody(1000, "\xff")), "not valid UTF-8", 1007},
  };
  for (const auto& row : rows) {
    std::promise<ClientFrame> closeFrame;
    TestServer server([&](TestSocket& s) {
      Answer(s);
      // Sent straight after the answer, so the frame may reach the client while SetActive(true) is
      // still running.
      s.Write(row.frames);
      // The client's first frame may be its AMQP bytes: none are written here.
      closeFrame.set_value(ReadClientFrame(s, 3s));
      s.WaitClosed(5s);
    });
    Recorder r;
    TzeqWebSocketClient client;
    WSRoad(client, server.Port());
    Record(client, r);
    const auto start = Clock::now();
    // Active() is not asked here: the bad frame may already have ended the connection by the time
    // the call returns.
    client.SetActive(true);
    // The disconnect is awaited first, so that the counts below are taken after the error has been
    // reported.
    ASSERT_TRUE(r.WaitCount("disconnect", 1, 3s)) << row.name;
    EXPECT_LT(Clock::now() - start, 2s) << row.name;
    EXPECT_EQ(r.Count("exception"), 1) << row.name;
    EXPECT_NE(r.First("exception conn: ").find(row.error), std::string::npos)
        << row.name << ": " << r.First("exception");
    // The payload of a refused frame must not reach the application.
    EXPECT_EQ(r.Count("binary"), 0) << row.name;
    auto f = closeFrame.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready) << row.name;
    const ClientFrame c = f.get();
    ASSERT_TRUE(c.ok) << row.name;
    EXPECT_EQ(c.opcode, 8) << row.name;
    ASSERT_GE(c.payload.size(), 2u) << row.name;
    // The code is sent high byte first: 0x03 and 0xEA give 3 * 256 + 234 = 1002. The casts are
    // needed because char may be signed, and 0xEA would then count as negative.
    EXPECT_EQ((static_cast<std::uint8_t>(c.payload[0]) << 8) | static_cast<std::uint8_t>(c.payload[1]),
              row.closeCode)
        << row.name;
    EXPECT_FALSE(client.Active()) << row.name;
    EXPECT_EQ(r.Count("disconnect"), 1) << row.name;
  }
}

TEST(WebSocketClient, FramesOfAnySizeAndSplitGiveBackTheStreamInOrderAndPingsArePonged) {
  // AMQP frames split across messages and several in one message: the
  // bytes count, not where the messages end.
  const std::string amqp1 = std::string("\x00\x00\x00\x10\x02\x00\x00\x00", 8) + "12345678";
  const std::string amqp2 = std::string("\x00\x00\x00\x0c\x02\x00\x00\x00", 8) + "abcd";
  const std::string big(100000, 'B');
  const std::string expected = amqp1 + amqp2 + amqp1 + big + "end";
  std::promise<ClientFrame> pong;
  TestServer server([&](TestSocket& s) {
    // Three bytes of the first AMQP frame travel behind the HTTP header. A client that dropped
    // what it had read beyond the blank line would lose them.
    const std::string early = Frame(2, amqp1.substr(0, 3));  // comes with the 101 answer
    Answer(s, kGoodAnswer + early);
    // Holds the other 13 bytes of the first AMQP frame and 5 of the second, and leaves the message
    // open for the continuation.
    s.Write(Frame(2, amqp1.substr(3) + amqp2.substr(0, 5), false));
    s.Write(Frame(9, "are you there"));  // between the fragments of a message
    s.Write(Frame(0, amqp2.substr(5) + amqp1));
    // Read before the large message is sent, so the ping has to be answered without waiting for
    // more data.
    pong.set_value(ReadClientFrame(s, 3s));
    // One message of 70000, 30000 and 3 bytes: the three fragments need the 64-bit, the 16-bit and
    // the short length form in turn.
    s.Write(Frame(2, big.substr(0, 70000), false) + Frame(0, big.substr(70000), false) + Frame(0, "end"));
    AnswerClose(s);
  });
  Recorder r;
  TzeqWebSocketClient client;
  WSRoad(client, server.Port());
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active()) << r.First("exception");
  // 16 + 12 + 16 + 100000 + 3 = 100047 bytes. The wait is for bytes and not for events, as the
  // number of events says nothing about the stream.
  ASSERT_TRUE(r.WaitText(expected.size(), 3s)) << r.Text().size();
  EXPECT_EQ(r.Text(), expected);
  EXPECT_EQ(r.Count("exception"), 0) << r.First("exception");
  auto f = pong.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  const ClientFrame p = f.get();
  // A pong is a client frame like any other, so it has to be masked, and as a control frame it
  // must not be fragmented.
  EXPECT_TRUE(p.ok && p.masked && p.fin);
  EXPECT_EQ(p.opcode, 10);
  EXPECT_EQ(p.payload, "are you there");
  client.SetActive(false);
}

TEST(WebSocketClient, WritesAreWholeMaskedBinaryMessages) {
  std::promise<std::vector<ClientFrame>> frames;
  TestServer server([&](TestSocket& s) {
    Answer(s);
    std::vector<ClientFrame> got;
    // Reads one frame for each of the three writes. A write split into fragments would shift the
    // later ones and fail the fin or payload checks.
    for (int i = 0; i < 3; ++i) got.push_back(ReadClientFrame(s, 3s));
    frames.set_value(got);
    AnswerClose(s);
  });
  Recorder r;
  TzeqWebSocketClient client;
  WSRoad(client, server.Port());
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active()) << r.First("exception");
  // Large enough for the 64-bit length form, and still expected as a single frame.
  const std::string large(200000, 'L');
  client.WriteData("AMQP\x03\x01\x00\x00");
  TzeqMemoryStream stream(TBytes(large.begin(), large.end()));
  client.WriteData(stream);
  client.WriteData(std::string(300, 'm'));
  auto f = frames.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  const auto got = f.get();
  // Stops before the payloads are compared if a frame could not be read.
  ASSERT_TRUE(got[0].ok && got[1].ok && got[2].ok);
  for (const auto& g : got) {
    EXPECT_EQ(g.opcode, 2);
    EXPECT_TRUE(g.fin);
    EXPECT_TRUE(g.masked);
  }
  EXPECT_EQ(got[0].payload, "AMQP\x03\x01\x00\x00");
  EXPECT_EQ(got[1].payload, large);
  EXPECT_EQ(got[2].payload, std::string(300, 'm'));
  // The key must change from frame to frame on a live connection as well.
  EXPECT_NE(got[0].mask, got[1].mask);
  client.SetActive(false);
}

TEST(WebSocketClient, CloseHandshakesInBothDirections) {
  // This side closes: a close frame with 1000, the server's answer awaited.
  {
    std::promise<ClientFrame> closeFrame;
    TestServer server([&](TestSocket& s) {
      Answer(s);
      const ClientFrame c = ReadClientFrame(s, 5s);
      closeFrame.set_value(c);
      // Answers with the payload it received, as the closing handshake expects, and leaves it to
      // the client to end the connection.
      s.Write(Frame(8, c.payload));
      s.WaitClosed(5s);
    });
    Recorder r;
    TzeqWebSocketClient client;
    WSRoad(client, server.Port());
    Record(client, r);
    client.SetActive(true);
    ASSERT_TRUE(client.Active()) << r.First("exception");
    const auto start = Clock::now();
    client.SetActive(false);
    // The deactivation waits for the server's close frame; the bound shows that the answer ended
    // this wait.
    EXPECT_LT(Clock::now() - start, 900ms) << "the server's answer was not taken";
    auto f = closeFrame.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    const ClientFrame c = f.get();
    EXPECT_EQ(c.opcode, 8);
    EXPECT_EQ(c.payload, CloseBody(1000));
    // A close that this side asked for is a plain disconnect and no error.
    EXPECT_EQ(r.Count("disconnect"), 1);
    EXPECT_EQ(r.Count("exception"), 0) << r.First("exception");
  }
  // The server closes: its code is echoed and named in one error.
  {
    std::promise<ClientFrame> echo;
    TestServer server([&](TestSocket& s) {
      Answer(s);
      s.Write(Frame(8, CloseBody(1001, "restarting")));
      echo.set_value(ReadClientFrame(s, 3s));
      s.WaitClosed(5s);
    });
    Recorder r;
    TzeqWebSocketClient client;
    WSRoad(client, server.Port());
    Record(client, r);
    client.SetActive(true);
    // The server closes right after the handshake, so the disconnect is awaited and Active() is
    // not checked first.
    ASSERT_TRUE(r.WaitCount("disconnect", 1, 2s));
    // The disconnect event carries the server's code, not the 1000 of an ordinary close.
    EXPECT_EQ(r.First("disconnect"), "disconnect 1001");
    EXPECT_EQ(r.Count("exception"), 1);
    EXPECT_NE(r.First("exception conn: ").find("1001 going away \"restarting\""), std::string::npos)
        << r.First("exception");
    auto f = echo.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    const ClientFrame e = f.get();
    EXPECT_EQ(e.opcode, 8);
    // Only the code goes back: the reason "restarting" is not repeated in the echo.
    EXPECT_EQ(e.payload, CloseBody(1001));
  }
}

TEST(WebSocketClient, PingWaitsForItsPong) {
  TestServer server([&](TestSocket& s) {
    Answer(s);
    for (;;) {
      const ClientFrame f = ReadClientFrame(s, 5s);
      // A failed read means that the connection ended or nothing came in time; returning lets the
      // server thread finish.
      if (!f.ok) return;
      if (f.opcode == 8) {
        s.Write(Frame(8, f.payload));
        return;
      }
      // The pong has to repeat the ping's payload, which is how the text checked below gets back
      // to the client.
      if (f.opcode == 9) s.Write(Frame(10, f.payload));
    }
  });
  Recorder r;
  TzeqWebSocketClient client;
  WSRoad(client, server.Port());
  Record(client, r);
  client.SetActive(true);
  ASSERT_TRUE(client.Active()) << r.First("exception");
  // Ping returns true once the pong has arrived, so the next two lines can read its text and time
  // without waiting.
  EXPECT_TRUE(client.Ping(2000, "hello"));
  EXPECT_EQ(client.Connection()->LastPongText(), "hello");
  EXPECT_NE(client.Connection()->LastPong(), 0);
  client.SetActive(false);
}

// Without a protocol component the heartbeat is a WebSocket ping: a server
// that answers with pongs keeps the connection, a silent one loses it to the
// heartbeat time-out.
TEST(WebSocketClient, HeartBeatPingsAndTheirTimeOut) {
  const struct {
    const char* name;
    bool answer;
  } rows[] = {{"pongs come", true}, {"no pong comes", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted on the server's thread and read by the test, hence atomic.
    std::atomic<int> pings{0};
    TestServer server([&](TestSocket& s) {
      Answer(s);
      for (;;) {
        const ClientFrame f = ReadClientFrame(s, 5s);
        if (!f.ok) return;
        if (f.opcode == 8) {
          s.Write(Frame(8, f.payload));
          return;
        }
        if (f.opcode != 9) continue;
        ++pings;
        // The silent server still reads and counts the pings, so only the missing pong differs
        // between the two rows.
        if (row.answer) s.Write(Frame(10, f.payload));
      }
    });
    Recorder r;
    TzeqWebSocketClient client;
    WSRoad(client, server.Port());
    client.HeartBeat().SetEnabled(true);
    client.HeartBeat().SetIntervalMs(300);
    client.HeartBeat().SetTimeout(1);
    Record(client, r);
    const auto start = Clock::now();
    client.SetActive(true);
    ASSERT_TRUE(client.Active()) << r.First("exception");
    if (row.answer) {
      // The wait is meant to run out: it gives the heartbeat 2.5 s in which no disconnect may
      // come. At 300 ms apart about 8 pings fit in, and asking for 4 leaves room for a slow
      // machine.
      EXPECT_FALSE(r.WaitCount("disconnect", 1, 2500ms)) << r.First("exception");
      EXPECT_GE(pings.load(), 4);
      EXPECT_NE(client.Connection()->LastPong(), 0);
      client.SetActive(false);
    } else {
      // Nothing closes the connection from the server's side here, so this disconnect has to come
      // from the client's own time-out.
      ASSERT_TRUE(r.WaitCount("disconnect", 1, 4s));
      EXPECT_LT(Clock::now() - start, 3500ms);
      EXPECT_EQ(r.Count("exception"), 1);
      EXPECT_NE(r.First("exception conn: ").find("HeartBeat Timeout exceeded."), std::string::npos)
          << r.First("exception");
      // Shows that a ping was sent and left unanswered before the connection was given up.
      EXPECT_GE(pings.load(), 1);
    }
  }
}

// A server that takes the upgrade request and never answers: without a
// connect time-out, a deactivation from another thread ends the handshake.
TEST(WebSocketClient, ADeactivationEndsAHandshakeWithoutAnAnswer) {
  // Signals that the whole request has arrived. Only then is the client certain to be waiting for
  // the answer, which is the state the deactivation has to end.
  std::promise<void> asked;
  TestServer server([&](TestSocket& s) {
    s.ReadUntil([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
    asked.set_value();
    // Holds the connection open, so a close by the server cannot be what ends the handshake.
    s.WaitStop(10s);
  });
  Recorder r;
  TzeqWebSocketClient client;
  WSRoad(client, server.Port());
  // 0 switches the connect time-out off, leaving the deactivation as the only way out.
  client.SetConnectTimeout(0);
  Record(client, r);
  // The connect blocks, so it needs a thread of its own. The future is declared after the client
  // and the recorder, and its destructor waits for the call, so neither is destroyed while still
  // in use.
  auto connecting = std::async(std::launch::async, [&] { client.SetActive(true); });
  ASSERT_EQ(asked.get_future().wait_for(2s), std::future_status::ready);
  const auto start = Clock::now();
  client.SetActive(false);
  // Checked with a limit, as a handshake that went on would otherwise hang here.
  ASSERT_EQ(connecting.wait_for(2s), std::future_status::ready) << "the handshake outlived the deactivation";
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(client.Active());
  // The aborted connect is reported once, as an error with no connection, although the application
  // itself asked for the end.
  EXPECT_EQ(r.Count("exception"), 1);
  EXPECT_NE(r.First("exception nil: ").find("Connect aborted."), std::string::npos) << r.First("exception");
  EXPECT_EQ(r.Count("connect"), 0);
}
