// Described types: list headers, reading by index, the generic field list,
// the descriptor table and the registry.
#include <gtest/gtest.h>

#include "amqp1_test_util.h"
#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Descriptors.h"
#include "zeqAMQP1_Frames.h"

namespace zeq {
namespace {

using test::Concat;
using test::Hex;
using test::ToHex;

// A composite whose fields are given as raw encodings and read back as text.
class TTestList : public TzeqAMQP1DescribedList {
 public:
  explicit TTestList(int aNumFields, std::vector<TBytes> aFieldBytes = {})
      : FFieldBytes(std::move(aFieldBytes)), Values(static_cast<std::size_t>(aNumFields)) {
    FNumFields = aNumFields;
  }
  std::uint8_t DescriptorCode() const override { return 0x70; }

  std::vector<TBytes> FFieldBytes;
  std::vector<std::string> Values;

 protected:
  void DoWrite() override {
    TzeqAMQP1DescribedList::DoWrite();
    for (const TBytes& f : FFieldBytes) Out().WriteBytes(f);
  }
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override {
    if (aIndex >= FNumFields) RaiseInvalidIndex(aIndex);
    Values[static_cast<std::size_t>(aIndex)] = aBytes.ReadObject(aFormatCode);
  }
};

TEST(Described, ListHeaderIsTheSmallestThatFits) {
  TTestList nulls(10, std::vector<TBytes>(10, Hex("40")));
  EXPECT_EQ(ToHex(nulls.Write()), ToHex(Concat({Hex("00 53 70 c0 0b 0a"), TBytes(10, 0x40)})));

  TTestList none(0);
  EXPECT_EQ(ToHex(none.Write()), "00 53 70 45");

  // 254 field bytes: list8 with size 255.
  const TBytes f254 = Concat({Hex("a0 fc"), TBytes(252, 0xaa)});
  TTestList short8(1, {f254});
  const TBytes b8 = short8.Write();
  EXPECT_EQ(ToHex(TBytes(b8.begin(), b8.begin() + 6)), "00 53 70 c0 ff 01");
  EXPECT_EQ(b8.size(), 6u + 254u);

  // 255 field bytes: list32 with size 259 and a 4-byte count.
  const TBytes f255 = Concat({Hex("a0 fd"), TBytes(253, 0xbb)});
  TTestList long32(1, {f255});
  const TBytes b32 = long32.Write();
  EXPECT_EQ(ToHex(TBytes(b32.begin(), b32.begin() + 12)), "00 53 70 d0 00 00 01 03 00 00 00 01");
  EXPECT_EQ(b32.size(), 12u + 255u);

  // More than 255 fields: list32 even when the bytes are few.
  TTestList many(256, std::vector<TBytes>(256, Hex("40")));
  const TBytes bm = many.Write();
  EXPECT_EQ(ToHex(TBytes(bm.begin(), bm.begin() + 12)), "00 53 70 d0 00 00 01 04 00 00 01 00");
}

TEST(Described, WriteIsRepeatableAndNestsInOneBuffer) {
  TTestList a(2, {Hex("52 01"), Hex("40")});
  EXPECT_EQ(ToHex(a.Write()), ToHex(a.Write()));
  TzeqAMQP1ByteArray out;
  out.WriteByte(0xee);
  a.WriteTo(out);
  a.WriteTo(out);
  EXPECT_EQ(ToHex(out.Bytes()), "ee 00 53 70 c0 04 02 52 01 40 00 53 70 c0 04 02 52 01 40");
}

struct ReadCase {
  const char* Name;
  std::string Body;  // after the descriptor
  std::vector<std::string> Values;
  int Remaining;  // bytes left after the read
};

TEST(Described, ReadingAListBody) {
  const std::vector<ReadCase> cases = {
      {"list8 of size 1 and no field", "c0 01 00 ee", {"", "", ""}, 1},
      {"list0", "45 ee", {"", "", ""}, 1},
      {"list8 size 0", "c0 00 ee", {"", "", ""}, 1},
      {"fewer fields keep defaults", "c0 04 02 52 07 41", {"7", "true", ""}, 0},
      {"null fields are skipped", "c0 05 03 40 52 09 40", {"", "9", ""}, 0},
      {"list32", "d0 00 00 00 07 00 00 00 01 a1 01 78", {"x", "", ""}, 0},
      {"extra null field passes", "c0 08 04 52 01 52 02 52 03 40", {"1", "2", "3"}, 0},
      {"null body consumed", "40 ee", {"", "", ""}, 1},
      {"other body consumed whole", "a1 02 61 62 ee", {"", "", ""}, 1},
  };
  for (const auto& c : cases) {
    TTestList list(3);
    TzeqAMQP1ByteArray b(Hex(c.Body));
    list.Read(b);
    EXPECT_EQ(list.Values, c.Values) << c.Name;
    EXPECT_EQ(b.Remaining(), c.Remaining) << c.Name;
  }
}

TEST(Described, ExtraFieldThatIsNotNullRaises) {
  TTestList list(10);
  TzeqAMQP1ByteArray b(Concat({Hex("c0 0d 0b"), TBytes(10, 0x40), Hex("52 01")}));
  try {
    list.Read(b);
    FAIL();
  } catch (const TzeqAMQP1Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Index Value: 10.");
  }
  TTestList ok(10);
  TzeqAMQP1ByteArray n(Concat({Hex("c0 0c 0b"), TBytes(11, 0x40)}));
  EXPECT_NO_THROW(ok.Read(n));
  EXPECT_EQ(ok.Count(), 11);
  EXPECT_EQ(ok.Size(), 12u);
}

TEST(Described, HostileListHeadersRaiseBeforeAllocating) {
  for (const std::string body : {"d0 ff ff ff ff 00 00 00 01", "d0 00 00 00 05 ff ff ff ff 40", "c0 05 01"}) {
    TTestList list(3);
    TzeqAMQP1ByteArray b(Hex(body));
    EXPECT_THROW(list.Read(b), Exception) << body;
  }
}

TEST(Described, DescriptorTable) {
  EXPECT_EQ(TzeqAMQP1KnownDescriptors::GetDescriptorByCode(0x00), nullptr);
  EXPECT_EQ(TzeqAMQP1KnownDescriptors::GetDescriptorByCode(0x19), nullptr);
  EXPECT_EQ(TzeqAMQP1KnownDescriptors::GetDescriptorByCode(0x45), nullptr);
  EXPECT_EQ(TzeqAMQP1KnownDescriptors::GetDescriptorByCode(0x100000010ull), nullptr);
  ASSERT_NE(TzeqAMQP1KnownDescriptors::GetDescriptorByCode(0x77), nullptr);
  EXPECT_EQ(TzeqAMQP1KnownDescriptors::GetDescriptorByCode(0x77)->Name(), "amqp:amqp-value:*");
  auto& table = TzeqAMQP1KnownDescriptors::Instance();
  EXPECT_EQ(table._Dispose()->Name(), "amqp:disposition:list");
  EXPECT_EQ(table._MessageAnnotations()->Code(), 0x72);
  EXPECT_EQ(TzeqAMQP1KnownDescriptors::GetDescriptorByName("amqp:sasl-outcome:list"), table._SaslOutcome());
  int known = 0;
  for (int code = 0; code < 256; ++code)
    if (const auto* d = TzeqAMQP1KnownDescriptors::GetDescriptorByCode(static_cast<std::uint64_t>(code))) {
      ++known;
      EXPECT_EQ(d->Code(), code);
    }
  EXPECT_EQ(known, 36);
}

struct DescriptorCase {
  const char* Name;
  std::string Input;
  int Code;  // -1 for none
  int Consumed;
};

TEST(Described, ReadDescriptorClass) {
  const std::vector<DescriptorCase> cases = {
      {"smallulong", "53 10 ee", 0x10, 2},
      {"ulong", "80 00 00 00 00 00 00 00 24 ee", 0x24, 9},
      // A vendor's domain (0x00000137) with the code of an open is not an open.
      {"vendor domain", "80 00 00 01 37 00 00 00 10 ee", -1, 9},
      {"unknown code", "53 19 ee", -1, 2},
      {"ulong0", "44 ee", -1, 1},
      // The symbolic form names the same descriptor as the code.
      {"symbolic", "a3 0e 61 6d 71 70 3a 6f 70 65 6e 3a 6c 69 73 74", 0x10, 16},
      {"symbolic sym32", "b3 00 00 00 12 61 6d 71 70 3a 61 63 63 65 70 74 65 64 3a 6c 69 73 74", 0x24, 23},
      {"unknown symbolic", "a3 03 78 3a 79 ee", -1, 5},
      {"a string is no descriptor", "a1 0e 61 6d 71 70 3a 6f 70 65 6e 3a 6c 69 73 74", -1, 1},
  };
  for (const auto& c : cases) {
    TzeqAMQP1ByteArray b(Hex(c.Input));
    const TzeqAMQP1DescriptorClass* d = b.ReadDescriptorClass();
    if (c.Code < 0) {
      EXPECT_EQ(d, nullptr) << c.Name;
    } else {
      ASSERT_NE(d, nullptr) << c.Name;
      EXPECT_EQ(d->Code(), c.Code) << c.Name;
    }
    EXPECT_EQ(b.Offset(), c.Consumed) << c.Name;
  }
}

TEST(Described, UnknownDescribedValuesAreSkippedWhole) {
  for (const std::string v :
       {"53 99 c0 03 01 52 01", "a3 03 61 3a 62 c0 03 01 52 01", "44 a1 02 61 62", "00 53 99 40 c1 01 00"}) {
    TzeqAMQP1ByteArray created(Concat({Hex(v), Hex("ee")}));
    EXPECT_EQ(created.ReadDescribedList(), nullptr) << v;
    EXPECT_EQ(created.Remaining(), 1) << v;
    TTestList target(3);
    TzeqAMQP1ByteArray into(Concat({Hex(v), Hex("ee")}));
    EXPECT_EQ(into.ReadDescribedList(&target), nullptr) << v;
    EXPECT_EQ(into.Remaining(), 1) << v;
  }
  // A known descriptor reads into the object given, whatever the descriptor.
  TTestList target(3);
  TzeqAMQP1ByteArray b(Hex("53 10 c0 03 01 52 05"));
  EXPECT_EQ(b.ReadDescribedList(&target), &target);
  EXPECT_EQ(target.Values[0], "5");
}

TEST(Described, FieldsReplaceByNameAndRenderJSON) {
  TzeqAMQP1DescribedListFields f;
  f.AddString("x", "text");
  f.AddBoolean("x", true);
  ASSERT_EQ(f.Count(), 1);
  EXPECT_EQ(f.Items(0)->DataType(), amqp1dlftBoolean);
  EXPECT_TRUE(f.Items(0)->ValueBoolean());
  EXPECT_EQ(f.GetField("y")->DataType(), amqp1dlftUnknown);
  EXPECT_EQ(f.Count(), 2);
  f.AddInteger("i", -5);
  f.AddUInteger("u", 18446744073709551615ull);
  f.AddSymbol("s", "sym");
  f.AddBinary("b", Hex("0a ff"));
  f.AddMap("m", R"({"k":"v"})");
  f.AddObject("o");
  EXPECT_EQ(f.IndexOf("sym"), 4);
  EXPECT_EQ(f.IndexOf("SYM"), -1);
  EXPECT_EQ(f.AsJSON(), R"({"x":true,"i":-5,"u":18446744073709551615,"s":"sym"})");
  f.SetIsArray(true);
  EXPECT_EQ(f.AsJSON(), R"([true,-5,18446744073709551615,"sym"])");

  TTestList list(0);
  EXPECT_EQ(list.AsJSON(), "{}");
  list.Fields().AddString("a", "b");
  list.Fields().AddBinary("bin", Hex("01 02"));
  list.Fields().AddMap("m", R"({"k":"v"})");
  list.Fields().AddObject("o");
  EXPECT_EQ(list.AsJSON(), R"({"a":"b","bin":"0102","m":"{\"k\":\"v\"}"})");
}

TEST(Described, MapBodiedComposite) {
  TzeqAMQP1DescribedMap map;
  EXPECT_EQ(ToHex(map.Write()), "00 40 40");  // the root has no descriptor code and an empty map is null
  TzeqAMQP1ByteArray b(Hex("c1 07 02 a1 01 61 a1 01 62"));
  map.Read(b);
  EXPECT_EQ(map.JSONValue(), R"({"a":"b"})");
  EXPECT_EQ(map.FormatCode(), 0xc1);
}

}  // namespace
}  // namespace zeq
