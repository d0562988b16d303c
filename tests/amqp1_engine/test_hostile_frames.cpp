// Frames a hostile or broken peer sends: a performative the engine cannot
// act on (a descriptor it does not know, one of the wrong kind, a body that
// is not a list) closes the connection with amqp:decode-error, a frame whose
// data offset does not fit with amqp:connection:framing-error; the symbolic
// descriptors the standard allows in place of the codes are taken as the
// codes are. One row per behaviour, each against a fresh scripted peer.
#include <algorithm>
#include <chrono>

#include "engine_test_util.h"

namespace zeq::enginetest {
namespace {

constexpr const char* kDecodeError = "amqp:decode-error";
constexpr const char* kFramingError = "amqp:connection:framing-error";

// A value described by the symbol aName.
TBytes SymDescribed(const std::string& aName, const TBytes& aBody) {
  return Cat({{0x00}, Sym8(aName), aBody});
}

// The condition of the error in the close the client wrote last; empty when
// its last frame is no close with an error.
std::string WrittenCloseCondition(const TBytes& aWritten) {
  std::size_t at = 0;
  TBytes last;
  while (at + 8 <= aWritten.size()) {
    if (aWritten[at] == 'A') {  // a protocol header
      at += 8;
      continue;
    }
    const std::uint32_t size = (std::uint32_t(aWritten[at]) << 24) | (std::uint32_t(aWritten[at + 1]) << 16) |
                               (std::uint32_t(aWritten[at + 2]) << 8) | std::uint32_t(aWritten[at + 3]);
    if (size < 8 || at + size > aWritten.size()) break;
    last.assign(aWritten.begin() + static_cast<std::ptrdiff_t>(at + 4u * aWritten[at + 4]),
                aWritten.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  // 00 53 18 <list> 00 53 1d <list> a3 <n> <condition>
  if (last.size() < 3 || last[0] != 0x00 || last[1] != 0x53 || last[2] != 0x18) return {};
  const TBytes error = {0x00, 0x53, 0x1d};
  auto found = std::search(last.begin(), last.end(), error.begin(), error.end());
  if (found == last.end()) return {};
  std::size_t p = static_cast<std::size_t>(found - last.begin()) + 3;
  if (p < last.size() && last[p] == 0xc0) p += 3;
  if (p < last.size() && last[p] == 0xd0) p += 9;
  if (p + 2 > last.size() || last[p] != 0xa3) return {};
  const std::size_t n = last[p + 1];
  if (p + 2 + n > last.size()) return {};
  return std::string(last.begin() + static_cast<std::ptrdiff_t>(p + 2),
                     last.begin() + static_cast<std::ptrdiff_t>(p + 2 + n));
}

enum TStage {
  stOpened,     // after the peer's header and open
  stHeader,     // after the peer's AMQP header, before its open
  stSaslHeader  // after the peer's SASL header
};

struct THostileCase {
  const char* Name;
  TStage Stage;
  TBytes Input;
  const char* Condition;  // the close's condition ("": none can be written); nullptr: accepted
  const char* Event;      // accepted: the event the frame gives
};

TEST(HostileFrames, EachClosesWithItsConditionOrIsTaken) {
  const TBytes openFields = List8({Str8("peer"), Null(), UInt(65536), UShort(100), UInt(30000)});
  const TBytes beginFields = List8({UShort(7), UInt(1), UInt(100), UInt(100), UInt(7)});
  const THostileCase cases[] = {
      // Performatives the engine cannot act on.
      {"unknown ulong descriptor", stOpened, Frame(0, 0, Described(0x99, List8({Null()}))), kDecodeError, ""},
      {"ulong descriptor of another domain", stOpened,
       Frame(0, 0, Cat({{0x00, 0x80, 0, 0, 0x01, 0x37, 0, 0, 0, 0x11}, beginFields})), kDecodeError, ""},
      {"unknown symbolic descriptor", stOpened, Frame(0, 0, SymDescribed("vendor:thing:list", beginFields)),
       kDecodeError, ""},
      {"string descriptor", stOpened, Frame(0, 0, Cat({{0x00}, Str8("amqp:begin:list"), beginFields})),
       kDecodeError, ""},
      {"list descriptor", stOpened, Frame(0, 0, Cat({{0x00}, List8({UInt(0x11)}), beginFields})),
       kDecodeError, ""},
      {"known descriptor that is no performative", stOpened, Frame(0, 0, Described(0x24, {0x45})),
       kDecodeError, ""},
      {"SASL performative in an AMQP frame", stOpened, Frame(0, 0, Described(0x44, List8({UByte(0)}))),
       kDecodeError, ""},
      {"body not a list (string)", stOpened, Frame(0, 0, Described(0x11, Str8("abc"))), kDecodeError, ""},
      {"body not a list (null)", stOpened, Frame(0, 0, Described(0x11, Null())), kDecodeError, ""},
      {"body not a list (map)", stOpened, Frame(0, 0, Described(0x18, {0xc1, 0x01, 0x00})), kDecodeError, ""},
      {"body not described", stOpened, Frame(0, 0, Null()), kDecodeError, ""},
      {"open with unknown descriptor", stHeader, Frame(0, 0, Described(0x19, openFields)), kDecodeError, ""},
      // During SASL no close can be sent: the failure is reported, the
      // connection dropped.
      {"unknown SASL descriptor", stSaslHeader, Frame(1, 0, Described(0x45, List8({Null()}))), "", ""},
      {"SASL outcome whose body is no list", stSaslHeader, Frame(1, 0, Described(0x44, UByte(0))), "", ""},
      // Frames whose data offset does not fit.
      {"doff 0", stOpened, {0, 0, 0, 8, 0, 0, 0, 0}, kFramingError, ""},
      {"doff 1", stOpened, Cat({{0, 0, 0, 12, 1, 0, 0, 0}, {0x00, 0x53, 0x17, 0x45}}), kFramingError, ""},
      {"doff beyond the frame", stOpened, Cat({{0, 0, 0, 12, 4, 0, 0, 0}, {0x00, 0x53, 0x17, 0x45}}),
       kFramingError, ""},
      {"doff 255 in a small frame", stHeader, Cat({{0, 0, 0, 16, 255, 0, 0, 0}, TBytes(8, 0x40)}),
       kFramingError, ""},
      // Symbolic descriptors stand for the codes.
      {"symbolic open", stHeader, Frame(0, 0, SymDescribed("amqp:open:list", openFields)), nullptr,
       "connect:peer"},
      {"symbolic begin", stOpened, Frame(0, 0, SymDescribed("amqp:begin:list", beginFields)), nullptr,
       "begin:7"},
      {"symbolic close with symbolic error", stOpened,
       Frame(0, 0,
             SymDescribed("amqp:close:list",
                          List8({SymDescribed("amqp:error:list", List8({Sym8("amqp:internal-error")}))}))),
       nullptr, "close:amqp:internal-error"},
      {"symbolic SASL mechanisms and outcome", stSaslHeader,
       Cat({Frame(1, 0, SymDescribed("amqp:sasl-mechanisms:list", List8({SymArray8({"PLAIN"})}))),
            Frame(1, 0, SymDescribed("amqp:sasl-outcome:list", List8({UByte(0)})))}),
       nullptr, "sasl:0:"},
  };
  for (const THostileCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestClient client;
    TRecorder rec(client);
    client.AMQPOptions().SetIdleTimeout(0);
    if (c.Stage == stSaslHeader) {
      client.AMQPOptions().Authentication().SetUsername("u");
      client.AMQPOptions().Authentication().SetPassword("p");
    } else {
      client.AMQPOptions().Authentication().SetAuthType(amqp1authNone);
    }
    client.Connect();
    if (c.Stage == stOpened)
      rec.Feed(Cat({kAMQPHeader, PeerOpen()}));
    else
      rec.Feed(c.Stage == stHeader ? kAMQPHeader : kSASLHeader);
    rec.ClearWrites();
    rec.ClearEvents();

    const auto start = std::chrono::steady_clock::now();
    rec.Feed(c.Input);
    if (c.Condition != nullptr && *c.Condition == 0) {
      EXPECT_TRUE(rec.Writes().empty());
      ASSERT_EQ(rec.Events().size(), 1u);
      EXPECT_EQ(rec.Events().front().rfind("exception:", 0), 0u) << rec.Events().front();
    } else if (c.Condition != nullptr) {
      ASSERT_TRUE(rec.WaitForWrites(1, 2000));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
      EXPECT_EQ(WrittenCloseCondition(rec.Written()), c.Condition);
      ASSERT_FALSE(rec.Events().empty());
      EXPECT_EQ(rec.Events().front().rfind("exception:", 0), 0u) << rec.Events().front();
    } else {
      EXPECT_EQ(WrittenCloseCondition(rec.Written()), "");
      ASSERT_FALSE(rec.Events().empty());
      EXPECT_EQ(rec.Events().front().rfind(c.Event, 0), 0u) << rec.Events().front();
    }
  }
}

}  // namespace
}  // namespace zeq::enginetest
