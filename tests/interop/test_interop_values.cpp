// Interoperability of the primitive type codec with an independent AMQP 1.0
// implementation, Qpid Proton:
//  - Proton encodes every primitive type in each of its encodings (and, for
//    the encodings Proton never writes, decodes the bytes given); the codec's
//    ReadObject and its typed readers decode them to Proton's values;
//  - every writer of the codec, with the flags that pick its encodings,
//    produces bytes that Proton decodes to the value written.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "proton_oracle.h"
#include "zeqAMQP1_Classes.h"
#include "zeqSysUtils.h"

namespace zeq::interop {
namespace {

// Two tests check the codec in opposite directions. The first walks the "values" vectors and
// decodes the same bytes twice from separate buffers: through ReadObject, compared as text, and
// through ExpectTypedRead, which picks a reader by type name. The second runs a table of writer
// calls, each on an empty buffer, has Proton decode all the results in one batch, and compares its
// answers with typed JSON nodes built by the small helpers here. Both directions also check that
// the whole encoding was consumed, so a wrong length fails even where the value is right.
std::string Name(const json& aVector) {
  return aVector.at("name").get<std::string>();
}

TzeqAMQP1ByteArray Buffer(const json& aVector) {
  // A new buffer on each call lets a vector be decoded again from its first byte, with no
  // rewinding.
  return TzeqAMQP1ByteArray(FromHex(aVector.at("hex")));
}

// ---------------------------------------------------------------------------
// Proton encodes, the codec decodes

// The typed reader of the codec that takes the value's type, applied to the
// vector's bytes: the value Proton encoded, every byte consumed.
void ExpectTypedRead(const json& aVector) {
  // The node is Proton's typed value: "t" names the type and "v" holds the value. Arrays also
  // carry the element type in "et".
  const json& node = aVector.at("node");
  const std::string type = node.at("t");
  TzeqAMQP1ByteArray b = Buffer(aVector);
  // The format code comes off first because it fixes what follows. A uint, for example, has no
  // further bytes after 0x43, one after 0x52 and four after 0x70, so ReadUInt needs the code,
  // while a ubyte has a single encoding and its reader takes none.
  const std::uint8_t code = ReadFormatCode(b);
  // A null value has no "v", and at() would throw on the missing key, so an empty json takes its
  // place. The conditional yields a temporary, which the const reference keeps alive until the
  // function ends.
  const json& v = node.contains("v") ? node.at("v") : json();
  if (type == "bool") {
    EXPECT_EQ(b.ReadBoolean(code), v.get<bool>());
  } else if (type == "ubyte") {
    EXPECT_EQ(b.ReadUByte(), v.get<std::uint8_t>());
  } else if (type == "byte") {
    // A signed byte goes through the unsigned reader and is reinterpreted by the cast: the byte
    // 0xFB reads as 251 and becomes -5.
    EXPECT_EQ(static_cast<std::int8_t>(b.ReadUByte()), v.get<std::int8_t>());
  } else if (type == "ushort") {
    EXPECT_EQ(b.ReadUShort(), v.get<std::uint16_t>());
  } else if (type == "short") {
    EXPECT_EQ(b.ReadShort(), v.get<std::int16_t>());
  } else if (type == "uint") {
    EXPECT_EQ(b.ReadUInt(code), v.get<std::uint32_t>());
  } else if (type == "ulong") {
    EXPECT_EQ(b.ReadULong(code), v.get<std::uint64_t>());
  } else if (type == "int") {
    EXPECT_EQ(b.ReadInt(code), v.get<std::int32_t>());
  } else if (type == "long") {
    EXPECT_EQ(b.ReadLong(code), v.get<std::int64_t>());
  } else if (type == "float") {
    // JSON numbers come back as double. A float widened to double narrows back to the same float,
    // so exact comparison needs no tolerance.
    EXPECT_EQ(b.ReadFloat(), static_cast<float>(v.get<double>()));
  } else if (type == "double") {
    EXPECT_EQ(b.ReadDouble(), v.get<double>());
  } else if (type == "timestamp") {
    // The comparison is made in Unix milliseconds, the unit AMQP uses on the wire, so the
    // conversion to a date and back must not lose a millisecond.
    EXPECT_EQ(DateTimeToUnixMs(b.ReadTimestamp(code)), v.get<std::int64_t>());
  } else if (type == "uuid") {
    // This reader returns text, as do those for maps and decimals, so the result is compared with
    // the vector's "text" instead of the node's value.
    EXPECT_EQ(b.ReadUUID(), aVector.at("text").get<std::string>());
  } else if (type == "binary") {
    // The node holds binary data as upper-case hex, since a JSON string cannot carry arbitrary
    // bytes.
    EXPECT_EQ(ToHexUpper(b.ReadBinary(code)), v.get<std::string>());
  } else if (type == "string") {
    EXPECT_EQ(b.ReadString(code), v.get<std::string>());
  } else if (type == "symbol") {
    EXPECT_EQ(b.ReadSymbol(code), v.get<std::string>());
  } else if (type == "map") {
    EXPECT_EQ(b.ReadMap(code), aVector.at("text").get<std::string>());
  } else if (type == "list") {
    std::vector<std::string> list;
    b.ReadList(code, list);
    // Comparing whole JSON arrays checks the number and order of the elements as well as their
    // text.
    EXPECT_EQ(json(list), aVector.at("elements"));
  } else if (type == "array") {
    TzeqAMQP1DescribedListFields fields;
    b.ReadArray(code, fields);
    EXPECT_TRUE(fields.IsArray());
    EXPECT_EQ(fields.AsJSON(), aVector.at("text").get<std::string>());
    // Only string and symbol arrays whose node has no "d" are also checked element by element; the
    // others rest on the AsJSON comparison above.
    if (!node.contains("d") && (node.at("et") == "symbol" || node.at("et") == "string")) {
      // The loop indexes v by the codec's count, so the sizes must agree first. A failed ASSERT
      // leaves this function only, and the caller goes on to the next vector.
      ASSERT_EQ(fields.Count(), static_cast<int>(v.size()));
      for (int i = 0; i < fields.Count(); ++i) {
        // Array elements have no names of their own in AMQP; the codec names them by position,
        // "0", "1" and so on.
        EXPECT_EQ(fields[i]->Name(), std::to_string(i));
        EXPECT_EQ(fields[i]->ValueString(), v[static_cast<std::size_t>(i)].at("v").get<std::string>());
      }
    }
  } else if (type.starts_with("decimal")) {
    // The prefix covers decimal32, decimal64 and decimal128; the format code tells the reader
    // which width to take.
    EXPECT_EQ(b.ReadDecimal(code), aVector.at("text").get<std::string>());
  } else {
    (void)b.ReadObject(code);  // null, char, described: the rendering is checked by the caller
  }
  EXPECT_EQ(b.Remaining(), 0) << "the typed reader left bytes unread";
}

TEST(ProtonEncodes, EveryPrimitiveEncodingDecodesToItsValue) {
  const json& vectors = Vectors().at("values");
  ASSERT_GE(vectors.size(), 60u);
  std::set<int> codes;
  for (const json& vector : vectors) {
    // The name and hex bytes are added to every failure message in this round, including those
    // raised inside ExpectTypedRead.
    SCOPED_TRACE(Name(vector) + " " + vector.at("hex").get<std::string>());
    TzeqAMQP1ByteArray b = Buffer(vector);
    const std::uint8_t code = ReadFormatCode(b);
    // The codes met are collected here so that the loop at the end can show which encodings had no
    // vector.
    codes.insert(code);
    std::string text;
    ASSERT_NO_THROW(text = b.ReadObject(code));
    // A null "text" means there is no reference rendering. ReadObject must still decode the bytes
    // without throwing and consume them all.
    if (!vector.at("text").is_null()) {
      EXPECT_EQ(text, vector.at("text").get<std::string>());
    }
    EXPECT_EQ(b.Remaining(), 0) << "ReadObject left bytes unread";
    // The typed read builds its own buffer from the vector, because b has been used up by
    // ReadObject.
    ExpectTypedRead(vector);
  }
  // Every encoding of every primitive type of AMQP 1.0.
  for (int code : {0x40, 0x41, 0x42, 0x56, 0x50, 0x51, 0x60, 0x61, 0x43, 0x52, 0x70, 0x44, 0x53,
                   0x80, 0x54, 0x71, 0x55, 0x81, 0x72, 0x82, 0x73, 0x83, 0x74, 0x84, 0x94, 0x98,
                   0xa0, 0xb0, 0xa1, 0xb1, 0xa3, 0xb3, 0x45, 0xc0, 0xd0, 0xc1, 0xd1, 0xe0, 0xf0})
    EXPECT_TRUE(codes.count(code)) << "no vector for format code " << code;
}

// ---------------------------------------------------------------------------
// The codec encodes, Proton decodes

struct TWriterCase {
  // Proton's answer is looked up under this name, so two cases must not share one.
  const char* Name;
  // The call receives an empty buffer. Some of these lambdas capture locals of the test by
  // reference, so the cases must not outlive it.
  std::function<void(TzeqAMQP1ByteArray&)> Write;
  json Expected;  // Proton's typed value
};

json Node(const char* aType, json aValue) {
  // nlohmann turns a braced list of pairs that each start with a string into an object, so
  // Node("uint", 7) gives {"t":"uint","v":7}, the shape Proton's answers have.
  return {{"t", aType}, {"v", std::move(aValue)}};
}
json Null() {
  return {{"t", "null"}};
}
json Str(const std::string& aValue) {
  return Node("string", aValue);
}
json Pair(json aKey, json aValue) {
  // An explicit array is needed because a braced list may become an object, depending on its
  // contents. Keeping a map as a list of pairs also makes the order of entries part of the
  // comparison.
  return json::array({std::move(aKey), std::move(aValue)});
}

TEST(CodecEncodes, EveryWriterDecodesInProtonToItsValue) {
  // A length of 300 does not fit the one-byte size of the short encodings, which ends at 255, so
  // this text and bin300 below need the forms with a four-byte size.
  const std::string text300(300, 'x');
  TzeqAMQP1DescribedListFields mechanisms;
  // The elements are added as strings, yet the array-symbols case expects WriteArray to send them
  // as symbols.
  mechanisms.AddString("0", "PLAIN");
  mechanisms.AddString("1", "ANONYMOUS");
  const TBytes bin300(300, 0xab);
  // Pairs of cases show the flags: with a final false, WriteUInt(0, true, false) sends null, while
  // with true it sends the value 0. The values sit on encoding limits: 255 fits a one-byte uint
  // and 256 does not, and -128 is the lowest one-byte int. An expected node holds type and value
  // but not the encoding, so 7 in one byte or in four gives the same node.
  const std::vector<TWriterCase> cases = {
      {"uint0", [](auto& b) { b.WriteUInt(0, true, true); }, Node("uint", 0)},
      {"uint-null", [](auto& b) { b.WriteUInt(0, true, false); }, Null()},
      {"smalluint", [](auto& b) { b.WriteUInt(255, true, true); }, Node("uint", 255)},
      {"uint", [](auto& b) { b.WriteUInt(256, true, true); }, Node("uint", 256)},
      {"uint-wide", [](auto& b) { b.WriteUInt(7, false, true); }, Node("uint", 7)},
      {"uint32", [](auto& b) { b.WriteUInt32(60000, false); }, Node("uint", 60000)},
      {"uint32-max", [](auto& b) { b.WriteUInt32(4294967295u, true); }, Node("uint", 4294967295u)},
      {"ushort", [](auto& b) { b.WriteUInt16(65535, true); }, Node("ushort", 65535)},
      {"uint8", [](auto& b) { b.WriteUInt8(200); }, Node("uint", 200)},
      {"ubyte", [](auto& b) { b.WriteUByte(200, true); }, Node("ubyte", 200)},
      {"ulong0", [](auto& b) { b.WriteULong(0, true, true); }, Node("ulong", 0)},
      {"smallulong", [](auto& b) { b.WriteULong(0x23, true, false); }, Node("ulong", 0x23)},
      {"ulong-small-encoding", [](auto& b) { b.WriteULong(4294967295u, true, true); },
       Node("ulong", 4294967295u)},
      {"ulong-wide", [](auto& b) { b.WriteULong(5, false, true); }, Node("ulong", 5)},
      {"ulong-plain", [](auto& b) { b.WriteULong(std::uint64_t{1} << 40); },
       Node("ulong", std::uint64_t{1} << 40)},
      {"smallulong-plain", [](auto& b) { b.WriteSmallULong(9); }, Node("ulong", 9)},
      {"smallint", [](auto& b) { b.WriteInt(-1, true, true); }, Node("int", -1)},
      {"smallint-min", [](auto& b) { b.WriteInt(-128, true, true); }, Node("int", -128)},
      {"int", [](auto& b) { b.WriteInt(200, true, true); }, Node("int", 200)},
      {"int-null", [](auto& b) { b.WriteInt(0, true, false); }, Null()},
      {"int32", [](auto& b) { b.WriteInt32(-2147483647 - 1, true); }, Node("int", -2147483647 - 1)},
      {"int8", [](auto& b) { b.WriteInt8(-5); }, Node("int", -5)},
      {"long-min", [](auto& b) { b.WriteLong(INT64_MIN); }, Node("long", INT64_MIN)},
      {"long-max", [](auto& b) { b.WriteLong(INT64_MAX); }, Node("long", INT64_MAX)},
      {"float", [](auto& b) { b.WriteFloat(1.5f); }, Node("float", 1.5)},
      {"double", [](auto& b) { b.WriteDouble(-0.1); }, Node("double", -0.1)},
      {"true", [](auto& b) { b.WriteBoolean(true, true, false); }, Node("bool", true)},
      {"false-null", [](auto& b) { b.WriteBoolean(false, true, false); }, Null()},
      {"false", [](auto& b) { b.WriteBoolean(false, true, true); }, Node("bool", false)},
      {"bool-56-true", [](auto& b) { b.WriteBoolean(true, false, true); }, Node("bool", true)},
      {"bool-56-false", [](auto& b) { b.WriteBoolean(false, false, true); }, Node("bool", false)},
      {"timestamp", [](auto& b) { b.WriteTimestamp(UnixMsToDateTime(1700000000123), true); },
       Node("timestamp", 1700000000123)},
      {"timestamp-null", [](auto& b) { b.WriteTimestamp(0, false); }, Null()},
      {"decimal32",
       [](auto& b) {
         // The number of bytes picks the type: 4 make a decimal32, 8 a decimal64 and 16 a
         // decimal128. The expected hex shows that the bytes go out in the order given.
         b.WriteDecimal({1, 2, 3, 4});
       },
       Node("decimal32", "01020304")},
      {"decimal64",
       [](auto& b) {
         b.WriteDecimal({1, 2, 3, 4, 5, 6, 7, 8});
       },
       Node("decimal64", "0102030405060708")},
      {"decimal128", [](auto& b) { b.WriteDecimal(TBytes(16, 0x7f)); },
       Node("decimal128", "7F7F7F7F7F7F7F7F7F7F7F7F7F7F7F7F")},
      {"vbin8",
       [](auto& b) {
         b.WriteBinary({0x0a, 0xff}, true, false);
       },
       Node("binary", "0AFF")},
      {"vbin8-empty", [](auto& b) { b.WriteBinary({}, true, true); }, Node("binary", "")},
      {"vbin32", [&](auto& b) { b.WriteBinary(bin300, true, true); }, Node("binary", ToHexUpper(bin300))},
      {"vbin32-wide", [](auto& b) { b.WriteBinary({1}, false, true); }, Node("binary", "01")},
      {"str8-utf8", [](auto& b) { b.WriteString("h\xc3\xa9llo \xe2\x82\xac", true, true); },
       Str("h\xc3\xa9llo \xe2\x82\xac")},
      {"str8-empty", [](auto& b) { b.WriteString("", true, true); }, Str("")},
      {"str-null", [](auto& b) { b.WriteString("", true, false); }, Null()},
      {"str32", [&](auto& b) { b.WriteString(text300, true, true); }, Str(text300)},
      {"str32-wide", [](auto& b) { b.WriteString("abc", false, true); }, Str("abc")},
      {"sym8", [](auto& b) { b.WriteSymbol("PLAIN", true, true); }, Node("symbol", "PLAIN")},
      {"sym8-empty", [](auto& b) { b.WriteSymbol("", true, true); }, Node("symbol", "")},
      {"sym32", [&](auto& b) { b.WriteSymbol(text300, true, true); }, Node("symbol", text300)},
      {"map-null", [](auto& b) { b.WriteMap("", true, false); }, Null()},
      {"map8", [](auto& b) { b.WriteMap(R"({"a":"b"})", true, true); },
       Node("map", json::array({Pair(Str("a"), Str("b"))}))},
      // Numbers go out as int (or double with a fraction), booleans as
      // booleans, objects and lists as their JSON text, null as null.
      {"map-json-types",
       [](auto& b) {
         // The expected pairs follow the order of this text, not alphabetical order, so the writer
         // has to keep the order of the keys.
         b.WriteMap(R"({"s":"t","n":5,"neg":-300,"f":1.5,"t":true,"o":{"x":1},"l":[1,"a"],"z":null})", true,
                    true);
       },
       Node("map", json::array({Pair(Str("s"), Str("t")), Pair(Str("n"), Node("int", 5)),
                                Pair(Str("neg"), Node("int", -300)), Pair(Str("f"), Node("double", 1.5)),
                                Pair(Str("t"), Node("bool", true)), Pair(Str("o"), Str(R"({"x":1})")),
                                Pair(Str("l"), Str(R"([1,"a"])")), Pair(Str("z"), Null())}))},
      {"map32", [&](auto& b) { b.WriteMap(json({{"k", text300}}).dump(), true, true); },
       Node("map", json::array({Pair(Str("k"), Str(text300))}))},
      {"array-null", [](auto& b) { b.WriteArray(TzeqAMQP1DescribedListFields()); }, Null()},
      {"array-symbols",
       [&](auto& b) { b.WriteArray(mechanisms); },
       {{"t", "array"},
        {"et", "symbol"},
        {"v", json::array({Node("symbol", "PLAIN"), Node("symbol", "ANONYMOUS")})}}},
  };
  std::vector<TOracleItem> items;
  std::vector<TBytes> written;
  for (const TWriterCase& c : cases) {
    TzeqAMQP1ByteArray b;
    c.Write(b);
    items.push_back({c.Name, "value", b.Bytes()});
  }
  // All cases go to Proton in one call, after every writer has run; the answers come back keyed by
  // case name.
  const json decoded = ProtonDecode(items);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].Name) + " " + ToHexUpper(items[i].Bytes));
    // Without this check a missing answer would surface as an exception from at() below. Cases and
    // items were filled in the same order, so one index serves both.
    ASSERT_TRUE(decoded.contains(cases[i].Name)) << "Proton did not answer";
    const json& result = decoded.at(cases[i].Name);
    ASSERT_FALSE(result.contains("error")) << result.at("error");
    // nlohmann compares numbers by value whatever integer type stores them, so it is "t" that
    // tells a uint 0 from an int 0.
    EXPECT_EQ(result.at("node"), cases[i].Expected);
    // Stray bytes after a correct value would leave the node equal; only the consumed count
    // reveals them.
    EXPECT_EQ(result.at("consumed").get<std::size_t>(), items[i].Bytes.size());
  }
}

}  // namespace
}  // namespace zeq::interop
