// The byte buffer and the primitive type codec: byte-exact writer vectors,
// reader and text rendering vectors, and hostile input.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "amqp1_test_util.h"
#include "zeqAMQP1_Classes.h"

namespace zeq {
namespace {

using test::Concat;
using test::Hex;
using test::Text;
using test::ToHex;

// ---------------------------------------------------------------------------
// TzeqByteArray

TEST(ByteArray, CursorWritesReadsAndInserts) {
  // Each write or read below starts from the cursor left by the step before, so the steps cannot
  // be reordered without new expected values.
  TzeqByteArray b;
  b.WriteBytes(Hex("01 02 03"));
  EXPECT_EQ(b.Size(), 3);
  EXPECT_EQ(b.Offset(), 3);
  b.Seek(1);
  EXPECT_EQ(b.Remaining(), 2);
  EXPECT_EQ(b.PeekByte(), 0x02);
  EXPECT_EQ(b.Offset(), 1);
  b.WriteByte(0x09);  // a write drops what lay beyond the cursor
  EXPECT_EQ(ToHex(b.Bytes()), "01 09");
  // InsertBytes puts its bytes at the front, not at the cursor, which stands at 2 here, and
  // rewinds the cursor to 0. The read of three bytes that follows therefore begins with the
  // inserted aa bb.
  b.InsertBytes(Hex("aa bb"));
  EXPECT_EQ(ToHex(b.Bytes()), "aa bb 01 09");
  EXPECT_EQ(b.Offset(), 0);
  EXPECT_EQ(ToHex(b.ReadBytes(3)), "aa bb 01");
  EXPECT_TRUE(b.HasData());
  // The argument is the number of bytes wanted. Three of the four bytes have been read, so one is
  // still there and two are not.
  EXPECT_TRUE(b.HasData(1));
  EXPECT_FALSE(b.HasData(2));
  EXPECT_TRUE(b.ReadBytes(0).empty());
  EXPECT_EQ(ToHex(b.ReadRemainingBytes()), "09");
  EXPECT_FALSE(b.HasData());
  // A seek beyond the end does not raise. The cursor stops at the size, 4 here.
  b.Seek(100);
  EXPECT_EQ(b.Offset(), 4);
}

TEST(ByteArray, ReadsPastTheEndRaise) {
  TzeqByteArray b(Hex("01 02"));
  // The length is checked before anything is taken. A read of 3 from 2 bytes raises and leaves the
  // cursor at 0, so a caller can still read what is there.
  EXPECT_THROW(b.ReadBytes(3), Exception);
  EXPECT_EQ(b.Offset(), 0);
  b.ReadByte();
  b.ReadByte();
  // The text of the exception is compared too, so it is caught by hand. FAIL() is reached when the
  // read past the end raises nothing.
  try {
    b.ReadByte();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The Buffer is too small!!!.");
  }
  EXPECT_THROW(b.PeekByte(), Exception);
  // Three bytes are one short of a 32-bit value. The typed reader must raise without using up the
  // three, which the offset of 0 confirms.
  TzeqAMQP1ByteArray a(Hex("00 00 01"));
  EXPECT_THROW(a.ReadUInt32(), Exception);
  EXPECT_EQ(a.Offset(), 0);
}

// ---------------------------------------------------------------------------
// Writers

struct WriteCase {
  // Printed when a check fails, to tell which row of the table it was.
  const char* Name;
  // Makes the one write under test. The generic lambdas of the table take their parameter type
  // from this signature.
  std::function<void(TzeqAMQP1ByteArray&)> Write;
  // Hexadecimal text of the whole encoding, format code included. It goes through Hex() before the
  // comparison, so its spacing does not matter.
  std::string Expected;
};

// A negative n would turn into a huge size in the cast and make the string constructor throw, so
// callers pass counts of zero or more.
std::string Repeat(char c, int n) {
  return std::string(static_cast<std::size_t>(n), c);
}

TEST(Codec, WritersChooseTheEncoding) {
  const std::string s255 = Repeat('x', 255), s256 = Repeat('y', 256);
  // In calls with two flags after the value, the first allows the compact encoding and the second
  // demands a real value where zero or empty could go out as null (40). So uint 0 is 43 when
  // mandatory and 40 when optional. A map's size byte covers its count byte and its content, and
  // the count takes keys and values separately: {"a":1.5} has 1 + 3 + 9 = 13 = 0d bytes and count
  // 02. WriteMap's last argument, when true, writes the keys as symbols (a3) instead of strings
  // (a1).
  const std::vector<WriteCase> cases = {
      {"uint 0 mandatory", [](auto& b) { b.WriteUInt(0, true, true); }, "43"},
      {"uint 0 optional", [](auto& b) { b.WriteUInt(0, true, false); }, "40"},
      {"uint 255", [](auto& b) { b.WriteUInt(255, true, true); }, "52 ff"},
      {"uint 256", [](auto& b) { b.WriteUInt(256, true, true); }, "70 00 00 01 00"},
      {"uint not small", [](auto& b) { b.WriteUInt(1, false, true); }, "70 00 00 00 01"},
      {"uint32 never compact", [](auto& b) { b.WriteUInt32(60000, false); }, "70 00 00 ea 60"},
      {"uint32 0 optional", [](auto& b) { b.WriteUInt32(0, false); }, "40"},
      {"uint16", [](auto& b) { b.WriteUInt16(255, false); }, "60 00 ff"},
      {"uint16 0 optional", [](auto& b) { b.WriteUInt16(0, false); }, "40"},
      {"uint8", [](auto& b) { b.WriteUInt8(7); }, "52 07"},
      {"ubyte with header", [](auto& b) { b.WriteUByte(2, true); }, "50 02"},
      {"ubyte alone", [](auto& b) { b.WriteUByte(2, false); }, "02"},
      {"ulong small", [](auto& b) { b.WriteULong(0x23, true, false); }, "53 23"},
      {"ulong 0 mandatory", [](auto& b) { b.WriteULong(0, true, true); }, "44"},
      {"ulong 0 optional", [](auto& b) { b.WriteULong(0, true, false); }, "40"},
      {"ulong 256", [](auto& b) { b.WriteULong(256, true, true); }, "80 00 00 00 00 00 00 01 00"},
      {"ulong not small", [](auto& b) { b.WriteULong(5, false, true); }, "80 00 00 00 00 00 00 00 05"},
      {"ulong always", [](auto& b) { b.WriteULong(0x10); }, "80 00 00 00 00 00 00 00 10"},
      {"smallulong", [](auto& b) { b.WriteSmallULong(0x10); }, "53 10"},
      {"int -1", [](auto& b) { b.WriteInt(-1, true, true); }, "54 ff"},
      {"int 200", [](auto& b) { b.WriteInt(200, true, true); }, "71 00 00 00 c8"},
      {"int -128", [](auto& b) { b.WriteInt(-128, true, true); }, "54 80"},
      {"int 0 optional", [](auto& b) { b.WriteInt(0, true, false); }, "40"},
      {"int32", [](auto& b) { b.WriteInt32(-2, true); }, "71 ff ff ff fe"},
      {"int8", [](auto& b) { b.WriteInt8(-3); }, "54 fd"},
      {"long", [](auto& b) { b.WriteLong(-2); }, "81 ff ff ff ff ff ff ff fe"},
      {"float", [](auto& b) { b.WriteFloat(1.5f); }, "72 3f c0 00 00"},
      {"double", [](auto& b) { b.WriteDouble(1.5); }, "82 3f f8 00 00 00 00 00 00"},
      {"true optional", [](auto& b) { b.WriteBoolean(true, true, false); }, "41"},
      {"false optional", [](auto& b) { b.WriteBoolean(false, true, false); }, "40"},
      {"false mandatory", [](auto& b) { b.WriteBoolean(false, true, true); }, "42"},
      {"true not small", [](auto& b) { b.WriteBoolean(true, false, true); }, "56 01"},
      {"false not small", [](auto& b) { b.WriteBoolean(false, false, true); }, "56 00"},
      {"timestamp zero optional", [](auto& b) { b.WriteTimestamp(0, false); }, "40"},
      {"decimal32", [](auto& b) { b.WriteDecimal(Hex("01 02 03 04")); }, "74 01 02 03 04"},
      {"decimal64", [](auto& b) { b.WriteDecimal(Hex("01 02 03 04 05 06 07 08")); },
       "84 01 02 03 04 05 06 07 08"},
      {"decimal empty", [](auto& b) { b.WriteDecimal({}); }, "40"},
      {"binary", [](auto& b) { b.WriteBinary(Hex("0a ff"), true, false); }, "a0 02 0a ff"},
      {"binary empty mandatory", [](auto& b) { b.WriteBinary({}, true, true); }, "a0 00"},
      {"binary empty optional", [](auto& b) { b.WriteBinary({}, true, false); }, "40"},
      {"binary not small", [](auto& b) { b.WriteBinary(Hex("01"), false, false); }, "b0 00 00 00 01 01"},
      // An empty text that must be written is the empty string, never one zero byte.
      {"string empty mandatory", [](auto& b) { b.WriteString("", true, true); }, "a1 00"},
      {"string empty optional", [](auto& b) { b.WriteString("", true, false); }, "40"},
      {"string abc", [](auto& b) { b.WriteString("abc", true, false); }, "a1 03 61 62 63"},
      {"string not small", [](auto& b) { b.WriteString("a", false, false); }, "b1 00 00 00 01 61"},
      {"string utf-8", [](auto& b) { b.WriteString("\xc3\xa9", true, true); }, "a1 02 c3 a9"},
      {"symbol PLAIN", [](auto& b) { b.WriteSymbol("PLAIN", true, true); }, "a3 05 50 4c 41 49 4e"},
      {"symbol empty mandatory", [](auto& b) { b.WriteSymbol("", true, true); }, "a3 00"},
      {"symbol empty optional", [](auto& b) { b.WriteSymbol("", true, false); }, "40"},
      {"symbol not small", [](auto& b) { b.WriteSymbol("a", false, true); }, "b3 00 00 00 01 61"},
      {"map string", [](auto& b) { b.WriteMap(R"({"a":"b"})", true, false); }, "c1 07 02 a1 01 61 a1 01 62"},
      {"map int", [](auto& b) { b.WriteMap(R"({"a":5})", true, false); }, "c1 06 02 a1 01 61 54 05"},
      {"map double", [](auto& b) { b.WriteMap(R"({"a":1.5})", true, false); },
       "c1 0d 02 a1 01 61 82 3f f8 00 00 00 00 00 00"},
      {"map int32", [](auto& b) { b.WriteMap(R"({"a":1000})", true, false); },
       "c1 09 02 a1 01 61 71 00 00 03 e8"},
      {"map long", [](auto& b) { b.WriteMap(R"({"a":5000000000})", true, false); },
       "c1 0d 02 a1 01 61 81 00 00 00 01 2a 05 f2 00"},
      {"map booleans and null", [](auto& b) { b.WriteMap(R"({"t":true,"f":false,"n":null})", true, false); },
       "c1 0d 06 a1 01 74 41 a1 01 66 42 a1 01 6e 40"},
      {"map nested as text", [](auto& b) { b.WriteMap(R"({"o":{"x":1}})", true, false); },
       "c1 0d 02 a1 01 6f a1 07 7b 22 78 22 3a 31 7d"},
      {"map empty key is null", [](auto& b) { b.WriteMap(R"({"":"v"})", true, false); },
       "c1 05 02 40 a1 01 76"},
      {"map empty text optional", [](auto& b) { b.WriteMap("", true, false); }, "40"},
      {"map empty object", [](auto& b) { b.WriteMap("{}", true, false); }, "c1 01 00"},
      {"map not small", [](auto& b) { b.WriteMap(R"({"a":"b"})", false, false); },
       "d1 00 00 00 0a 00 00 00 02 a1 01 61 a1 01 62"},
      {"map symbol keys", [](auto& b) { b.WriteMap(R"({"a":"b","n":5})", true, false, true); },
       "c1 0c 04 a3 01 61 a1 01 62 a3 01 6e 54 05"},
  };
  // Every row starts with an empty buffer. The offset must equal the size afterwards, because the
  // next write begins at the cursor and would otherwise cut off part of this value.
  for (const auto& c : cases) {
    TzeqAMQP1ByteArray b;
    c.Write(b);
    EXPECT_EQ(ToHex(b.Bytes()), ToHex(Hex(c.Expected))) << c.Name;
    EXPECT_EQ(b.Offset(), b.Size()) << c.Name;
  }
}

// A one-byte length reaches 255. At 255 characters the value takes 2 + 255 = 257 bytes; one more
// character needs the four-byte length and gives 5 + 256 = 261.
TEST(Codec, StringAndSymbolLengthThresholds) {
  for (bool symbol : {false, true}) {
    TzeqAMQP1ByteArray b255, b256;
    const std::string s255 = Repeat('x', 255), s256 = Repeat('y', 256);
    symbol ? b255.WriteSymbol(s255, true, true) : b255.WriteString(s255, true, true);
    symbol ? b256.WriteSymbol(s256, true, true) : b256.WriteString(s256, true, true);
    // Writing leaves the cursor at the end, so both buffers are rewound before their headers are
    // read.
    b255.Seek(0);
    b256.Seek(0);
    EXPECT_EQ(ToHex(b255.ReadBytes(2)), symbol ? "a3 ff" : "a1 ff");
    EXPECT_EQ(b255.Size(), 257);
    EXPECT_EQ(ToHex(b256.ReadBytes(5)), symbol ? "b3 00 00 01 00" : "b1 00 00 01 00");
    EXPECT_EQ(b256.Size(), 261);
    // The header check has moved the cursor to 5. The value readers expect the cursor just behind
    // the format code and take that code as an argument, so the value is read again from its
    // start.
    b256.Seek(0);
    const std::uint8_t code = ReadFormatCode(b256);
    EXPECT_EQ(symbol ? b256.ReadSymbol(code) : b256.ReadString(code), s256);
  }
}

TEST(Codec, LargeMapGoesOutAsMap32) {
  // 25 members of 10 encoded bytes each: 250 bytes scratch stays map8; 26 go to map32.
  for (int members : {25, 26}) {
    std::string json = "{";
    // A member such as "kA":"vvvv" encodes to 4 bytes of key (a1 02 6b 41) and 6 of value (a1 04
    // and four characters). The names run from kA to kZ, which 26 members just fill, so no key
    // occurs twice.
    for (int i = 0; i < members; ++i)
      json += (i ? "," : "") + std::string("\"k") + char('A' + i) + "\":\"vvvv\"";
    json += "}";
    TzeqAMQP1ByteArray b;
    b.WriteMap(json, true, false);
    const int scratch = members * 10;
    b.Seek(0);
    if (members == 25) {
      // The size is 250 + 1 for the count byte = 251 = fb, and 25 members count as 50 = 32
      // hexadecimal.
      EXPECT_EQ(ToHex(b.ReadBytes(3)), ToHex(Hex("c1 fb 32")));
      EXPECT_EQ(b.Size(), 3 + scratch);
    } else {
      // With 260 bytes of content the size no longer fits one byte. In the wide form the count
      // takes four bytes, so the size is 260 + 4 = 264 = 0108 hexadecimal, and 26 members count as
      // 52 = 34.
      EXPECT_EQ(ToHex(b.ReadBytes(9)), ToHex(Hex("d1 00 00 01 08 00 00 00 34")));
      EXPECT_EQ(b.Size(), 9 + scratch);
      EXPECT_EQ(ToHex(b.ReadBytes(3)), "a1 02 6b");  // content follows the count
    }
    b.Seek(0);
    // The length alone is compared: the text read back must be as long as the JSON written,
    // whichever of the two map forms carried it.
    EXPECT_EQ(b.ReadMap(ReadFormatCode(b)).size(), json.size());
  }
}

TEST(Codec, WriteMapRejectsTextThatIsNoObject) {
  TzeqAMQP1ByteArray b;
  // Text that does not parse raises, and so does valid JSON whose top level is an array. Empty
  // text is a different case: the writer table has it going out as null.
  EXPECT_THROW(b.WriteMap("not json", true, false), TzeqAMQP1Exception);
  EXPECT_THROW(b.WriteMap("[1,2]", true, false), TzeqAMQP1Exception);
}

TEST(Codec, TimestampRoundTripsLocalTime) {
  const TDateTime t = EncodeDateTime(2024, 2, 29, 13, 45, 12, 345);
  TzeqAMQP1ByteArray b;
  b.WriteTimestamp(t, true);
  // One byte of format code (83) and eight bytes of milliseconds.
  ASSERT_EQ(b.Size(), 9);
  b.Seek(0);
  EXPECT_EQ(b.ReadByte(), 0x83);
  const std::int64_t ms = b.ReadInt64();
  // A shift between local time and UTC by whole seconds leaves the milliseconds alone, so this
  // check holds in whatever time zone the test runs.
  EXPECT_EQ(ms % 1000, 345);
  b.Seek(0);
  const TDateTime back = b.ReadTimestamp(ReadFormatCode(b));
  // TDateTime counts days in floating point, so the values are not compared for equality. 1e-9 of
  // a day is about 0.09 ms, tight enough to notice an error of a single millisecond.
  EXPECT_NEAR(back, t, 1e-9);
}

TEST(Codec, ArrayOfSymbolsRoundTrips) {
  TzeqAMQP1DescribedListFields fields;
  fields.AddString("0", "PLAIN");
  fields.AddString("1", "ANONYMOUS");
  TzeqAMQP1ByteArray b;
  b.WriteArray(fields);
  // The element code a3 stands once for both elements, each of which has just its length and text.
  // The size is 1 (count) + 1 (code) + 6 + 10 = 18 = 12 hexadecimal. The fields were added as
  // strings but are written as symbols.
  EXPECT_EQ(ToHex(b.Bytes()),
            ToHex(Concat({Hex("e0 12 02 a3 05"), Text("PLAIN"), Hex("09"), Text("ANONYMOUS")})));
  b.Seek(0);
  TzeqAMQP1DescribedListFields back;
  b.ReadArray(ReadFormatCode(b), back);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_TRUE(back.IsArray());
  // Names are not part of the encoding. The reader makes them from the position of each element.
  EXPECT_EQ(back.Items(0)->Name(), "0");
  EXPECT_EQ(back.Items(0)->ValueString(), "PLAIN");
  EXPECT_EQ(back.Items(1)->Name(), "1");
  EXPECT_EQ(back.Items(1)->ValueString(), "ANONYMOUS");
  // Symbols come back as string fields, so the difference between the two types does not survive
  // the round trip.
  EXPECT_EQ(back.Items(1)->DataType(), amqp1dlftString);

  TzeqAMQP1ByteArray empty;
  // An array without elements goes out as null, not as an array with count 0.
  empty.WriteArray(TzeqAMQP1DescribedListFields());
  EXPECT_EQ(ToHex(empty.Bytes()), "40");
}

// ---------------------------------------------------------------------------
// Readers and the text of values

struct ObjectCase {
  const char* Name;
  // One whole value in hexadecimal, beginning with its format code.
  std::string Input;
  std::string Expected;
};

TEST(Codec, ReadObjectRendersEveryType) {
  // List elements are joined with commas. An element is quoted when it holds a space or a quote or
  // is empty, and quotes inside it are doubled: the text "x with its leading quote becomes """x".
  // Quoting the empty element tells a list of one empty text from an empty list, which renders as
  // nothing. Map values become JSON strings whatever their type, so the number 1 reads as "1".
  const std::vector<ObjectCase> cases = {
      {"null", "40", ""},
      {"true", "41", "true"},
      {"false", "42", "false"},
      {"boolean byte", "56 01", "true"},
      {"ubyte", "50 ff", "255"},
      {"byte", "51 ff", "-1"},
      {"ushort", "60 ff ff", "65535"},
      {"short", "61 ff fe", "-2"},
      {"uint0", "43", "0"},
      {"smalluint", "52 07", "7"},
      {"uint", "70 ff ff ff ff", "4294967295"},
      {"ulong0", "44", "0"},
      {"smallulong", "53 07", "7"},
      {"ulong taken as signed", "80 ff ff ff ff ff ff ff ff", "-1"},
      {"smallint", "54 fe", "-2"},
      {"int", "71 ff ff ff 00", "-256"},
      {"smalllong", "55 80", "-128"},
      {"long", "81 00 00 00 01 00 00 00 00", "4294967296"},
      {"float", "72 3f c0 00 00", "1.5"},
      {"double", "82 c0 04 00 00 00 00 00 00", "-2.5"},
      {"char", "73 00 00 00 e9", "\xc3\xa9"},
      {"char beyond unicode", "73 00 11 00 00", "\xef\xbf\xbd"},
      {"decimal32", "74 41 42 43 44", "ABCD"},
      {"uuid", "98 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff",
       "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {"binary", "a0 02 0a ff", "0AFF"},
      {"string", "a1 03 61 62 63", "abc"},
      {"string32", "b1 00 00 00 01 7a", "z"},
      {"symbol", "a3 02 68 69", "hi"},
      {"list0", "45", ""},
      {"list of texts", "c0 0b 03 a1 01 61 a1 03 62 20 63 52 05", "a,\"b c\",5"},
      {"list quotes doubled", "c0 05 01 a1 02 22 78", "\"\"\"x\""},
      {"list of one empty element", "c0 03 01 a1 00", "\"\""},
      {"list32", "d0 00 00 00 06 00 00 00 01 52 09", "9"},
      {"map values as strings", "c1 0a 04 a1 01 6b 52 01 a3 01 62 41", R"({"k":"1","b":"true"})"},
      {"map of size 1 and no member", "c1 01 00", "{}"},
      {"array of symbols", "e0 12 02 a3 05 50 4c 41 49 4e 09 41 4e 4f 4e 59 4d 4f 55 53",
       R"(["PLAIN","ANONYMOUS"])"},
      {"empty array", "e0 00", "[]"},
      // A described value whose descriptor is unknown is skipped whole.
      {"unknown described", "00 53 99 a1 03 61 62 63", ""},
      {"symbolic descriptor", "00 a3 03 61 3a 62 c0 03 01 52 01", ""},
  };
  for (const auto& c : cases) {
    TzeqAMQP1ByteArray b(Hex(c.Input));
    EXPECT_EQ(b.ReadObject(ReadFormatCode(b)), c.Expected) << c.Name;
    // The text alone would not show a reader that stops early. A skipped value renders as nothing,
    // so for the rows with unknown descriptors this is the check that its bytes were consumed.
    EXPECT_EQ(b.Remaining(), 0) << c.Name;
  }
}

TEST(Codec, ReadObjectOfTimestampIsTheDateAlone) {
  const TDateTime t = EncodeDateTime(2023, 7, 14, 12, 0, 0, 0);
  TzeqAMQP1ByteArray b;
  b.WriteTimestamp(t, true);
  b.Seek(0);
  // The value carries noon, but the text has no time of day, so a timestamp cannot be rebuilt from
  // what ReadObject returns.
  EXPECT_EQ(b.ReadObject(ReadFormatCode(b)), DateToStr(t));
  // Pins the format itself. Without it the check above would still pass if DateToStr changed its
  // layout.
  EXPECT_EQ(DateToStr(t), "2023-07-14");
}

TEST(Codec, ReadObjectOfUnknownCodeConsumesNothing) {
  TzeqAMQP1ByteArray b(Hex("01 52 07"));
  EXPECT_EQ(b.ReadObject(ReadFormatCode(b)), "");
  // Just the format code is gone, and 52 07 are still to be read. A caller that loops over values
  // cannot take the empty text as proof that a value was consumed. SkipValue raises for the same
  // code.
  EXPECT_EQ(b.Offset(), 1);
}

struct NumberCase {
  std::string Input;
  // Wide enough for the largest ulong row, so the uint and ulong tables can share the type.
  std::uint64_t Expected;
};

TEST(Codec, NumericReadersAcceptEachEncoding) {
  // The same number may come with no value byte, one or four. 52 80 must give 128: the one-byte
  // form is unsigned and is not sign-extended.
  for (const auto& c : std::vector<NumberCase>{{"43", 0}, {"52 80", 128}, {"70 00 01 00 00", 65536}}) {
    TzeqAMQP1ByteArray b(Hex(c.Input));
    EXPECT_EQ(b.ReadUInt(ReadFormatCode(b)), c.Expected) << c.Input;
  }
  // In the eight-byte form the first byte is the highest, so 01 followed by seven zeros is 1
  // shifted left by 56.
  for (const auto& c :
       std::vector<NumberCase>{{"44", 0}, {"53 ff", 255}, {"80 01 00 00 00 00 00 00 00", 1ull << 56}}) {
    TzeqAMQP1ByteArray b(Hex(c.Input));
    EXPECT_EQ(b.ReadULong(ReadFormatCode(b)), c.Expected) << c.Input;
  }
  // Four values stand back to back, so each read has to leave the cursor on the next format code.
  // The one-byte forms are signed here: ff is -1 and fe is -2.
  TzeqAMQP1ByteArray i(Hex("54 ff 71 80 00 00 00 55 fe 81 ff ff ff ff ff ff ff fd"));
  EXPECT_EQ(i.ReadInt(ReadFormatCode(i)), -1);
  EXPECT_EQ(i.ReadInt(ReadFormatCode(i)), INT32_MIN);
  EXPECT_EQ(i.ReadLong(ReadFormatCode(i)), -2);
  EXPECT_EQ(i.ReadLong(ReadFormatCode(i)), -3);
  // A null decimal reads as an empty string, a decimal128 as its 16 bytes. The digits are not
  // interpreted.
  TzeqAMQP1ByteArray d(Hex("40 94 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"));
  EXPECT_EQ(d.ReadDecimal(ReadFormatCode(d)), "");
  EXPECT_EQ(d.ReadDecimal(ReadFormatCode(d)).size(), 16u);
}

TEST(Codec, ReadUUIDMovesTheCursorBy16) {
  TzeqAMQP1ByteArray b(Hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 ee"));
  // ReadUUID takes no format code and starts at the first UUID byte. The bytes appear in the order
  // they arrive, with no swapping inside the groups, and the trailing ee is not touched.
  EXPECT_EQ(b.ReadUUID(), "{01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_EQ(b.Offset(), 16);
}

TEST(Codec, ArraysOfOtherTypesAreConsumedWhole) {
  // ints are decoded into integer fields
  TzeqAMQP1ByteArray ints(Hex("e0 0a 02 71 00 00 00 05 ff ff ff ff 45"));
  TzeqAMQP1DescribedListFields f;
  ints.ReadArray(ReadFormatCode(ints), f);
  ASSERT_EQ(f.Count(), 2);
  EXPECT_EQ(f.Items(0)->DataType(), amqp1dlftInteger);
  EXPECT_EQ(f.Items(0)->ValueInteger(), 5);
  EXPECT_EQ(f.Items(1)->ValueInteger(), -1);
  // The array ends after 1 + 1 + 2 * 4 = 10 = 0a bytes. The 45 behind it shows that the reader
  // stopped exactly there.
  EXPECT_EQ(ints.PeekByte(), 0x45);
  EXPECT_EQ(f.AsJSON(), "[5,-1]");

  struct Case {
    const char* Name;
    std::string Input;
    // Fields expected after the read. 0 stands for an array whose elements are not decoded but
    // whose bytes must still be consumed.
    int Fields;
  };
  // In the row with the huge count the elements are nulls, which take no bytes. The count
  // therefore cannot be checked against the data, and a loop that ran over it would turn more than
  // four thousand million times. The declared size of 5 is just the four count bytes and the
  // element code.
  const std::vector<Case> cases = {
      {"ulongs", "e0 12 02 80 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02", 2},
      {"booleans", "e0 04 02 56 01 00", 2},
      {"doubles skipped", "e0 12 02 82 3f f8 00 00 00 00 00 00 3f f8 00 00 00 00 00 00", 0},
      {"lists skipped", "e0 06 02 c0 01 00 01 00", 0},
      {"described skipped", "e0 05 01 00 53 24 45", 0},
      {"zero-width with a huge count", "f0 00 00 00 05 ff ff ff ff 40", 0},
      {"array32 of strings", "f0 00 00 00 0c 00 00 00 02 a1 02 68 69 03 61 62 63", 2},
  };
  for (const auto& c : cases) {
    // The appended 45 is a marker. Reading too little leaves more than one byte, and reading too
    // much takes the marker away.
    TzeqAMQP1ByteArray b(Concat({Hex(c.Input), Hex("45")}));
    TzeqAMQP1DescribedListFields fields;
    b.ReadArray(ReadFormatCode(b), fields);
    EXPECT_EQ(fields.Count(), c.Fields) << c.Name;
    EXPECT_EQ(b.Remaining(), 1) << c.Name;
    EXPECT_EQ(b.PeekByte(), 0x45) << c.Name;
  }
}

TEST(Codec, SkipValueConsumesEveryEncodingWhole) {
  // The rows cover values without data, fixed widths, one-byte and four-byte lengths, compounds,
  // arrays and described values. Repeat('0', 32) gives 32 digits, so 16 zero bytes. In the last
  // row the value behind the symbolic descriptor is itself described, so skipping has to go down
  // twice.
  const std::vector<std::string> values = {
      "40",
      "41",
      "50 01",
      "56 00",
      "60 00 01",
      "70 00 00 00 01",
      "72 00 00 00 00",
      "80 00 00 00 00 00 00 00 01",
      "83 00 00 00 00 00 00 00 01",
      "94 " + Repeat('0', 32),
      "98 " + Repeat('0', 32),
      "a0 01 ff",
      "b1 00 00 00 02 61 62",
      "c0 03 01 52 01",
      "d1 00 00 00 04 00 00 00 00",
      "e0 02 01 40",
      "f0 00 00 00 04 00 00 00 00",
      "00 53 24 45",
      "00 a3 01 61 00 53 10 c0 01 00",
  };
  for (const auto& v : values) {
    TzeqAMQP1ByteArray b(Concat({Hex(v), Hex("ee")}));
    b.SkipValue(ReadFormatCode(b));
    EXPECT_EQ(b.Remaining(), 1) << v;
  }
  // Nothing tells how long a value with an unknown code is, so there is no place to skip to and
  // the call raises.
  TzeqAMQP1ByteArray bad(Hex("01"));
  EXPECT_THROW(bad.SkipValue(ReadFormatCode(bad)), TzeqAMQP1Exception);
}

// ---------------------------------------------------------------------------
// Errors and hostile input

struct ErrorCase {
  const char* Name;
  std::string Input;
  // Makes the read that must fail. It includes reading the format code, since that step can raise
  // as well.
  std::function<void(TzeqAMQP1ByteArray&)> Read;
  // The complete text, compared for equality.
  std::string Message;
  bool Amqp;  // a TzeqAMQP1Exception (else the platform's Exception)
};

// The argument is evaluated first, which moves the cursor past the format code. The result is
// dropped because the callers expect an exception.
void ReadStr(TzeqAMQP1ByteArray& b) {
  b.ReadString(ReadFormatCode(b));
}
void ReadObj(TzeqAMQP1ByteArray& b) {
  b.ReadObject(ReadFormatCode(b));
}

TEST(Codec, ErrorsCarryTheirMessages) {
  const std::string tooSmall = "The Buffer is too small!!!.";
  // A wrong code, count or array size raises TzeqAMQP1Exception; running out of bytes raises the
  // platform's Exception. The messages give the format code in decimal, so 71 hexadecimal appears
  // as 113. In the row for an element beyond its size, the array declares 3 bytes, which the
  // count, the element code and one length byte use up. The text does lie in the buffer, but the
  // declared size is the bound that counts.
  const std::vector<ErrorCase> cases = {
      {"no format code", "", [](auto& b) { ReadFormatCode(b); }, "Invalid Format Code: 0.", true},
      {"uint as int", "71 00 00 00 01", [](auto& b) { b.ReadUInt(ReadFormatCode(b)); },
       "Invalid Format Code: 113.", true},
      {"symbol as string", "a3 01 61", ReadStr, "Invalid Format Code: 163.", true},
      {"string as symbol", "a1 01 61", [](auto& b) { b.ReadSymbol(ReadFormatCode(b)); },
       "Invalid Format Code: 161.", true},
      {"boolean from uint", "43", [](auto& b) { b.ReadBoolean(ReadFormatCode(b)); },
       "Invalid Format Code: 67.", true},
      {"null timestamp", "40", [](auto& b) { b.ReadTimestamp(ReadFormatCode(b)); },
       "Invalid Format Code: 64.", true},
      {"map from list", "c0 01 00", [](auto& b) { b.ReadMap(ReadFormatCode(b)); },
       "Invalid Format Code: 192.", true},
      {"odd map count", "c1 04 03 41 41 41", [](auto& b) { b.ReadMap(ReadFormatCode(b)); },
       "Invalid Map Count Value : 3.", true},
      {"array from symbol", "a3 01 61",
       [](auto& b) {
         TzeqAMQP1DescribedListFields f;
         b.ReadArray(ReadFormatCode(b), f);
       },
       "Invalid Format Code: 163.", true},
      {"string beyond data", "a1 05 61 62", ReadStr, tooSmall, false},
      // Hostile 4-byte lengths and counts raise before anything is allocated.
      {"str32 of 4 GiB", "b1 ff ff ff ff 61", ReadStr, tooSmall, false},
      {"vbin32 of 4 GiB", "b0 ff ff ff ff", [](auto& b) { b.ReadBinary(ReadFormatCode(b)); }, tooSmall,
       false},
      {"sym32 of 4 GiB", "b3 ff ff ff ff", [](auto& b) { b.ReadSymbol(ReadFormatCode(b)); }, tooSmall, false},
      {"list32 of 4 GiB", "d0 ff ff ff ff 00 00 00 01 40", ReadObj, tooSmall, false},
      {"list32 count of 4 G", "d0 00 00 00 05 ff ff ff ff 40", ReadObj, tooSmall, false},
      {"map32 of 4 GiB", "d1 ff ff ff ff 00 00 00 02 40 40", ReadObj, tooSmall, false},
      {"map32 count of 4 G", "d1 00 00 00 06 ff ff ff fe 40 40", ReadObj, tooSmall, false},
      {"array32 of 4 GiB", "f0 ff ff ff ff 00 00 00 01 a3", ReadObj, tooSmall, false},
      {"array32 count of 4 G", "f0 00 00 00 06 ff ff ff ff a3 01 61", ReadObj, tooSmall, false},
      {"array element beyond its size", "e0 03 02 a3 05 61 62 63 64 65 05 61 62 63 64 65", ReadObj,
       "Invalid Array Size: 3.", true},
      {"truncated uint", "70 00 01", [](auto& b) { b.ReadUInt(ReadFormatCode(b)); }, tooSmall, false},
      {"truncated uuid", "98 00 01", ReadObj, tooSmall, false},
      {"truncated described skip", "00 53 99 b1 00 00 10 00", ReadObj, tooSmall, false},
  };
  for (const auto& c : cases) {
    TzeqAMQP1ByteArray b(Hex(c.Input));
    try {
      c.Read(b);
      // Records the failure without leaving the function, so the remaining rows still run.
      ADD_FAILURE() << c.Name << ": nothing raised";
    } catch (const TzeqAMQP1Exception& e) {
      // Which handler was entered shows the class of the exception, and the row must have foretold
      // it.
      EXPECT_TRUE(c.Amqp) << c.Name;
      EXPECT_EQ(e.Code(), 0);
      EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
    } catch (const Exception& e) {
      EXPECT_FALSE(c.Amqp) << c.Name;
      EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
    }
  }
}

// Nested lists, maps, arrays and described values beyond the depth limit raise.
TEST(Codec, DeepNestingRaises) {
  // Writes the opening bytes depth times and the leaf once. Nothing closes a level and no size is
  // adjusted, so the caller has to append enough bytes to satisfy the sizes declared.
  auto nested = [](int depth, const std::string& open, const std::string& leaf) {
    TBytes out;
    for (int i = 0; i < depth; ++i) {
      const TBytes o = Hex(open);
      out.insert(out.end(), o.begin(), o.end());
    }
    const TBytes l = Hex(leaf);
    out.insert(out.end(), l.begin(), l.end());
    return out;
  };
  struct Case {
    const char* Name;
    std::string Open;  // one level, its size large enough for what follows
    std::string Leaf;
    int Allowed;  // a depth that still decodes
  };
  // Each list or map level declares 1000 hexadecimal = 4096 bytes, whatever really follows. In the
  // row of described values, each 00 makes the next one its descriptor, so the nesting runs
  // through the descriptors.
  const std::vector<Case> cases = {
      {"lists", "d0 00 00 10 00 00 00 00 01", "52 01", kAMQP1MaxNestingDepth - 2},
      {"maps", "d1 00 00 10 00 00 00 00 02 52 01", "52 01", 8},
      {"described", "00", "53 24 45", kAMQP1MaxNestingDepth - 2},
  };
  for (const auto& c : cases) {
    // The 4000 hexadecimal = 16384 nulls behind the leaf cover the 4096 bytes that the innermost
    // level declares, and supply the values that the outer described levels still lack.
    TzeqAMQP1ByteArray ok(Concat({nested(c.Allowed, c.Open, c.Leaf), TBytes(0x4000, 0x40)}));
    EXPECT_NO_THROW(ok.ReadObject(ReadFormatCode(ok))) << c.Name;
    // At 100000 levels a reader that recursed without a limit would be likely to exhaust the
    // stack, so the limit has to act on the way down.
    TzeqAMQP1ByteArray deep(Concat({nested(100000, c.Open, c.Leaf), TBytes(0x4000, 0x40)}));
    try {
      deep.ReadObject(ReadFormatCode(deep));
      ADD_FAILURE() << c.Name;
    } catch (const TzeqAMQP1Exception& e) {
      // rfind with position 0 matches at the start or not at all. The rest of the message may
      // vary.
      EXPECT_EQ(std::string(e.what()).rfind("Nesting Too Deep", 0), 0u) << c.Name << ": " << e.what();
    }
    // The depth counter must go back to 0 when the exception leaves the reader. Levels left over
    // would count against the next read on the same buffer.
    EXPECT_EQ(deep.Depth(), 0);
  }
}

TEST(Codec, SkippingDeeplyDescribedValuesRaises) {
  // The first 00 is taken as the format code, and each one after it opens a further described
  // value in the place of a descriptor. Skipping builds no text but recurses the same way, so it
  // needs the limit as well.
  TzeqAMQP1ByteArray b(Concat({TBytes(100000, 0x00), Hex("53 24 45")}));
  EXPECT_THROW(b.SkipValue(ReadFormatCode(b)), TzeqAMQP1Exception);
  EXPECT_EQ(b.Depth(), 0);
}

// Quoting doubles a nested list's text with each level: the text is bounded.
TEST(Codec, TextOfNestedValuesIsBounded) {
  // The list carries a text of one quote. By the quoting rule, n quotes become 2n + 2 one level
  // up: 1, 4, 10, 22 and so on. The map also has a quote as its key, so its text needs escaping at
  // each level too.
  for (const std::string open : {"d0 00 00 10 00 00 00 00 01", "d1 00 00 10 00 00 00 00 02 a1 01 22"}) {
    TBytes in;
    // Sixty levels of doubling would need on the order of 2 to the 60th characters, far more than
    // memory holds. The message expected below is the one about text size, so this depth must not
    // trip the nesting limit first.
    for (int i = 0; i < 60; ++i) {
      const TBytes o = Hex(open);
      in.insert(in.end(), o.begin(), o.end());
    }
    const TBytes tail = Hex("a1 01 22");
    in.insert(in.end(), tail.begin(), tail.end());
    // Adds 2000 hexadecimal = 8192 nulls, enough to cover the 4096 bytes that the innermost level
    // declares.
    in.resize(in.size() + 0x2000, 0x40);
    TzeqAMQP1ByteArray b(in);
    try {
      b.ReadObject(ReadFormatCode(b));
      ADD_FAILURE() << open;
    } catch (const TzeqAMQP1Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Value Text Too Large", 0), 0u) << e.what();
    }
  }
}

TEST(Codec, SaslCodeTexts) {
  EXPECT_EQ(SaslCodeText(amqp1sascOk), "Connection authentication succeeded.");
  EXPECT_EQ(SaslCodeText(amqp1sascSysTemp),
            "Connection authentication failed due to a transient system error.");
  // A number outside the known codes gives an empty text and does not raise.
  EXPECT_EQ(SaslCodeText(static_cast<TzeqAMQP1SaslCode>(9)), "");
}

}  // namespace
}  // namespace zeq
