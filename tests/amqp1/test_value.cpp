// The typed value: every type's encoding, its decoding back to the same
// value, its JSON, and what malformed input does.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "amqp1_test_util.h"
#include "zeqAMQP1_Value.h"

namespace zeq {
namespace {

using test::Hex;
using test::ToHex;
using V = TzeqAMQP1Value;

TBytes Encode(const V& aValue) {
  TzeqAMQP1ByteArray out;
  aValue.Write(out);
  return out.ExtractBytes();
}

V Decode(const TBytes& aBytes) {
  TzeqAMQP1ByteArray in(aBytes);
  V value = V::Read(in);
  EXPECT_FALSE(in.HasData()) << "bytes left after " << ToHex(aBytes);
  return value;
}

std::string JSON(const V& aValue) {
  return aValue.ToJSON().dump();
}

const std::array<std::uint8_t, 16> kUUID = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                            0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Each value: its most compact encoding, and its JSON.
TEST(Value, EveryTypeEncodesCompactlyDecodesBackAndRendersAsJSON) {
  struct Case {
    V Value;
    std::string Bytes;
    std::string Json;
  };
  const std::string long300(300, 'x');
  const Case cases[] = {
      {V(), "40", "null"},
      {V::Boolean(true), "41", "true"},
      {V::Boolean(false), "42", "false"},
      {V::UByte(200), "50 c8", "200"},
      {V::UShort(513), "60 02 01", "513"},
      {V::UInt(0), "43", "0"},
      {V::UInt(7), "52 07", "7"},
      {V::UInt(70000), "70 00 01 11 70", "70000"},
      {V::ULong(0), "44", "0"},
      {V::ULong(255), "53 ff", "255"},
      {V::ULong(1ull << 40), "80 00 00 01 00 00 00 00 00", "1099511627776"},
      {V::Byte(-2), "51 fe", "-2"},
      {V::Short(-300), "61 fe d4", "-300"},
      {V::Int(-1), "54 ff", "-1"},
      {V::Int(100000), "71 00 01 86 a0", "100000"},
      {V::Long(7), "55 07", "7"},
      {V::Long(-129), "81 ff ff ff ff ff ff ff 7f", "-129"},
      {V::Float(1.5f), "72 3f c0 00 00", "1.5"},
      {V::Double(-0.25), "82 bf d0 00 00 00 00 00 00", "-0.25"},
      {V::Double(std::numeric_limits<double>::infinity()), "82 7f f0 00 00 00 00 00 00",
       R"({"double":"Infinity"})"},
      {V::Decimal(Hex("01 02 03 04")), "74 01 02 03 04", R"({"decimal32":"01020304"})"},
      {V::Char(0x20ac), "73 00 00 20 ac", "{\"char\":\"\xe2\x82\xac\"}"},
      {V::Timestamp(1781587277123), "83 00 00 01 9e ce e0 75 43", R"("2026-06-16T05:21:17.123Z")"},
      {V::UUID(kUUID), "98 12 34 56 78 9a bc de f0 01 23 45 67 89 ab cd ef",
       R"({"uuid":"12345678-9abc-def0-0123-456789abcdef"})"},
      {V::Binary(Hex("00 ff 10")), "a0 03 00 ff 10", R"({"binary":"AP8Q"})"},
      {V::String("hé"), "a1 03 68 c3 a9", "\"h\xc3\xa9\""},
      {V::Symbol("x-opt-k"), "a3 07 78 2d 6f 70 74 2d 6b", R"({"symbol":"x-opt-k"})"},
      {V::List({}), "45", "[]"},
      {V::List({V::String("a"), V::Long(1), V::Boolean(true)}), "c0 07 03 a1 01 61 55 01 41",
       R"(["a",1,true])"},
      {V::Map({V::String("k"), V::Long(7)}), "c1 06 02 a1 01 6b 55 07", R"({"k":7})"},
      {V::Map({V::Long(1), V::String("one")}), "c1 08 02 55 01 a1 03 6f 6e 65", R"({"map":[[1,"one"]]})"},
      {V::Array({V::Int(1), V::Int(2)}), "e0 0a 02 71 00 00 00 01 00 00 00 02", "[1,2]"},
      {V::Array({V::Symbol("a"), V::Symbol("bc")}), "e0 0d 02 b3 00 00 00 01 61 00 00 00 02 62 63",
       R"([{"symbol":"a"},{"symbol":"bc"}])"},
      {V::Array({}, amqp1vtBoolean), "e0 02 00 56", "[]"},
      {V::Described(V::ULong(0x77), V::String("v")), "00 53 77 a1 01 76",
       R"({"described":{"descriptor":119,"value":"v"}})"},
      {V::Array(
           {V::Described(V::Symbol("d"), V::Boolean(true)), V::Described(V::Symbol("d"), V::Boolean(false))}),
       "e0 08 02 00 a3 01 64 56 01 00",
       R"([{"described":{"descriptor":{"symbol":"d"},"value":true}},)"
       R"({"described":{"descriptor":{"symbol":"d"},"value":false}}])"},
  };
  for (const Case& c : cases) {
    const TBytes bytes = Encode(c.Value);
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.Bytes))) << c.Json;
    EXPECT_EQ(Decode(bytes), c.Value) << c.Json;
    EXPECT_EQ(JSON(c.Value), c.Json);
  }
  // Large values take the wide encodings and still come back whole.
  const V big = V::List({V::String(long300), V::Binary(TBytes(300, 7)), V::Symbol(long300)});
  const TBytes wide = Encode(big);
  EXPECT_EQ(wide[0], 0xd0);
  EXPECT_EQ(wide[9], 0xb1);
  EXPECT_EQ(Decode(wide), big);
  const V nested = V::Map({V::Symbol("outer"), V::List({V::Map({V::String("in"), V::Array({V::Long(5)})})})});
  EXPECT_EQ(Decode(Encode(nested)), nested);
}

// Other encoders choose other (valid) encodings: each decodes to its type.
TEST(Value, EveryEncodingOfAValueDecodes) {
  struct Case {
    std::string Bytes;
    V Value;
  };
  const Case cases[] = {
      {"56 01", V::Boolean(true)},
      {"70 00 00 00 07", V::UInt(7)},
      {"80 00 00 00 00 00 00 00 07", V::ULong(7)},
      {"71 ff ff ff ff", V::Int(-1)},
      {"b1 00 00 00 01 61", V::String("a")},
      {"b3 00 00 00 01 61", V::Symbol("a")},
      {"b0 00 00 00 01 61", V::Binary(Hex("61"))},
      {"d0 00 00 00 05 00 00 00 01 41", V::List({V::Boolean(true)})},
      {"d1 00 00 00 04 00 00 00 00", V::Map({})},
      {"f0 00 00 00 15 00 00 00 02 81 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00",
       V::Array({V::Long(1), V::Long(0)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(Hex(c.Bytes)), c.Value) << c.Bytes;
  }
}

TEST(Value, MalformedInputRaisesWithoutReadingPastItsBytes) {
  const char* bad[] = {
      "a1 05 61",                    // string longer than what is left
      "c0 05 09 41",                 // count larger than the bytes
      "c1 03 01 41",                 // a map with an odd count
      "c0 02 02 41 41",              // items beyond the list's size
      "e0 03 09 71",                 // count larger than the bytes of its elements
      "f0 ff ff ff ff 00 00 00 01",  // size beyond the input
      "e0 04 01 00 00 55",           // array element constructor that is described twice
      "ff",                          // not a format code
  };
  for (const char* text : bad) {
    TzeqAMQP1ByteArray in(Hex(text));
    EXPECT_THROW(V::Read(in), Exception) << text;
  }
  // Deep nesting is refused, not recursed into without end.
  TBytes deep;
  for (int i = 0; i < 5000; ++i) {
    deep.push_back(0xc0);
    deep.push_back(0x01);
    deep.push_back(0x01);
  }
  TzeqAMQP1ByteArray in(deep);
  EXPECT_THROW(V::Read(in), Exception);
}

TEST(Value, MapLookupAndTypeNames) {
  const V map = V::Map({V::Symbol("x-opt-a"), V::Long(1), V::String("b"), V::Boolean(true)});
  ASSERT_NE(map.Find("x-opt-a"), nullptr);
  EXPECT_EQ(*map.Find("b"), V::Boolean(true));
  EXPECT_EQ(map.Find("c"), nullptr);
  EXPECT_THROW(V::Map({V::String("odd")}), Exception);
  EXPECT_THROW(V::Array({V::Long(1), V::Int(1)}), Exception);
  EXPECT_STREQ(AMQP1ValueTypeName(amqp1vtULong), "ulong");
  EXPECT_STREQ(AMQP1ValueTypeName(amqp1vtDescribed), "described");
  EXPECT_EQ(ISO8601Text(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Base64Encode(Hex("66 6f 6f 62")), "Zm9vYg==");
}

}  // namespace
}  // namespace zeq
