// The one-line rendering of frames in protocol traces (FrameToText).
#include <gtest/gtest.h>

#include <functional>

#include "amqp1_test_util.h"
#include "zeqAMQP1_FrameText.h"
#include "zeqAMQP1_Message.h"

namespace zeq {
namespace {

using test::Concat;
using test::DescribedList;
using test::Hex;
using test::Text;

const std::string kSecret = "s3cr3t-pw";

using TMake = std::function<std::unique_ptr<TzeqAMQP1RestrictedDescribed>()>;

template <class T>
TMake Make(std::function<void(T&)> aSet) {
  return [aSet] {
    auto command = std::make_unique<T>();
    aSet(*command);
    return command;
  };
}

// The frame's bytes around a performative's encoding.
TBytes FrameBytes(const TBytes& aBody) {
  const auto size = static_cast<std::uint32_t>(8 + aBody.size());
  return Concat(
      {TBytes{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
              static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0x02, 0x00, 0x00, 0x00},
       aBody});
}

// What the line of a transfer adds for its payload.
std::string PayloadText(const TBytes& aPayload) {
  TzeqAMQP1Message message;
  message.Read(aPayload);
  return " payload=" + std::to_string(aPayload.size()) + " bytes " + MessageSummaryText(message);
}

// Every performative as this side builds it: the line of the frame about to
// go out, and the line of the same frame read back from its bytes, are the
// same (what the line shows is what the wire carries).
TEST(FrameText, PerformativesGoingOutAndReadBack) {
  const TBytes payload = TzeqAMQP1Message("hi").Write();
  const struct {
    const char* Name;
    TMake Command;
    std::string Line;
  } cases[] = {
      {"open", Make<TzeqAMQP1FrameOpen>([](auto& f) {
         f.SetContainerId("c1");
         f.SetHostname("localhost");
         f.SetMaxFrameSize(65536);
         f.SetChannelMax(0);   // a value of its own, always written
         f.SetIdleTimeout(0);  // none: written as null
         f.SetProperties(R"({"product":"t"})");
       }),
       R"(open {"container-id":"c1","hostname":"localhost","max-frame-size":65536,"channel-max":0,)"
       R"("properties":{"product":"t"}})"},
      {"begin", Make<TzeqAMQP1FrameBegin>([](auto& f) {
         f.SetNextOutgoingId(1);
         f.SetIncomingWindow(2048);
         f.SetOutgoingWindow(2048);
       }),
       R"(begin {"next-outgoing-id":1,"incoming-window":2048,"outgoing-window":2048,"handle-max":4294967295})"},
      {"begin answering", Make<TzeqAMQP1FrameBegin>([](auto& f) {
         f.SetRemoteChannel(3);
         f.SetHandleMax(7);
         f.SetOfferedCapabilities("cap");
       }),
       R"(begin {"remote-channel":3,"next-outgoing-id":0,"incoming-window":0,"outgoing-window":0,)"
       R"("handle-max":7,"offered-capabilities":"cap"})"},
      {"attach sender", Make<TzeqAMQP1FrameAttach>([](auto& f) {
         f.SetName("sender-1");
         f.SetSndSettleMode(amqp1ssmMixed);
         f.Source().SetAddress("q1");
         f.Target().SetAddress("q1");
       }),
       R"(attach {"name":"sender-1","handle":0,"role":"sender","snd-settle-mode":"mixed",)"
       R"("rcv-settle-mode":"first","source":{"address":"q1"},"target":{"address":"q1"},)"
       R"("initial-delivery-count":0})"},
      {"attach receiver", Make<TzeqAMQP1FrameAttach>([](auto& f) {
         f.SetName("receiver-1");
         f.SetHandle(1);
         f.SetRole(true);
         f.SetRcvSettleMode(amqp1rsmSecond);
         f.Source().SetAddress("q1");
         f.Source().SetDurable(2);
         f.Source().SetExpiryPolicy("never");
         f.SetInitialDeliveryCount(5);  // not sent by a receiver
         f.SetMaxMessageSize(1048576);
       }),
       R"(attach {"name":"receiver-1","handle":1,"role":"receiver","snd-settle-mode":"unsettled",)"
       R"("rcv-settle-mode":"second","source":{"address":"q1","durable":2,"expiry-policy":"never"},)"
       R"("target":{"address":""},"max-message-size":1048576})"},
      {"flow of the session", Make<TzeqAMQP1FrameFlow>([](auto& f) {
         f.SetIncomingWindow(2048);
         f.SetNextOutgoingId(1);
         f.SetOutgoingWindow(2048);
         f.SetLinkCredit(100);  // no link: not sent
       }),
       R"(flow {"next-incoming-id":0,"incoming-window":2048,"next-outgoing-id":1,"outgoing-window":2048,)"
       R"("drain":false})"},
      {"flow of link 0", Make<TzeqAMQP1FrameFlow>([](auto& f) {
         f.SetIncomingWindow(2048);
         f.SetOutgoingWindow(2048);
         f.SetHasHandle(true);
         f.SetLinkCredit(100);
       }),
       R"(flow {"next-incoming-id":0,"incoming-window":2048,"next-outgoing-id":0,"outgoing-window":2048,)"
       R"("handle":0,"delivery-count":0,"link-credit":100,"drain":false})"},
      {"flow draining", Make<TzeqAMQP1FrameFlow>([](auto& f) {
         f.SetHandle(2);
         f.SetDeliveryCount(7);
         f.SetAvailable(5);
         f.SetDrain(true);
         f.SetEcho(true);
       }),
       R"(flow {"next-incoming-id":0,"incoming-window":0,"next-outgoing-id":0,"outgoing-window":0,)"
       R"("handle":2,"delivery-count":7,"link-credit":0,"available":5,"drain":true,"echo":true})"},
      {"transfer with a message", Make<TzeqAMQP1FrameTransfer>([&](auto& f) {
         f.SetDeliveryTag({0x00, 0x01, 0xab});
         f.SetPayload(payload);
       }),
       R"(transfer {"handle":0,"delivery-id":0,"delivery-tag":"0001AB","message-format":0,"more":false,)"
       R"("rcv-settle-mode":"first"})" +
           PayloadText(payload)},
      {"transfer settled", Make<TzeqAMQP1FrameTransfer>([](auto& f) {
         f.SetHandle(1);
         f.SetDeliveryId(5);
         f.SetDeliveryTag({0x05});
         f.SetSettled(true);
         f.SetBatchable(true);
       }),
       R"(transfer {"handle":1,"delivery-id":5,"delivery-tag":"05","message-format":0,"settled":true,)"
       R"("more":false,"rcv-settle-mode":"first","batchable":true})"},
      {"disposition accepted", Make<TzeqAMQP1FrameDisposition>([](auto& f) {
         f.SetRole(true);
         f.SetSettled(true);
         f.SetState(std::make_unique<TzeqAMQP1FrameAccepted>());
       }),
       R"(disposition {"role":"receiver","first":0,"settled":true,"state":{"accepted":{}}})"},
      {"disposition rejected", Make<TzeqAMQP1FrameDisposition>([](auto& f) {
         f.SetRole(true);
         f.SetFirst(3);
         f.SetLast(4);
         auto rejected = std::make_unique<TzeqAMQP1FrameRejected>();
         rejected->Error().SetCondition("amqp:decode-error");
         rejected->Error().SetDescription("bad");
         f.SetState(std::move(rejected));
       }),
       R"(disposition {"role":"receiver","first":3,"last":4,"state":{"rejected":{"error":)"
       R"({"condition":"amqp:decode-error","description":"bad"}}}})"},
      {"disposition modified", Make<TzeqAMQP1FrameDisposition>([](auto& f) {
         f.SetRole(true);
         auto modified = std::make_unique<TzeqAMQP1FrameModified>();
         modified->SetDeliveryFailed(true);
         modified->SetMessageAnnotations(R"({"x-opt-a":"b"})");
         f.SetState(std::move(modified));
       }),
       R"(disposition {"role":"receiver","first":0,"state":{"modified":{"delivery-failed":true,)"
       R"("message-annotations":{"x-opt-a":"b"}}}})"},
      {"detach", Make<TzeqAMQP1FrameDetach>([](auto&) {}), R"(detach {"handle":0})"},
      {"detach closed with error", Make<TzeqAMQP1FrameDetach>([](auto& f) {
         f.SetHandle(2);
         f.SetClosed(true);
         f.Error().SetCondition("amqp:not-found");
         f.Error().SetDescription("no queue");
       }),
       R"(detach {"handle":2,"closed":true,"error":{"condition":"amqp:not-found","description":"no queue"}})"},
      {"end with error", Make<TzeqAMQP1FrameEnd>([](auto& f) {
         f.Error().SetCondition("amqp:internal-error");
         f.Error().SetInfo(R"({"k":"v"})");
       }),
       R"(end {"error":{"condition":"amqp:internal-error","info":{"k":"v"}}})"},
      {"close", Make<TzeqAMQP1FrameClose>([](auto&) {}), "close"},
      {"sasl-mechanisms", Make<TzeqAMQP1FrameSaslMechanisms>([](auto& f) {
         f.Fields().AddSymbol("0", "PLAIN");
         f.Fields().AddSymbol("1", "ANONYMOUS");
       }),
       R"(sasl-mechanisms {"sasl-server-mechanisms":["PLAIN","ANONYMOUS"]})"},
      {"sasl-init PLAIN", Make<TzeqAMQP1FrameSaslInit>([](auto& f) {
         f.SetMechanism("PLAIN");
         f.DoInitialResponse("guest", kSecret);
         f.SetHostname("localhost");
       }),
       R"(sasl-init {"mechanism":"PLAIN","initial-response":"***","hostname":"localhost"})"},
      {"sasl-init ANONYMOUS", Make<TzeqAMQP1FrameSaslInit>([](auto& f) { f.SetMechanism("ANONYMOUS"); }),
       R"(sasl-init {"mechanism":"ANONYMOUS"})"},
      {"sasl-challenge", Make<TzeqAMQP1FrameSaslChallenge>([](auto& f) { f.SetChallenge(Text("n1")); }),
       R"(sasl-challenge {"challenge":"6E31"})"},
      {"sasl-response", Make<TzeqAMQP1FrameSaslResponse>([](auto& f) { f.SetResponse(Text(kSecret)); }),
       R"(sasl-response {"response":"***"})"},
      {"sasl-outcome ok", Make<TzeqAMQP1FrameSaslOutcome>([](auto&) {}), R"(sasl-outcome {"code":"ok"})"},
      {"sasl-outcome sys-temp", Make<TzeqAMQP1FrameSaslOutcome>([](auto& f) {
         f.SetCode(amqp1sascSysTemp);
         f.SetAdditionalData({0x01});
       }),
       R"(sasl-outcome {"code":"sys-temp","additional-data":"01"})"},
      {"sasl-outcome of an unknown code",
       Make<TzeqAMQP1FrameSaslOutcome>([](auto& f) { f.SetCode(static_cast<TzeqAMQP1SaslCode>(9)); }),
       R"(sasl-outcome {"code":9})"},
  };
  const std::string secretHex =
      BytesToHex(reinterpret_cast<const std::uint8_t*>(kSecret.data()), kSecret.size());
  for (const auto& c : cases) {
    TzeqAMQP1Frame out;
    out.Body().SetCommandAndFreeOnDestroy(c.Command());
    const std::string outLine = FrameToText(&out);
    EXPECT_EQ(outLine, c.Line) << c.Name << " (going out)";
    TzeqAMQP1Frame in;
    in.Read(out.Write());
    const std::string inLine = FrameToText(&in);
    EXPECT_EQ(inLine, c.Line) << c.Name << " (read back)";
    for (const std::string& line : {outLine, inLine}) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << c.Name;
      EXPECT_EQ(line.find(secretHex), std::string::npos) << c.Name;
      EXPECT_EQ(line.find('\n'), std::string::npos) << c.Name;
    }
  }
}

// Frames from a peer: what the wire carries shows, values this side would
// write as null (or never writes) included; what it leaves null does not.
// A message's header and properties show the fields they carry.
TEST(FrameText, MessageSummaryShowsHeaderAndProperties) {
  TzeqAMQP1Message out("hi");
  out.Header().SetDurable(true);
  out.Header().SetPriority(7);
  out.Properties().SetMessageId("m-1");
  out.Properties().SetReplyTo("replies");
  TzeqAMQP1Message in;
  in.Read(out.Write());
  const std::string text = MessageSummaryText(in);
  EXPECT_NE(text.find(R"(header={"durable":true,"priority":7)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("message-id":"m-1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("reply-to":"replies")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(body=amqp-value "hi")"), std::string::npos) << text;
}

TEST(FrameText, PeerFramesShowWhatCame) {
  const TBytes source = DescribedList(
      0x28, 11,
      Concat({Hex("a1 02 71 31  43  40 40 40 40"), Hex("a3 04"), Text("move"), Hex("40  00 53 26 45"),
              Hex("e0 15 01 a3 12"), Text("amqp:accepted:list"), Hex("a3 05"), Text("queue")}));
  const TBytes target = DescribedList(0x29, 1, "a1 02 71 31");
  const TBytes attach = DescribedList(
      0x12, 10, Concat({Hex("a1 01 6c  43  42  50 00  50 00"), source, target, Hex("40 40 43")}));
  const struct {
    const char* Name;
    TBytes Body;
    std::string Line;
  } cases[] = {
      {"open",
       DescribedList(0x10, 8,
                     "a1 02 63 31  40  70 00 01 00 00  60 00 ff  43  40 40 e0 07 02 a3 01 61 02 62 63"),
       R"(open {"container-id":"c1","max-frame-size":65536,"channel-max":255,"idle-time-out":0,)"
       R"("offered-capabilities":["a","bc"]})"},
      {"begin", DescribedList(0x11, 5, "60 00 00  52 01  70 00 00 08 00  70 00 00 08 00  70 00 00 00 ff"),
       R"(begin {"remote-channel":0,"next-outgoing-id":1,"incoming-window":2048,"outgoing-window":2048,)"
       R"("handle-max":255})"},
      {"attach", attach,
       R"(attach {"name":"l","handle":0,"role":"sender","snd-settle-mode":"unsettled","rcv-settle-mode":"first",)"
       R"("source":{"address":"q1","durable":0,"distribution-mode":"move","default-outcome":{"released":{}},)"
       R"("outcomes":["amqp:accepted:list"],"capabilities":"queue"},"target":{"address":"q1"},)"
       R"("initial-delivery-count":0})"},
      {"flow", DescribedList(0x13, 8, "43 52 64 43 52 64 43 43 52 0a 43"),
       R"(flow {"next-incoming-id":0,"incoming-window":100,"next-outgoing-id":0,"outgoing-window":100,)"
       R"("handle":0,"delivery-count":0,"link-credit":10,"available":0})"},
      {"transfer", DescribedList(0x14, 8, "43 43 a0 01 07 43 42 40 40 00 53 23 c0 03 02 43 44"),
       R"(transfer {"handle":0,"delivery-id":0,"delivery-tag":"07","message-format":0,"settled":false,)"
       R"("state":{"received":{"section-number":0,"section-offset":0}}})"},
      {"disposition", DescribedList(0x15, 5, "41 43 43 41 00 53 24 45"),
       R"(disposition {"role":"receiver","first":0,"last":0,"settled":true,"state":{"accepted":{}}})"},
      {"close", DescribedList(0x18, 1, DescribedList(0x1d, 1, Concat({Hex("a3 08"), Text("amqp:x:y")}))),
       R"(close {"error":{"condition":"amqp:x:y"}})"},
      {"sasl-mechanisms of one symbol", DescribedList(0x40, 1, Concat({Hex("a3 05"), Text("PLAIN")})),
       R"(sasl-mechanisms {"sasl-server-mechanisms":["PLAIN"]})"},
      {"sasl-init",
       DescribedList(0x41, 2,
                     Concat({Hex("a3 05"), Text("PLAIN"), Hex("a0 0f"), Text(std::string("\0guest\0", 7)),
                             Text("pw-pw-pw")})),
       R"(sasl-init {"mechanism":"PLAIN","initial-response":"***"})"},
      {"sasl-outcome", DescribedList(0x44, 1, "50 01"), R"(sasl-outcome {"code":"auth"})"},
  };
  for (const auto& c : cases) {
    TzeqAMQP1Frame in;
    ASSERT_NO_THROW(in.Read(FrameBytes(c.Body))) << c.Name;
    EXPECT_EQ(FrameToText(&in), c.Line) << c.Name;
  }
}

// What a peer put into a frame is shown, never obeyed: the line has no
// control character and no invalid UTF-8, and a huge field does not make a
// huge line.
TEST(FrameText, HostilePeerFramesMakeOneBoundedCleanLine) {
  const std::string hostile =
      "\x1b[2J\x07\r\n\xff\xc0\xaf \xc2\x9b"
      "31m";
  const std::string huge(1 << 20, 'h');
  const auto str32 = [](const std::string& aText) {
    const auto n = static_cast<std::uint32_t>(aText.size());
    return Concat({Hex("b1"),
                   TBytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                   Text(aText)});
  };
  const struct {
    const char* Name;
    TBytes Body;
  } cases[] = {
      {"close with a hostile description",
       DescribedList(0x18, 1,
                     DescribedList(0x1d, 2, Concat({Hex("a3 08"), Text("amqp:x:y"), str32(hostile)})))},
      {"open with a container-id of 1 MiB", DescribedList(0x10, 1, str32(huge))},
      {"open with a hostile container-id", DescribedList(0x10, 1, str32(hostile))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TzeqAMQP1Frame in;
    ASSERT_NO_THROW(in.Read(FrameBytes(c.Body)));
    const std::string line = FrameToText(&in);
    EXPECT_LE(line.size(), kFrameTextLimit + 40);
    EXPECT_TRUE(IsUTF8Text(TBytes(line.begin(), line.end()))) << line;
    for (const char ch : line) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_FALSE(b < 0x20 || b == 0x7F) << line;
    }
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << "a C1 control: " << line;
  }
}

}  // namespace
}  // namespace zeq
