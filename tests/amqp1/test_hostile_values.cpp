// Values a hostile peer crafts so that decoding them costs far more than
// their bytes: element counts beyond the bytes, arrays of zero-width
// elements, descriptors repeated for every element of an array, nested. The
// decoder's allocations stay a small multiple of its input (counted here by
// replacing the global allocator), and what cannot be decoded within that
// raises the codec's exception. Also: the symbolic descriptors the standard
// allows wherever a descriptor code may stand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "amqp1_test_util.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Message.h"
#include "zeqAMQP1_Value.h"

namespace {
// Bytes requested from the global allocator since the program started.
std::atomic<std::uint64_t> gAllocated{0};
}  // namespace

// The replacement pair below allocates with malloc and frees with free, a
// match the compiler cannot see through the new and delete expressions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t aSize) {
  gAllocated.fetch_add(aSize, std::memory_order_relaxed);
  if (void* p = std::malloc(aSize == 0 ? 1 : aSize)) return p;
  throw std::bad_alloc();
}
void operator delete(void* aPointer) noexcept {
  std::free(aPointer);
}
void operator delete(void* aPointer, std::size_t) noexcept {
  std::free(aPointer);
}

namespace zeq {
namespace {

using test::Concat;
using test::Hex;
using test::Text;
using test::ToHex;

// Bytes allocated while aRun runs, and whether it raised a decoding error.
struct TCost {
  std::uint64_t Allocated = 0;
  bool Raised = false;
  std::string Message;
};

template <class F>
TCost CostOf(F aRun) {
  TCost cost;
  const std::uint64_t before = gAllocated.load();
  try {
    aRun();
  } catch (const Exception& e) {  // the codec's errors: TzeqAMQP1Exception and the buffer's
    cost.Raised = true;
    cost.Message = e.what();
  }
  cost.Allocated = gAllocated.load() - before;
  return cost;
}

// What decoding n bytes may allocate: each decoded value takes about a
// hundred bytes, and a value without bytes of its own is allowed once per
// input byte plus a fixed allowance.
std::uint64_t Bound(std::size_t aInputSize) {
  return 512u * (aInputSize + kAMQP1FreeValueAllowance);
}

std::uint64_t ValueCount(const TzeqAMQP1Value& aValue) {
  std::uint64_t n = 1;
  for (const TzeqAMQP1Value& item : aValue.Items()) n += ValueCount(item);
  return n;
}

TBytes BE32(std::uint32_t aValue) {
  return {static_cast<std::uint8_t>(aValue >> 24), static_cast<std::uint8_t>(aValue >> 16),
          static_cast<std::uint8_t>(aValue >> 8), static_cast<std::uint8_t>(aValue)};
}
// array32: size, count, then the constructor and the element data.
TBytes Array32(std::uint32_t aCount, const TBytes& aConstructorAndData) {
  return Concat({Hex("f0"), BE32(static_cast<std::uint32_t>(aConstructorAndData.size() + 4)), BE32(aCount),
                 aConstructorAndData});
}
TBytes List32(std::uint32_t aCount, const TBytes& aItems) {
  return Concat({Hex("d0"), BE32(static_cast<std::uint32_t>(aItems.size() + 4)), BE32(aCount), aItems});
}
// list8 / map8 of aCount items.
TBytes List8(std::uint8_t aCount, const TBytes& aItems) {
  return Concat({TBytes{0xc0, static_cast<std::uint8_t>(aItems.size() + 1), aCount}, aItems});
}
TBytes Map8(std::uint8_t aCount, const TBytes& aItems) {
  return Concat({TBytes{0xc1, static_cast<std::uint8_t>(aItems.size() + 1), aCount}, aItems});
}
TBytes Repeat(const TBytes& aPart, int aTimes) {
  TBytes out;
  for (int i = 0; i < aTimes; ++i) out.insert(out.end(), aPart.begin(), aPart.end());
  return out;
}
TBytes Sym(const std::string& aName) {
  return Concat({TBytes{0xa3, static_cast<std::uint8_t>(aName.size())}, Text(aName)});
}

// An array of 53,248 false values described by an array of 53,248 false
// values described by false: 20 bytes for 2.8 billion values if every
// element got its own copy of the descriptor.
TBytes DescribedBySuchAnArray() {
  const TBytes inner = Array32(0xd000, Hex("00 42 42"));
  return Array32(0xd000, Concat({Hex("00"), inner, Hex("42")}));
}

// The input a long fuzz run found for the codec target: 155 bytes holding a
// delivery-annotations section whose body is such an array.
const char* const kFuzzFound =
    "0QAAAGUAAAAUXwFzoQR0ZXNzc3Nzc3Nzc3Nzc3Nzc3Nzze8Ac3NzQkJCQkJCQgBTcUBCYkJCQkJCQkJCQgBTcfAAAAARAADQAADwAAAA"
    "EQAA0"
    "AAAAEJCQo5CAKAA8EJCQgBTcUBCYkJCQkJCIUJCQkJCQkKHn0JzcwAAAABzcyNyb2R1Y3Rzc3P///////////////////8AAP8=";

TBytes Base64Decode(const std::string& aText) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  TBytes out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char ch : aText) {
    const std::size_t v = kAlphabet.find(ch);
    if (v == std::string::npos) break;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

TEST(HostileValues, DecodingCostsAtMostASmallMultipleOfTheInput) {
  struct Case {
    const char* Name;
    TBytes Input;
    bool Raises;
  };
  const Case cases[] = {
      {"array described by an array of described zero-width elements", DescribedBySuchAnArray(), true},
      {"array of 65535 nulls", Array32(0xffff, Hex("40")), true},
      {"array of 2^32-1 trues", Array32(0xffffffff, Hex("41")), true},
      {"array of 1000 nulls", Array32(1000, Hex("40")), false},
      {"array of 1000 list0", Array32(1000, Hex("45")), false},
      {"arrays of 65535 nulls nested in an array",
       Array32(3, Concat({Hex("f0"), Repeat(Hex("00 00 00 05 00 00 ff ff 40"), 3)})), true},
      {"a list of arrays of 1000 nulls, more than the budget together",
       List32(60, Repeat(Array32(1000, Hex("40")), 60)), true},
      {"array of uints described by an array of 1000 nulls",
       Array32(200, Concat({Hex("00"), Array32(1000, Hex("40")), Hex("52"), TBytes(200, 0x07)})), true},
      {"array of uints described by a small descriptor", Array32(3, Hex("00 53 24 52 01 02 03")), false},
      {"array of zero-width elements described by a symbol",
       Array32(300, Concat({Hex("00"), Sym("x:y"), Hex("43")})), false},
      {"list count beyond the bytes", List32(0xffffffff, Hex("40 40 40 40")), true},
      {"list count beyond its size", Concat({Hex("c0 02 05 40"), Hex("40 40 40 40 40")}), true},
      {"map count beyond the bytes", Hex("d1 00 00 00 08 7f ff ff fe 40 40 40 40"), true},
      {"array count beyond the bytes of its elements", Array32(0x10000000, Hex("52 01 02 03")), true},
      {"array of arrays with a count beyond the bytes", Array32(0x10000000, Hex("e0 01 00")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::uint64_t values = 0;
    const TCost cost = CostOf([&] {
      TzeqAMQP1ByteArray in(c.Input);
      const TzeqAMQP1Value v = TzeqAMQP1Value::Read(in);
      values = ValueCount(v);
    });
    EXPECT_EQ(cost.Raised, c.Raises) << cost.Message;
    EXPECT_LE(cost.Allocated, Bound(c.Input.size()));
    if (!c.Raises) {
      EXPECT_LE(values, 2 * c.Input.size() + kAMQP1FreeValueAllowance);
    }
    // The text reader of the same bytes is bounded as well.
    const TCost text = CostOf([&] {
      TzeqAMQP1ByteArray in(c.Input);
      (void)in.ReadObject(ReadFormatCode(in));
    });
    EXPECT_LE(text.Allocated, Bound(c.Input.size()));
  }
}

TEST(HostileValues, MessagesWithSuchValuesRaiseCheaply) {
  struct Case {
    const char* Name;
    TBytes Payload;
    const char* Message;  // nullptr: any
  };
  const Case cases[] = {
      {"amqp-value", Concat({Hex("00 53 77"), DescribedBySuchAnArray()}), nullptr},
      {"amqp-value inside a list", Concat({Hex("00 53 77"), List32(1, DescribedBySuchAnArray())}), nullptr},
      {"amqp-sequence", Concat({Hex("00 53 76"), List32(1, DescribedBySuchAnArray())}), nullptr},
      // A map section whose body is an array is refused before the array is decoded.
      {"application-properties holding an array", Concat({Hex("00 53 74"), DescribedBySuchAnArray()}),
       "Invalid Format Code: 240."},
      {"message-annotations holding a list", Concat({Hex("00 53 72"), List32(0xffffffff, Hex("40"))}),
       "Invalid Format Code: 208."},
      {"amqp-sequence holding an array", Concat({Hex("00 53 76"), DescribedBySuchAnArray()}),
       "Invalid Format Code: 240."},
      {"properties whose message-id is such an array",
       Concat({Hex("00 53 73"), List32(1, DescribedBySuchAnArray())}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TCost cost = CostOf([&] {
      TzeqAMQP1Message m;
      m.Read(c.Payload);
    });
    EXPECT_TRUE(cost.Raised);
    if (c.Message) {
      EXPECT_EQ(cost.Message, c.Message);
    }
    EXPECT_LE(cost.Allocated, Bound(c.Payload.size()));
  }
}

// Values read one after the other as the list readers of the composites
// read fields, rendered as text, as the codec's fuzz target does.
TEST(HostileValues, TheInputTheFuzzerFoundIsCheap) {
  const TBytes input = Base64Decode(kFuzzFound);
  ASSERT_EQ(input.size(), 155u);
  const TCost cost = CostOf([&] {
    TzeqAMQP1ByteArray bytes(input);
    while (bytes.HasData()) (void)bytes.ReadObject(ReadFormatCode(bytes));
  });
  EXPECT_TRUE(cost.Raised);
  EXPECT_LE(cost.Allocated, Bound(input.size()));
}

// A frame object's buffer is filled again for every frame it reads: the
// budget starts anew with each, so a value within it decodes frame after
// frame. Here an open whose offered-capabilities hold an amqp-value of 900
// nulls, read five times into one frame object.
TEST(HostileValues, TheBudgetStartsAnewWithEachFrame) {
  const TBytes capabilities = Concat({Hex("00 53 77"), Array32(900, Hex("40"))});
  const TBytes open =
      Concat({Hex("00 53 10"), List32(8, Concat({Hex("a1 01 63 40 40 40 40 40 40"), capabilities}))});
  const TBytes frame = Concat({BE32(static_cast<std::uint32_t>(8 + open.size())), Hex("02 00 00 00"), open});
  TzeqAMQP1Frame f;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    TzeqAMQP1ByteArray in(frame);
    ASSERT_NO_THROW(f.Read(in, static_cast<std::int64_t>(frame.size())));
    auto* command = dynamic_cast<TzeqAMQP1FrameOpen*>(f.Body().Command());
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->ContainerId(), "c");
  }
  // Two such values in one frame are more than its budget.
  const TBytes two = Concat(
      {Hex("00 53 10"),
       List32(10, Concat({Hex("a1 01 63 40 40 40 40 40 40"), capabilities, capabilities, capabilities}))});
  TzeqAMQP1ByteArray in(Concat({BE32(static_cast<std::uint32_t>(8 + two.size())), Hex("02 00 00 00"), two}));
  const TCost cost = CostOf([&] { f.Read(in, in.Size()); });
  EXPECT_EQ(cost.Message, "Too Many Values: 900.");
}

// ---------------------------------------------------------------------------
// Symbolic descriptors

TEST(SymbolicDescriptors, MessageSectionsAreReadAsByTheirCodes) {
  const TBytes payload =
      Concat({Hex("00"), Sym("amqp:header:list"), List8(2, Hex("41 50 07")),  // durable, priority 7
              Hex("00"), Sym("amqp:properties:list"), List8(4, Hex("40 40 40 a1 02 73 75")), Hex("00"),
              Sym("amqp:application-properties:map"), Map8(2, Hex("a1 01 6b a1 01 76")), Hex("00"),
              Sym("amqp:amqp-value:*"), Hex("a1 02 68 69")});
  TzeqAMQP1Message m;
  m.Read(payload);
  EXPECT_TRUE(m.Header().Durable());
  EXPECT_EQ(m.Header().Priority(), 7);
  EXPECT_EQ(m.Properties().Subject(), "su");
  EXPECT_EQ(m.ApplicationProperties().JSONValue(), R"({"k":"v"})");
  EXPECT_EQ(m.ApplicationData().AMQPValue().Value(), "hi");

  TzeqAMQP1Message data;
  data.Read(Concat({Hex("00"), Sym("amqp:data:binary"), Hex("a0 02 68 69")}));
  EXPECT_EQ(data.ApplicationData().ValueType(), amqp1adtData);
  EXPECT_EQ(ToHex(data.ApplicationData().Data().Binary()), "68 69");
}

TEST(SymbolicDescriptors, PerformativesErrorsStatesAndTerminiAreReadAsByTheirCodes) {
  auto read = [](const TBytes& aBytes) {
    TzeqAMQP1ByteArray b(aBytes);
    EXPECT_EQ(ReadFormatCode(b), 0x00);
    std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = b.ReadDescribedList();
    EXPECT_EQ(b.Remaining(), 0);
    return object;
  };
  // close with an error
  auto close =
      read(Concat({Hex("00"), Sym("amqp:close:list"),
                   List8(1, Concat({Hex("00"), Sym("amqp:error:list"), List8(1, Sym("amqp:x:y:zzz"))}))}));
  auto* c = dynamic_cast<TzeqAMQP1FrameClose*>(close.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Error().Condition(), "amqp:x:y:zzz");
  // disposition with an accepted state
  auto disposition =
      read(Concat({Hex("00"), Sym("amqp:disposition:list"),
                   List8(5, Concat({Hex("41 43 40 41 00"), Sym("amqp:accepted:list"), Hex("45")}))}));
  auto* d = dynamic_cast<TzeqAMQP1FrameDisposition*>(disposition.get());
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->State(), nullptr);
  EXPECT_EQ(d->State()->DeliveryState(), amqp1fdtsAccepted);
  // attach with a source and a target
  const TBytes source = Concat({Hex("00"), Sym("amqp:source:list"), List8(1, Hex("a1 01 71"))});
  const TBytes target = Concat({Hex("00"), Sym("amqp:target:list"), List8(1, Hex("a1 01 72"))});
  auto attach = read(Concat(
      {Hex("00"), Sym("amqp:attach:list"), List8(7, Concat({Hex("a1 01 6c 43 41 40 40"), source, target}))}));
  auto* a = dynamic_cast<TzeqAMQP1FrameAttach*>(attach.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Source().Address(), "q");
  EXPECT_EQ(a->Target().Address(), "r");
}

}  // namespace
}  // namespace zeq
