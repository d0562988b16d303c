// The frame layer and the connection, session and SASL performatives.
#include <gtest/gtest.h>

#include <functional>

#include "amqp1_test_util.h"
#include "zeqAMQP1_Frames.h"

namespace zeq {
namespace {

using test::Concat;
using test::Hex;
using test::Text;
using test::ToHex;

// Decodes a described value (starting at its 0x00) through the registry.
template <class T>
std::unique_ptr<T> Decode(const TBytes& aBytes, int* aRemaining = nullptr) {
  // ReadDescribedList expects the leading 0x00 to be gone already, so the format code is read
  // first. The object's class follows from the descriptor in the bytes, not from T, which is why
  // the result still has to be cast.
  TzeqAMQP1ByteArray b(aBytes);
  EXPECT_EQ(ReadFormatCode(b), 0x00);
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = b.ReadDescribedList();
  if (aRemaining) *aRemaining = b.Remaining();
  // A decoder that yields another class, or none, makes the cast null. The expectation then prints
  // the bytes in hex and the function returns null, but the calling test goes on running.
  T* typed = dynamic_cast<T*>(object.get());
  EXPECT_NE(typed, nullptr) << ToHex(aBytes);
  // Ownership moves to the typed pointer only after this check. On a mismatch the base pointer
  // still holds the object and frees it on return; releasing earlier would leak it.
  if (!typed) return nullptr;
  (void)object.release();
  return std::unique_ptr<T>(typed);
}

// A frame's bytes around a body.
TBytes FrameBytes(const TBytes& aBody, std::uint8_t aType = 0, std::uint16_t aChannel = 0) {
  // The size field counts the eight header bytes as well as the body: a 4-byte body gives 12, sent
  // as 00 00 00 0c. The fixed 0x02 after it is the data offset in 4-byte words, so the body starts
  // at byte 8.
  const auto size = static_cast<std::uint32_t>(8 + aBody.size());
  return Concat({TBytes{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0x02, aType,
                        static_cast<std::uint8_t>(aChannel >> 8), static_cast<std::uint8_t>(aChannel)},
                 aBody});
}

// Runs the callable and returns the text of what it threw. When nothing is thrown the marker text
// comes back, so a comparison with an expected message fails and shows why.
std::string ErrorText(const std::function<void()>& aRun) {
  try {
    aRun();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// ---------------------------------------------------------------------------
// Frame layer

TEST(Frame, EmptyFrameIsAHeartbeat) {
  // Nine bytes: a frame whose size field says 8, and one stray ee belonging to whatever follows.
  // Reading to the end of the array instead of the given length would leave 0 bytes and fail the
  // Remaining check.
  TzeqAMQP1ByteArray in(Hex("00 00 00 08 02 00 00 00 ee"));
  TzeqAMQP1Frame frame;
  EXPECT_EQ(frame.Read(in, 8), 8u);
  EXPECT_EQ(in.Remaining(), 1);  // exactly the frame's bytes were consumed
  EXPECT_EQ(frame.Header().Size(), 8u);
  EXPECT_EQ(frame.Header().Doff(), 2u);
  EXPECT_EQ(frame.Header().FrameType(), amqp1ftAMQP);
  EXPECT_EQ(frame.Header().Channel(), 0);
  EXPECT_EQ(frame.Body().Command(), nullptr);
  EXPECT_TRUE(frame.GetRemainingBytes().empty());
  EXPECT_FALSE(frame.Async());

  // With no command set, the write side yields the bare header, the same eight bytes as read above
  // without the ee.
  TzeqAMQP1Frame empty;
  EXPECT_EQ(ToHex(empty.Write()), "00 00 00 08 02 00 00 00");
}

TEST(Frame, WrittenFrameCarriesLengthTypeAndChannel) {
  TzeqAMQP1FrameOpen open;
  open.SetContainerId("c");
  TzeqAMQP1Frame frame;
  frame.Header().SetChannel(3);
  // The body gets the address of a stack object, so it must not delete it.
  // SetCommandAndFreeOnDestroy, used further down, is the way to hand a command over for good.
  frame.Body().SetCommand(&open);
  const TBytes bytes = frame.Write();
  const TBytes body = open.Write();
  EXPECT_EQ(bytes.size(), 8 + body.size());
  // Size is looked at after Write, which has to have stored the total length in the header by
  // then.
  EXPECT_EQ(frame.Header().Size(), bytes.size());
  // Eleven bytes cover the header and the start of the performative: size, data offset 02, type
  // 00, channel 00 03, then 00 53 10 for open. Writing the size as three zero bytes and one cast
  // byte holds because this frame is shorter than 256 bytes.
  EXPECT_EQ(ToHex(TBytes(bytes.begin(), bytes.begin() + 11)),
            ToHex(Concat({Hex("00 00 00"), TBytes{static_cast<std::uint8_t>(bytes.size())},
                          Hex("02 00 00 03 00 53 10")})));

  TzeqAMQP1FrameSaslInit init;
  TzeqAMQP1Frame sasl;
  sasl.Header().SetFrameType(amqp1ftSASL);
  sasl.Body().SetCommand(&init);
  // Byte 5 is the frame type: bytes 0 to 3 hold the size, byte 4 the data offset, bytes 6 and 7
  // the channel.
  EXPECT_EQ(sasl.Write()[5], 0x01);

  // The frame decodes what it wrote; the body owns the decoded command.
  TzeqAMQP1Frame back;
  back.Read(TBytes(bytes));
  EXPECT_EQ(back.Header().Channel(), 3);
  EXPECT_TRUE(back.Body().FreeCommandOnDestroy());
  ASSERT_NE(back.Body().CommandAs<TzeqAMQP1FrameOpen>(), nullptr);
  EXPECT_EQ(back.Body().CommandAs<TzeqAMQP1FrameOpen>()->ContainerId(), "c");
  EXPECT_EQ(back.Body().Command()->DescriptorCode(), 0x10);
  TzeqAMQP1Frame owner;
  // The owning route takes a unique_ptr. The close it carries encodes to 7 bytes, so the size
  // written below is 8 + 7 = 15, or 0f.
  owner.Body().SetCommandAndFreeOnDestroy(std::make_unique<TzeqAMQP1FrameClose>());
  EXPECT_TRUE(owner.Body().FreeCommandOnDestroy());
  EXPECT_EQ(ToHex(owner.Write()), "00 00 00 0f 02 00 00 00 00 53 18 c0 02 01 40");
  // Extraction hands the decoded command to the caller and leaves the body with null. Without that
  // reset both would own the object and it would be freed twice.
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> taken = back.Body().ExtractCommand();
  EXPECT_NE(taken, nullptr);
  EXPECT_EQ(back.Body().Command(), nullptr);
}

TEST(Frame, ExtendedHeaderIsSkipped) {
  // The data offset here is 3, so the body starts at 3 * 4 = 12 and de ad be ef is extended
  // header. The size 0x10 covers the 12 header bytes and this 4-byte body. A reader that assumed
  // an 8-byte header would take de for the format code.
  const TBytes body = Hex("00 53 18 45");
  TBytes bytes = Concat({Hex("00 00 00 10 03 00 00 00 de ad be ef"), body});
  TzeqAMQP1Frame frame;
  EXPECT_EQ(frame.Read(TBytes(bytes)), 16u);
  EXPECT_NE(frame.Body().CommandAs<TzeqAMQP1FrameClose>(), nullptr);
}

TEST(Frame, BodiesWithoutCommand) {
  // Unknown descriptor: no command, nothing raised.
  TzeqAMQP1Frame unknown;
  // Descriptor 0x99 has no class in the registry. The receiver has to pass over such a body
  // quietly, unlike the malformed ones in the next test.
  unknown.Read(FrameBytes(Hex("00 53 99 c0 01 00")));
  EXPECT_EQ(unknown.Body().Command(), nullptr);
  // Another format code: no command either.
  TzeqAMQP1Frame other;
  // a1 is a valid format code, a short string, but not the 0x00 that opens a described value.
  // Compare the body 01 in the next test, which is no format code and raises.
  other.Read(FrameBytes(Hex("a1 01 61")));
  EXPECT_EQ(other.Body().Command(), nullptr);
}

// One malformed input and the exact error it must give. Amqp tells the two exception types apart:
// true for TzeqAMQP1Exception, raised when the header breaks a framing rule, false for the general
// Exception, raised when bytes run out or a format code is unknown.
struct FrameErrorCase {
  const char* Name;
  TBytes Bytes;
  std::string Message;
  bool Amqp;
};

TEST(Frame, MalformedFramesRaise) {
  // The header cases break one relation each: a size of 16 with 12 bytes present, or an offset of
  // 3 words, 12 bytes, in a frame of 8. In the cut-short case the frame header is consistent, but
  // the list inside claims 0x10 bytes and 4 follow, so the failure comes from decoding the body.
  const std::vector<FrameErrorCase> cases = {
      {"not a format code", FrameBytes(Hex("01")), "Invalid Data Type: 1.", false},
      {"frame type 2", FrameBytes(Hex("00 53 18 45"), 2), "Invalid Frame Type: 2.", true},
      {"doff below 2", Hex("00 00 00 08 01 00 00 00"), "Invalid Data Offset: 1.", true},
      {"size below the header", Hex("00 00 00 04 02 00 00 00"), "Invalid Frame Size: 4.", true},
      {"size beyond the bytes", Hex("00 00 00 10 02 00 00 00 00 53 18 45"), "Invalid Frame Size: 16.", true},
      {"doff beyond the size", Hex("00 00 00 08 03 00 00 00"), "Invalid Frame Size: 8.", true},
      {"short header", Hex("00 00 00"), "The Buffer is too small!!!.", false},
      {"performative cut short", FrameBytes(Hex("00 53 10 c0 10 02 a1 05 61")), "The Buffer is too small!!!.",
       false},
  };
  for (const auto& c : cases) {
    TzeqAMQP1Frame frame;
    try {
      frame.Read(TBytes(c.Bytes));
      // Reached only when Read returned normally. ADD_FAILURE does not stop the test, so the
      // remaining cases still run.
      ADD_FAILURE() << c.Name;
    } catch (const TzeqAMQP1Exception& e) {
      // Handlers are tried in order. The protocol type has to stand before the broader Exception,
      // or that one could catch it and the Amqp flag would check nothing.
      EXPECT_TRUE(c.Amqp) << c.Name;
      EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
    } catch (const Exception& e) {
      EXPECT_FALSE(c.Amqp) << c.Name;
      EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
    }
  }
  // The caller promises 8 bytes but the array holds 5, so the read has to raise instead of
  // returning a partly filled frame.
  TzeqAMQP1ByteArray shortInput(Hex("00 00 00 08 02"));
  TzeqAMQP1Frame frame;
  EXPECT_THROW(frame.Read(shortInput, 8), Exception);
}

// ---------------------------------------------------------------------------
// Connection and session performatives

TEST(Connection, CloseAndEndCarryTheirError) {
  TzeqAMQP1FrameClose close;
  // Error() can be reached at once without creating anything. While it is empty the field goes out
  // as the null 40, which keeps the list at one field: size 2, count 1.
  EXPECT_TRUE(close.IsEmptyError());
  EXPECT_EQ(ToHex(close.Write()), "00 53 18 c0 02 01 40");
  close.Error().SetCondition("amqp:internal-error");
  EXPECT_FALSE(close.IsEmptyError());
  const TBytes cond = Concat({Hex("a3 13"), Text("amqp:internal-error")});
  // A list8 size counts the byte after it, the field count, plus the fields. Here that is 1 + 21
  // for the condition + 2 nulls = 24, or 0x18. The close around it has 1 + 29 = 30, or 0x1e.
  const TBytes error = Concat({Hex("00 53 1d c0 18 03"), cond, Hex("40 40")});
  EXPECT_EQ(ToHex(close.Write()), ToHex(Concat({Hex("00 53 18 c0 1e 01"), error})));

  TzeqAMQP1FrameEnd end;
  // Setting the description alone is enough to make the error non-empty. The condition is still
  // written as a3 00, while the unset info becomes a null.
  end.Error().SetDescription("bye");  // no condition: the empty symbol
  EXPECT_EQ(ToHex(end.Write()), "00 53 17 c0 0f 01 00 53 1d c0 09 03 a3 00 a1 03 62 79 65 40");

  auto back = Decode<TzeqAMQP1FrameClose>(Concat({Hex("00 53 18 c0 1e 01"), error}));
  EXPECT_EQ(back->Error().Condition(), "amqp:internal-error");
  EXPECT_EQ(back->Error().Description(), "");
  // The info map in this input has string keys (a1). The reader accepts them and yields plain
  // JSON, although the writer sends this map with symbol keys, as the Maps test shows.
  auto info = Decode<TzeqAMQP1FrameError>(Hex("00 53 1d c0 0e 03 a3 01 78 40 c1 07 02 a1 01 61 a1 01 62"));
  EXPECT_EQ(info->Info(), R"({"a":"b"})");
}

// One map-carrying class behind a common signature, so a single loop can check classes whose
// setters have different names. SymbolKeys picks which of the two expected encodings must appear.
struct MapKeysCase {
  const char* Name;
  std::function<TBytes(const std::string&)> Write;  // the object with the map set to the JSON text given
  bool SymbolKeys;
};

// Maps typed as fields (properties, error info, node properties), as
// annotations or as a filter-set are keyed by symbols; application-properties
// by strings.
TEST(Maps, KeysGoOutAsTheStandardTypesThem) {
  const std::vector<MapKeysCase> cases = {
      {"open properties",
       [](const std::string& m) {
         TzeqAMQP1FrameOpen o;
         o.SetProperties(m);
         return o.Write();
       },
       true},
      {"begin properties",
       [](const std::string& m) {
         TzeqAMQP1FrameBegin o;
         o.SetProperties(m);
         return o.Write();
       },
       true},
      {"attach properties",
       [](const std::string& m) {
         TzeqAMQP1FrameAttach o;
         o.SetProperties(m);
         return o.Write();
       },
       true},
      {"flow properties",
       [](const std::string& m) {
         TzeqAMQP1FrameFlow o;
         o.SetProperties(m);
         return o.Write();
       },
       true},
      {"error info",
       [](const std::string& m) {
         TzeqAMQP1FrameError o;
         o.SetCondition("c");
         o.SetInfo(m);
         return o.Write();
       },
       true},
      {"source filter",
       [](const std::string& m) {
         TzeqAMQP1FrameSource o;
         o.SetFilter(m);
         return o.Write();
       },
       true},
      {"source node properties",
       [](const std::string& m) {
         TzeqAMQP1FrameSource o;
         o.SetDynamicNodeProperties(m);
         return o.Write();
       },
       true},
      {"target node properties",
       [](const std::string& m) {
         TzeqAMQP1FrameTarget o;
         o.SetDynamicNodeProperties(m);
         return o.Write();
       },
       true},
      {"modified annotations",
       [](const std::string& m) {
         TzeqAMQP1FrameModified o;
         o.SetMessageAnnotations(m);
         return o.Write();
       },
       true},
      {"delivery annotations",
       [](const std::string& m) {
         TzeqAMQP1FrameDeliveryAnnotations o;
         o.SetJSONValue(m);
         return o.Write();
       },
       true},
      {"message annotations",
       [](const std::string& m) {
         TzeqAMQP1Frame_MessageAnnotations o;
         o.SetJSONValue(m);
         return o.Write();
       },
       true},
      {"footer",
       [](const std::string& m) {
         TzeqAMQP1FrameFooter o;
         o.SetJSONValue(m);
         return o.Write();
       },
       true},
      {"application properties",
       [](const std::string& m) {
         TzeqAMQP1FrameApplicationProperties o;
         o.SetJSONValue(m);
         return o.Write();
       },
       false},
  };
  // The two encodings differ in the key constructors alone: a3 for symbols, a1 for strings. The
  // count 04 covers keys and values, and the size 0x0c is 1 + 3 + 3 + 3 + 2. The values stay a
  // string and a small integer (54 05) in both.
  const std::string symbolKeyed = ToHex(Hex("c1 0c 04 a3 01 6b a1 01 76 a3 01 6e 54 05"));
  const std::string stringKeyed = ToHex(Hex("c1 0c 04 a1 01 6b a1 01 76 a1 01 6e 54 05"));
  for (const auto& c : cases) {
    const std::string written = ToHex(c.Write(R"({"k":"v","n":5})"));
    // The map is searched for inside the whole encoding because its position and the fields around
    // it differ from class to class.
    EXPECT_NE(written.find(c.SymbolKeys ? symbolKeyed : stringKeyed), std::string::npos)
        << c.Name << ": " << written;
  }
}

TEST(Connection, ErrorFieldMustBeAnErrorRecord) {
  // The number in the message is the index of the refused field. Here field 0 is an empty string
  // where an error record belongs.
  EXPECT_EQ(ErrorText([] { Decode<TzeqAMQP1FrameClose>(Hex("00 53 18 c0 03 01 a1 00")); }),
            "Invalid Index Value: 0.");
  // A described value is not enough either: 00 53 18 45 is a well-formed close, but not an error.
  EXPECT_EQ(ErrorText([] { Decode<TzeqAMQP1FrameEnd>(Hex("00 53 17 c0 05 01 00 53 18 45")); }),
            "Invalid Index Value: 0.");
  // End has a single field. The null in field 0 passes, and the extra value after it is refused
  // with index 1.
  EXPECT_EQ(ErrorText([] { Decode<TzeqAMQP1FrameEnd>(Hex("00 53 17 c0 03 02 40 41")); }),
            "Invalid Index Value: 1.");
}

TEST(Connection, OpenAsTheClientSendsIt) {
  TzeqAMQP1FrameOpen open;
  // The prefix has 9 characters and the padding 32, which gives 41, the 0x29 in the expected
  // string header below.
  const std::string id = "Tarnwick-" + std::string(32, 'A');
  open.SetContainerId(id);
  open.SetHostname("localhost");
  open.SetMaxFrameSize(2147483647);
  open.SetChannelMax(255);
  open.SetIdleTimeout(60000);
  const TBytes fields =
      Concat({Hex("a1 29"), Text(id), Hex("a1 09"), Text("localhost"), Hex("70 7f ff ff ff"), Hex("60 00 ff"),
              Hex("70 00 00 ea 60"), TBytes(5, 0x40)});
  // The size byte is fields.size() + 1 because it also counts the field-count byte: 72 + 1 = 73.
  // Ten fields are written, the five unset ones at the end as nulls.
  EXPECT_EQ(ToHex(open.Write()),
            ToHex(Concat({Hex("00 53 10 c0"), TBytes{static_cast<std::uint8_t>(fields.size() + 1)}, Hex("0a"),
                          fields})));
  // Zero means no timeout and is sent as null, not as a number. Five nulls follow the idle
  // timeout, so it is the sixth byte from the end; an encoded zero would put 43 or 00 there.
  open.SetIdleTimeout(0);
  const TBytes noIdle = open.Write();
  EXPECT_EQ(noIdle[noIdle.size() - 6], 0x40);
}

TEST(Connection, OpenReceivedKeepsDefaults) {
  // A list may stop early. Fields that were not sent keep the values the object was built with, so
  // a peer sending just its container-id is taken to accept the largest frame and channel numbers.
  auto only = Decode<TzeqAMQP1FrameOpen>(Hex("00 53 10 c0 05 01 a1 02 69 64"));
  EXPECT_EQ(only->ContainerId(), "id");
  EXPECT_EQ(only->MaxFrameSize(), 4294967295u);
  EXPECT_EQ(only->ChannelMax(), 65535);
  EXPECT_EQ(only->IdleTimeout(), 0u);

  struct Case {
    std::string MaxFrame, Idle;
    std::uint32_t MaxFrameValue, IdleValue;
  };
  // Unsigned integers have three wire forms: 43 for zero, 52 with one byte and 70 with four.
  // Between them the rows use all three, and 52 80 has to read as 128, not as a negative number.
  for (const auto& c : std::vector<Case>{{"52 80", "43", 128, 0}, {"70 00 01 00 00", "52 10", 65536, 16}}) {
    const TBytes fields = Concat({Hex("a1 00 40"), Hex(c.MaxFrame), Hex("60 00 07"), Hex(c.Idle)});
    auto open = Decode<TzeqAMQP1FrameOpen>(Concat(
        {Hex("00 53 10 c0"), TBytes{static_cast<std::uint8_t>(fields.size() + 1)}, Hex("05"), fields}));
    EXPECT_EQ(open->MaxFrameSize(), c.MaxFrameValue);
    EXPECT_EQ(open->IdleTimeout(), c.IdleValue);
    EXPECT_EQ(open->ChannelMax(), 7);
  }

  // Capabilities arrive as arrays of symbols, properties as maps.
  const TBytes fields =
      Concat({Hex("a1 00 40 40 40 40 40 40"), Hex("e0 0d 02 a3 04 61 62 63 64 05 65 66 67 68 69"),
              Hex("40 c1 0b 02 a3 04 6b 65 79 31 a1 02 76 31")});
  // In the array e0 0d 02 a3 the constructor a3 is given once for both elements, which follow as
  // bare length and text: 1 + 1 + 5 + 6 = 13, or 0x0d. The string and six nulls ahead of it make
  // the offered capabilities the eighth of ten fields.
  auto open = Decode<TzeqAMQP1FrameOpen>(
      Concat({Hex("00 53 10 c0"), TBytes{static_cast<std::uint8_t>(fields.size() + 1)}, Hex("0a"), fields}));
  EXPECT_EQ(open->OfferedCapabilities(), R"(["abcd","efghi"])");
  EXPECT_EQ(open->DesiredCapabilities(), "");
  EXPECT_EQ(open->Properties(), R"({"key1":"v1"})");

  // A container-id sent as a symbol is refused.
  EXPECT_EQ(ErrorText([] { Decode<TzeqAMQP1FrameOpen>(Hex("00 53 10 c0 04 01 a3 01 78")); }),
            "Invalid Format Code: 163.");
}

TEST(Connection, BeginSentAndReceived) {
  TzeqAMQP1FrameBegin begin;
  // The remote channel is left unset and goes out as null, while a next-outgoing-id of 0 goes out
  // as 43. The two must not be mixed up: null says there is no channel to answer, 43 is a real
  // value.
  begin.SetNextOutgoingId(0);
  begin.SetIncomingWindow(65535);
  begin.SetOutgoingWindow(65535);
  begin.SetHandleMax(1023);
  EXPECT_EQ(ToHex(begin.Write()),
            "00 53 11 c0 15 08 40 43 70 00 00 ff ff 70 00 00 ff ff 70 00 00 03 ff 40 40 40");

  auto back = Decode<TzeqAMQP1FrameBegin>(
      Hex("00 53 11 c0 12 08 60 00 02 52 01 43 52 09 40 40 40 c1 05 02 a1 01 6b 41"));
  EXPECT_EQ(back->RemoteChannel(), 2);
  EXPECT_EQ(back->NextOutgoingId(), 1u);
  EXPECT_EQ(back->IncomingWindow(), 0u);
  EXPECT_EQ(back->OutgoingWindow(), 9u);
  // The handle-max field was null in the input, which counts as not sent and leaves the default in
  // place.
  EXPECT_EQ(back->HandleMax(), 4294967295u);
  EXPECT_EQ(back->DesiredCapabilities(), "");
  // The boolean 41 in the map comes out as the JSON string "true", not as a JSON boolean.
  EXPECT_EQ(back->Properties(), R"({"k":"true"})");
}

// ---------------------------------------------------------------------------
// SASL

TEST(Sasl, InitCarriesThePlainResponse) {
  TzeqAMQP1FrameSaslInit init;
  // DoInitialResponse returns the response and also stores it, as the next line shows. The layout
  // is a zero byte, the user, a zero byte, the password; both zeros stay when either part is
  // empty.
  EXPECT_EQ(ToHex(init.DoInitialResponse("u", "p")), "00 75 00 70");
  EXPECT_EQ(ToHex(init.InitialResponse()), "00 75 00 70");
  EXPECT_EQ(ToHex(TzeqAMQP1FrameSaslInit().DoInitialResponse("", "pw")), "00 00 70 77");
  EXPECT_EQ(ToHex(TzeqAMQP1FrameSaslInit().DoInitialResponse("me", "")), "00 6d 65 00");
  init.SetMechanism("PLAIN");
  init.SetHostname("localhost");
  EXPECT_EQ(ToHex(init.Write()), ToHex(Concat({Hex("00 53 41 c0 19 03 a3 05"), Text("PLAIN"),
                                               Hex("a0 04 00 75 00 70 a1 09"), Text("localhost")})));
  // An empty host name is written as null, so the last byte becomes 40.
  init.SetHostname("");
  EXPECT_EQ(init.Write().back(), 0x40);
  // An empty response, in contrast, stays a present but empty binary, a0 00. The size drops to 1 +
  // 7 + 2 + 1 = 11, or 0b.
  init.SetInitialResponse({});
  EXPECT_EQ(ToHex(init.Write()),
            ToHex(Concat({Hex("00 53 41 c0 0b 03 a3 05"), Text("PLAIN"), Hex("a0 00 40")})));
}

TEST(Sasl, MechanismsOffered) {
  // Field is the encoded mechanisms array; the three flags are what the decoded object must then
  // report.
  struct Case {
    const char* Name;
    std::string Field;
    bool Plain, Anonymous, External;
  };
  // Names are matched with regard to case, so "plain" sets nothing. EXTERNAL comes with the long
  // symbol form b3 and its four-byte length. Arrays holding strings or integers decode without
  // raising and leave the three flags false.
  const std::vector<Case> cases = {
      {"plain and anonymous", "e0 12 02 a3 05 50 4c 41 49 4e 09 41 4e 4f 4e 59 4d 4f 55 53", true, true,
       false},
      {"lower case", "e0 08 01 a3 05 70 6c 61 69 6e", false, false, false},
      {"external in sym32", "e0 0e 01 b3 00 00 00 08 45 58 54 45 52 4e 41 4c", false, false, true},
      {"not symbols", "e0 06 01 a1 03 61 62 63", false, false, false},
      {"ints", "e0 03 01 54 05", false, false, false},
  };
  for (const auto& c : cases) {
    const TBytes field = Hex(c.Field);
    auto m = Decode<TzeqAMQP1FrameSaslMechanisms>(
        Concat({Hex("00 53 40 c0"), TBytes{static_cast<std::uint8_t>(field.size() + 1)}, Hex("01"), field}));
    EXPECT_EQ(m->Plain(), c.Plain) << c.Name;
    EXPECT_EQ(m->Anonymous(), c.Anonymous) << c.Name;
    EXPECT_EQ(m->_External(), c.External) << c.Name;
  }
  // A single symbol in place of an array of one is the one mechanism offered.
  auto single = Decode<TzeqAMQP1FrameSaslMechanisms>(Hex("00 53 40 c0 08 01 a3 05 50 4c 41 49 4e"));
  EXPECT_TRUE(single->Plain());
  EXPECT_FALSE(single->Anonymous());
  // The lone symbol is stored as a list with one entry, so the JSON has the same shape as for a
  // real array.
  EXPECT_EQ(single->Fields().AsJSON(), R"(["PLAIN"])");

  TzeqAMQP1FrameSaslMechanisms offer;
  // The first argument names the entry by its position. After the round trip these names are gone
  // and the JSON is an array in the order of adding.
  offer.Fields().AddSymbol("0", "PLAIN");
  offer.Fields().AddSymbol("1", "EXTERNAL");
  auto back = Decode<TzeqAMQP1FrameSaslMechanisms>(offer.Write());
  EXPECT_TRUE(back->Plain());
  EXPECT_TRUE(back->_External());
  EXPECT_FALSE(back->Anonymous());
  EXPECT_EQ(back->Fields().AsJSON(), R"(["PLAIN","EXTERNAL"])");
}

TEST(Sasl, Outcome) {
  // The additional data is missing from this list altogether and reads as empty, the same as if it
  // had been null.
  auto ok = Decode<TzeqAMQP1FrameSaslOutcome>(Hex("00 53 44 c0 03 01 50 00"));
  EXPECT_EQ(ok->Code(), amqp1sascOk);
  EXPECT_TRUE(ok->AdditionalData().empty());
  EXPECT_EQ(ok->CodeText(), "Connection authentication succeeded.");
  auto auth = Decode<TzeqAMQP1FrameSaslOutcome>(Hex("00 53 44 c0 06 02 50 01 a0 01 ff"));
  EXPECT_EQ(auth->Code(), amqp1sascAuth);
  EXPECT_EQ(ToHex(auth->AdditionalData()), "ff");

  TzeqAMQP1FrameSaslOutcome temp;
  // With additional data unset the writer still emits both fields, the second as null.
  temp.SetCode(amqp1sascSysTemp);
  EXPECT_EQ(ToHex(temp.Write()), "00 53 44 c0 04 02 50 04 40");

  TzeqAMQP1FrameSaslChallenge challenge;
  challenge.SetChallenge(Hex("01 02"));
  EXPECT_EQ(ToHex(challenge.Write()), "00 53 42 c0 05 01 a0 02 01 02");
  // Nothing is set on this response, yet it writes an empty binary a0 00 and not the null that the
  // outcome's additional data gets.
  TzeqAMQP1FrameSaslResponse response;
  EXPECT_EQ(ToHex(response.Write()), "00 53 43 c0 03 01 a0 00");
  EXPECT_EQ(ToHex(Decode<TzeqAMQP1FrameSaslResponse>(Hex("00 53 43 c0 04 01 a0 01 09"))->Response()), "09");
}

// ---------------------------------------------------------------------------
// Link performatives and delivery states

TEST(Link, DispositionAndOutcomes) {
  TzeqAMQP1FrameDisposition accept;
  accept.SetRole(true);
  accept.SetFirst(0);
  accept.SetSettled(true);
  TzeqAMQP1FrameAccepted accepted;
  // Must be turned off for a state passed by plain pointer: accepted lives on the stack, and a
  // disposition that frees its state would delete it.
  accept.SetFreeState(false);  // lent
  accept.SetState(&accepted);
  EXPECT_EQ(ToHex(accept.Write()), "00 53 15 c0 0a 06 41 43 40 41 00 53 24 45 40");

  TzeqAMQP1FrameDisposition owning;  // frees the state it was given
  owning.SetState(std::make_unique<TzeqAMQP1FrameReleased>());
  // Fields never set split in two groups here: role goes out as false (42) and first as zero (43),
  // while last, settled and batchable go out as null (40).
  EXPECT_EQ(ToHex(owning.Write()), "00 53 15 c0 0a 06 42 43 40 40 00 53 26 45 40");

  EXPECT_EQ(ToHex(TzeqAMQP1FrameRejected().Write()), "00 53 25 c0 02 01 40");
  TzeqAMQP1FrameModified modified;
  modified.SetDeliveryFailed(true);
  EXPECT_EQ(ToHex(modified.Write()), "00 53 27 c0 04 03 41 40 40");
  TzeqAMQP1FrameReceived received;
  received.SetSectionNumber(1);
  // This is 2 to the power 32, one more than a 32-bit field can hold, so it takes the eight-byte
  // form 80. An offset cut to 32 bits would come out as 0.
  received.SetSectionOffset(0x100000000ull);
  EXPECT_EQ(ToHex(received.Write()), "00 53 23 c0 0c 02 52 01 80 00 00 00 01 00 00 00 00");

  // An encoded delivery state and the kind it must decode to when placed in a disposition.
  struct Case {
    const char* Name;
    std::string State;
    TzeqAMQP1FrameDeliveryStates Kind;
  };
  // The rows include both spellings of an empty list, 45 and c0 01 00, and states with fewer
  // fields than the class has.
  for (const auto& c : std::vector<Case>{{"accepted", "00 53 24 45", amqp1fdtsAccepted},
                                         {"accepted list8", "00 53 24 c0 01 00", amqp1fdtsAccepted},
                                         {"released", "00 53 26 45", amqp1fdtsReleased},
                                         {"rejected", "00 53 25 c0 01 00", amqp1fdtsRejected},
                                         {"modified", "00 53 27 c0 02 01 41", amqp1fdtsModified},
                                         {"received", "00 53 23 c0 03 02 43 44", amqp1fdtsReceived}}) {
    const TBytes state = Hex(c.State);
    // The state is the fifth and last field, so batchable is not sent. Field 1 is 52 07, which
    // First() has to return whatever state follows it.
    auto d = Decode<TzeqAMQP1FrameDisposition>(
        test::DescribedList(0x15, 5, Concat({Hex("41 52 07 40 41"), state})));
    ASSERT_NE(d->State(), nullptr) << c.Name;
    EXPECT_EQ(d->State()->DeliveryState(), c.Kind) << c.Name;
    EXPECT_EQ(d->First(), 7u);
    EXPECT_TRUE(d->Settled());
  }
  // One field out of three: the flag sent is true, and the two missing ones read as false and
  // empty.
  auto m = Decode<TzeqAMQP1FrameModified>(Hex("00 53 27 c0 02 01 41"));
  EXPECT_TRUE(m->DeliveryFailed());
  EXPECT_FALSE(m->UndeliverableHere());
  EXPECT_EQ(m->MessageAnnotations(), "");
  auto r = Decode<TzeqAMQP1FrameRejected>(
      test::DescribedList(0x25, 1, Concat({test::DescribedList(0x1d, 3, "a3 01 78 40 40")})));
  EXPECT_EQ(r->Error().Condition(), "x");
  EXPECT_FALSE(r->IsEmptyError());

  // An unknown state is consumed whole and leaves the field empty.
  auto u =
      Decode<TzeqAMQP1FrameDisposition>(test::DescribedList(0x15, 6, "41 43 40 41 00 53 99 c0 02 01 41 41"));
  EXPECT_EQ(u->State(), nullptr);
  EXPECT_TRUE(u->Batchable());

  // Accepted and released have no fields, so a value in one is refused. A null is let through: in
  // the released case index 0 is null and the complaint is about index 1.
  EXPECT_EQ(ErrorText([] { Decode<TzeqAMQP1FrameAccepted>(Hex("00 53 24 c0 02 01 41")); }),
            "Invalid Index Value: 0.");
  EXPECT_EQ(ErrorText([] { Decode<TzeqAMQP1FrameReleased>(Hex("00 53 26 c0 03 02 40 41")); }),
            "Invalid Index Value: 1.");
  EXPECT_EQ(ErrorText([] { Decode<TzeqAMQP1FrameRejected>(Hex("00 53 25 c0 03 01 a1 00")); }),
            "Invalid Index Value: 0.");
}

TEST(Link, AttachAsTheClientSendsIt) {
  TzeqAMQP1FrameAttach sender;
  sender.SetName("l");
  sender.SetSndSettleMode(amqp1ssmMixed);
  sender.Target().SetAddress("q");
  // The source was not touched, yet it is sent as a full record with an empty address (a1 00) and
  // ten nulls, not as a null field. Its size is 1 + 2 + 10 = 13, or 0d.
  const TBytes source = Concat({Hex("00 53 28 c0 0d 0b a1 00"), TBytes(10, 0x40)});
  const TBytes target = Concat({Hex("00 53 29 c0 0a 07 a1 01 71"), TBytes(6, 0x40)});
  const TBytes fields =
      Concat({Hex("a1 01 6c 43 42 50 02 50 00"), source, target, Hex("40 40 43 40 40 40 40")});
  EXPECT_EQ(ToHex(sender.Write()),
            ToHex(Concat({Hex("00 53 12 c0"), TBytes{static_cast<std::uint8_t>(fields.size() + 1)}, Hex("0e"),
                          fields})));

  TzeqAMQP1FrameAttach receiver;
  receiver.SetName("r");
  receiver.SetHandle(1);
  receiver.SetRole(true);
  receiver.SetRcvSettleMode(amqp1rsmSecond);
  // The value is dropped on writing because the role is receiver, so the decoded copy reports 0
  // further down.
  receiver.SetInitialDeliveryCount(5);  // not sent by a receiver
  receiver.SetMaxMessageSize(65536);
  receiver.Source().SetAddress("q");
  const TBytes rb = receiver.Write();
  auto back = Decode<TzeqAMQP1FrameAttach>(rb);
  EXPECT_EQ(back->Name(), "r");
  EXPECT_EQ(back->Handle(), 1u);
  EXPECT_TRUE(back->Role());
  EXPECT_EQ(back->RcvSettleMode(), amqp1rsmSecond);
  EXPECT_EQ(back->SndSettleMode(), amqp1ssmUnsettled);
  EXPECT_EQ(back->InitialDeliveryCount(), 0u);
  EXPECT_EQ(back->MaxMessageSize(), 65536u);
  EXPECT_EQ(back->Source().Address(), "q");
  EXPECT_EQ(back->Target().Address(), "");
  // Encoding the decoded attach again must give the same bytes. This catches a field that changes
  // its value, or turns from null into a value, on the way through.
  EXPECT_EQ(ToHex(back->Write()), ToHex(rb));
}

// A source as brokers send it, with the default-outcome in each form.
TBytes AttachWithSource(const TBytes& aSourceFields, std::uint8_t aCount) {
  // aCount must equal the number of fields in aSourceFields, since the decoder walks the list by
  // it. The 52 07 placed after the source is the initial delivery count; it reads as 7 only if the
  // source was consumed to its exact end.
  const TBytes source =
      Concat({Hex("00 53 28 c0"), TBytes{static_cast<std::uint8_t>(aSourceFields.size() + 1)}, TBytes{aCount},
              aSourceFields});
  const TBytes fields = Concat({Hex("a1 01 6c 43 41 50 00 50 00"), source, Hex("40 40 40 52 07")});
  return test::DescribedList(0x12, 10, fields);
}

TEST(Link, EveryOutcomeIsALegalDefaultOutcome) {
  struct Case {
    const char* Name;
    std::string Outcome;
    int Kind;  // -1: left unset
  };
  // The last three rows are well-formed values that cannot be kept: an unregistered code, a
  // descriptor given as a symbol, and received, which is a delivery state but not an outcome. Each
  // must still be skipped in full.
  const std::vector<Case> cases = {
      {"modified", "00 53 27 c0 04 03 41 41 40", amqp1fdtsModified},
      {"accepted", "00 53 24 45", amqp1fdtsAccepted},
      {"released", "00 53 26 45", amqp1fdtsReleased},
      {"rejected", "00 53 25 45", amqp1fdtsRejected},
      {"unknown descriptor", "00 53 99 c0 02 01 41", -1},
      {"symbolic descriptor", "00 a3 03 78 3a 79 45", -1},
      {"received is no outcome", "00 53 23 c0 03 02 43 44", -1},
  };
  for (const auto& c : cases) {
    // address, 7 nulls, the default-outcome, then the outcomes: all must be read in place.
    const TBytes sourceFields =
        Concat({Hex("a1 01 71"), TBytes(7, 0x40), Hex(c.Outcome), Hex("e0 06 01 a3 03 61 62 63")});
    auto attach = Decode<TzeqAMQP1FrameAttach>(AttachWithSource(sourceFields, 10));
    ASSERT_NE(attach, nullptr) << c.Name;
    // The pointer is null when no outcome was kept, so it is checked before its kind is read.
    TzeqAMQP1DeliveryState* outcome = attach->Source().DefaultOutcome();
    if (c.Kind < 0) {
      EXPECT_EQ(outcome, nullptr) << c.Name;
    } else {
      ASSERT_NE(outcome, nullptr) << c.Name;
      EXPECT_EQ(outcome->DeliveryState(), c.Kind) << c.Name;
    }
    // These fields lie before, right after and outside the source's outcome. A decoder that
    // consumed one byte too many or too few would get the later ones wrong.
    EXPECT_EQ(attach->Source().Address(), "q") << c.Name;
    EXPECT_EQ(attach->Source().Outcomes(), R"(["abc"])") << c.Name;
    EXPECT_EQ(attach->InitialDeliveryCount(), 7u) << c.Name;
  }
  auto modified = Decode<TzeqAMQP1FrameAttach>(
      AttachWithSource(Concat({Hex("a1 01 71"), TBytes(7, 0x40), Hex("00 53 27 c0 03 02 41 41")}), 9));
  // The outcome is reached through its base class; the cast gives access to the fields of
  // modified, which must have been filled and not just recognised by kind.
  auto* m = dynamic_cast<TzeqAMQP1FrameModified*>(modified->Source().DefaultOutcome());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->DeliveryFailed());
  EXPECT_TRUE(m->UndeliverableHere());
}

TEST(Link, FilterWithDescribedValuesIsReadInPlace) {
  // filter: {"selector": described(symbol, "a = 1")} as brokers send it.
  const TBytes desc =
      Concat({Hex("00 a3 21"), Text("apache.org:selector-filter:string"), Hex("a1 05"), Text("a = 1")});
  // The count 02 is one key and one value: the described value counts once although it has a
  // descriptor and a content. The body already contains that count byte, so its size is used as it
  // is, without the + 1 seen with the lists: 1 + 10 + 36 + 7 = 54.
  const TBytes mapBody = Concat({Hex("02 a3 08"), Text("selector"), desc});
  const TBytes filter = Concat({Hex("c1"), TBytes{static_cast<std::uint8_t>(mapBody.size())}, mapBody});
  const TBytes sourceFields =
      Concat({Hex("a1 01 71 40 40 40 40 40 a3 04"), Text("move"), filter, Hex("40 40 a3 01 7a")});
  auto attach = Decode<TzeqAMQP1FrameAttach>(AttachWithSource(sourceFields, 11));
  EXPECT_EQ(attach->Source().DistributionMode(), "move");
  // The described value has no JSON form here and shows up as an empty string, but its key is
  // kept.
  EXPECT_EQ(attach->Source().Filter(), R"({"selector":""})");
  // Capabilities is the last source field, behind the filter. Sent as a single symbol it reads as
  // plain text, whereas an array gives a JSON array.
  EXPECT_EQ(attach->Source().Capabilities(), "z");
}

TEST(Link, Flow) {
  TzeqAMQP1FrameFlow session;
  session.SetIncomingWindow(65535);
  session.SetOutgoingWindow(65535);
  // Available is a link field. As no handle is set it is left out, and its place holds null; drain
  // is still written, as false.
  session.SetAvailable(9);
  EXPECT_EQ(ToHex(session.Write()),
            "00 53 13 c0 14 0b 43 70 00 00 ff ff 43 70 00 00 ff ff 40 40 40 40 42 40 40");  // no handle, no
                                                                                            // link fields
  TzeqAMQP1FrameFlow link;
  // Setting the handle switches the flow to a link flow: delivery count, credit and available are
  // now written even when zero (43). The credit of 300 is 01 2c in the four-byte form.
  link.SetHandle(1);
  link.SetLinkCredit(300);
  link.SetAvailable(0);
  EXPECT_EQ(ToHex(link.Write()), "00 53 13 c0 11 0b 43 43 43 43 52 01 43 70 00 00 01 2c 43 42 40 40");

  auto back = Decode<TzeqAMQP1FrameFlow>(
      test::DescribedList(0x13, 11, "52 01 43 52 02 43 40 52 03 52 04 40 41 41 40"));
  // The handle field is null, so this is a session flow, yet the delivery count and credit that
  // were sent are still read.
  EXPECT_FALSE(back->HasHandle());
  EXPECT_EQ(back->NextIncomingId(), 1u);
  EXPECT_EQ(back->DeliveryCount(), 3u);
  EXPECT_EQ(back->LinkCredit(), 4u);
  EXPECT_TRUE(back->Drain());
  EXPECT_TRUE(back->Echo());
  auto linked = Decode<TzeqAMQP1FrameFlow>(test::DescribedList(0x13, 5, "43 43 43 43 43"));
  // Handle 0 is a valid handle. Presence has to be tracked apart from the value, or this flow
  // could not be told from one with a null handle.
  EXPECT_TRUE(linked->HasHandle());
  EXPECT_EQ(linked->Handle(), 0u);
}

TEST(Link, TransferAndItsPayload) {
  TzeqAMQP1FrameTransfer transfer;
  transfer.SetDeliveryTag(Hex("01"));
  transfer.SetSettled(true);
  transfer.SetPayload(Hex("00 53 77 a1 02 68 69"));
  const TBytes sent = transfer.Write();
  // The list size 0f covers the eleven fields alone. The payload follows the list with no length
  // of its own, so its end is set by the frame.
  EXPECT_EQ(ToHex(sent), "00 53 14 c0 0f 0b 43 43 a0 01 01 43 41 42 50 00 40 40 40 40 00 53 77 a1 02 68 69");

  // In a frame the payload is exactly what follows the performative.
  TzeqAMQP1Frame frame;
  frame.Header().SetChannel(1);
  frame.Body().SetCommand(&transfer);
  TzeqAMQP1Frame in;
  in.Read(frame.Write());
  auto* got = in.Body().CommandAs<TzeqAMQP1FrameTransfer>();
  ASSERT_NE(got, nullptr);
  // The id on the wire is 43, a zero that was sent, so it counts as present.
  EXPECT_TRUE(got->HasDeliveryId());
  EXPECT_TRUE(got->Settled());
  // Decoding a transfer does not fill its payload. The bytes stay with the frame, which offers
  // them as a copyable value or as a span.
  EXPECT_TRUE(got->Payload().empty());
  EXPECT_EQ(ToHex(in.GetRemainingBytes()), "00 53 77 a1 02 68 69");
  EXPECT_EQ(in.RemainingSpan().size(), 7u);

  // Five fields, no delivery-id: the payload starts right after the fifth field.
  TzeqAMQP1Frame five;
  five.Read(
      FrameBytes(Concat({test::DescribedList(0x14, 5, "52 02 40 a0 01 07 43 41"), Hex("de ad")}), 0, 4));
  auto* t5 = five.Body().CommandAs<TzeqAMQP1FrameTransfer>();
  ASSERT_NE(t5, nullptr);
  EXPECT_EQ(t5->Handle(), 2u);
  // The second field is null here, in contrast to the zero id above.
  EXPECT_FALSE(t5->HasDeliveryId());
  EXPECT_EQ(ToHex(t5->DeliveryTag()), "07");
  EXPECT_TRUE(t5->Settled());
  EXPECT_FALSE(t5->More());
  EXPECT_EQ(five.Header().Channel(), 4);
  EXPECT_EQ(ToHex(five.GetRemainingBytes()), "de ad");

  // A state read with fields is written again; an empty or lent-empty one is null.
  auto withState = Decode<TzeqAMQP1FrameTransfer>(
      test::DescribedList(0x14, 8, "43 43 40 43 40 42 50 00 00 53 23 c0 04 02 52 01 44"));
  ASSERT_NE(withState->State(), nullptr);
  EXPECT_EQ(withState->State()->DeliveryState(), amqp1fdtsReceived);
  EXPECT_NE(ToHex(withState->Write()).find("00 53 23 c0 04 02 52 01 44"), std::string::npos);
  // Accepted has no fields, so the transfer writes null in the state's place. A disposition
  // holding the same state writes it out as 00 53 24 45.
  TzeqAMQP1FrameAccepted empty;
  TzeqAMQP1FrameTransfer lent;
  lent.SetState(&empty);
  EXPECT_EQ(ToHex(lent.Write()), "00 53 14 c0 0d 0b 43 43 40 43 40 42 50 00 40 40 40 40");
}

TEST(Link, Detach) {
  TzeqAMQP1FrameDetach detach;
  detach.SetHandle(2);
  EXPECT_EQ(ToHex(detach.Write()), "00 53 16 c0 05 03 52 02 40 40");
  detach.SetClosed(true);
  detach.Error().SetCondition("x");
  auto back = Decode<TzeqAMQP1FrameDetach>(detach.Write());
  EXPECT_EQ(back->Handle(), 2u);
  EXPECT_TRUE(back->Closed());
  EXPECT_EQ(back->Error().Condition(), "x");
  // The error is the third field of a detach, hence index 2. An accepted record in its place is
  // refused like the wrong values in close and end.
  EXPECT_EQ(ErrorText([] { Decode<TzeqAMQP1FrameDetach>(Hex("00 53 16 c0 06 03 43 41 00 53 24 45")); }),
            "Invalid Index Value: 2.");
}

// ---------------------------------------------------------------------------
// Transaction frames

TEST(Transaction, FramesOnTheWire) {
  TzeqAMQP1FrameDischarge discharge;
  discharge.SetTxnId(Hex("01 02"));
  EXPECT_EQ(ToHex(discharge.Write()), "00 53 32 c0 06 02 a0 02 01 02 40");
  // A transaction id that was never set goes out as an empty binary (a0 00), while the optional
  // fields of the next two frames go out as null.
  EXPECT_EQ(ToHex(TzeqAMQP1FrameDeclared().Write()), "00 53 33 c0 03 01 a0 00");
  EXPECT_EQ(ToHex(TzeqAMQP1FrameCoordinator().Write()), "00 53 30 c0 02 01 40");
  EXPECT_EQ(ToHex(TzeqAMQP1FrameDeclare().Write()), "00 53 31 c0 02 01 40");
  TzeqAMQP1FrameTransactionalState ts;
  ts.SetTxnId(Hex("07"));
  EXPECT_EQ(ToHex(ts.Write()), "00 53 34 c0 05 02 a0 01 07 40");

  EXPECT_EQ(Decode<TzeqAMQP1FrameDeclare>(Hex("00 53 31 c0 02 01 40"))->GlobalId(), "");
  auto d = Decode<TzeqAMQP1FrameDischarge>(Hex("00 53 32 c0 06 02 a0 02 01 02 41"));
  EXPECT_EQ(ToHex(d->TxnId()), "01 02");
  EXPECT_TRUE(d->Fail());
  auto c = Decode<TzeqAMQP1FrameCoordinator>(
      test::DescribedList(0x30, 1, "e0 0c 01 a3 09 61 6d 71 70 3a 6d 75 6c 74"));
  // One symbol inside an array stays an array in the JSON, unlike the bare symbol read as a source
  // capability above.
  EXPECT_EQ(c->Capabilities(), R"(["amqp:mult"])");
  auto state = Decode<TzeqAMQP1FrameTransactionalState>(test::DescribedList(0x34, 2, "a0 01 09 00 53 24 45"));
  EXPECT_EQ(ToHex(state->TxnId()), "09");
  // The cast is done on the address so that another outcome gives null and a failed expectation; a
  // cast on the reference would throw std::bad_cast.
  EXPECT_NE(dynamic_cast<TzeqAMQP1FrameAccepted*>(&state->Outcome()), nullptr);
  // Declared is also accepted as the state of a disposition, which is how the new transaction id
  // reaches the client.
  auto declared = Decode<TzeqAMQP1FrameDisposition>(
      test::DescribedList(0x15, 5, "41 43 40 41 00 53 33 c0 04 01 a0 01 05"));
  auto* dd = dynamic_cast<TzeqAMQP1FrameDeclared*>(declared->State());
  ASSERT_NE(dd, nullptr);
  EXPECT_EQ(ToHex(dd->TxnId()), "05");
}

// ---------------------------------------------------------------------------
// Registry

TEST(Registry, EveryKnownDescriptorHasItsClass) {
  // A newly registered class changes this count, the list below and the loop bound together. The
  // list gives the order of the registry, which is not numeric: the transaction codes 0x30 to 0x34
  // stand last.
  EXPECT_EQ(TzeqAMQP1Frames::Count(), 36);
  const std::vector<std::uint8_t> order = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                           0x1d, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x40,
                                           0x41, 0x42, 0x43, 0x44, 0x70, 0x71, 0x72, 0x73, 0x74,
                                           0x75, 0x76, 0x77, 0x78, 0x30, 0x31, 0x32, 0x33, 0x34};
  // Asserted, not just expected, because the loop indexes the vector up to 35.
  ASSERT_EQ(order.size(), 36u);
  for (int i = 0; i < 36; ++i) {
    const TzeqAMQP1FrameClass& cls = TzeqAMQP1Frames::Items(i);
    EXPECT_EQ(cls.DescriptorCode, order[static_cast<std::size_t>(i)]) << cls.ClassName;
    EXPECT_NE(TzeqAMQP1KnownDescriptors::GetDescriptorByCode(cls.DescriptorCode), nullptr) << cls.ClassName;
    // Compares addresses: the lookup by code must return the registry's own entry, the same one
    // that the index gives.
    EXPECT_EQ(TzeqAMQP1Frames::GetFrameClass(cls.DescriptorCode), &cls);
    // The object is freshly made with nothing set, so each class must be able to write itself in
    // that state and read the result back.
    std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = cls.Create();
    EXPECT_EQ(object->DescriptorCode(), cls.DescriptorCode) << cls.ClassName;
    // Every class decodes what it writes.
    TzeqAMQP1ByteArray b(object->Write());
    ASSERT_EQ(ReadFormatCode(b), 0x00);
    std::unique_ptr<TzeqAMQP1RestrictedDescribed> back = b.ReadDescribedList();
    ASSERT_NE(back, nullptr) << cls.ClassName;
    EXPECT_EQ(back->DescriptorCode(), cls.DescriptorCode);
    // Nothing may be left over: a byte remaining would mean the class reads fewer bytes than it
    // writes.
    EXPECT_EQ(b.Remaining(), 0) << cls.ClassName;
  }
  // A code without a class gives null rather than an error, in line with a frame of unknown
  // descriptor ending up without a command.
  EXPECT_EQ(TzeqAMQP1Frames::GetFrameClass(0x19), nullptr);
  EXPECT_EQ(std::string(TzeqAMQP1Frames::GetFrameClass(0x72)->ClassName),
            "TzeqAMQP1Frame_MessageAnnotations");
}

}  // namespace
}  // namespace zeq
