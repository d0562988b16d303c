// Message sections and the message: payload bytes written and read.
#include <gtest/gtest.h>

#include "amqp1_test_util.h"
#include "zeqAMQP1_Message.h"

namespace zeq {
namespace {

using test::Concat;
using test::DescribedList;
using test::Hex;
using test::Text;
using test::ToHex;

std::string ReadError(const TBytes& aPayload) {
  TzeqAMQP1Message m;
  try {
    m.Read(aPayload);
  } catch (const TzeqAMQP1Exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(Message, TextMessagesOnTheWire) {
  EXPECT_EQ(ToHex(TzeqAMQP1Message("abc").Write()), "00 53 77 a1 03 61 62 63");
  // An empty text is the empty string, never a string of one zero byte.
  EXPECT_EQ(ToHex(TzeqAMQP1Message("").Write()), "00 53 77 a1 00");
  const std::string long300(300, 'z');
  const TBytes b = TzeqAMQP1Message(long300).Write();
  EXPECT_EQ(ToHex(TBytes(b.begin(), b.begin() + 8)), "00 53 77 b1 00 00 01 2c");
  EXPECT_EQ(b.size(), 8u + 300u);
  EXPECT_TRUE(TzeqAMQP1Message().Write().empty());
}

TEST(Message, AnEmptyDataSectionIsAnEmptyBinary) {
  // A null in a data section is not a binary: brokers refuse it.
  TzeqAMQP1Message one;
  one.ApplicationData().AddData({});
  EXPECT_EQ(ToHex(one.Write()), "00 53 75 a0 00");
  TzeqAMQP1Message two;
  two.ApplicationData().AddData(Text("a"));
  two.ApplicationData().AddData({});
  EXPECT_EQ(ToHex(two.Write()), "00 53 75 a0 01 61 00 53 75 a0 00");
  TzeqAMQP1Message back;
  back.Read(one.Write());
  EXPECT_EQ(back.ApplicationData().DataSections(), std::vector<TBytes>{TBytes{}});
}

// A large body read from the end of the message's buffer takes the buffer
// over; one that a footer follows is copied out of it. Both read the same.
TEST(Message, LargeDataBodiesReadTheSameWhereverTheyEnd) {
  TBytes body(70000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  for (const bool footer : {false, true}) {
    SCOPED_TRACE(footer ? "a footer follows" : "the body ends the message");
    TzeqAMQP1Message m;
    m.Properties().SetMessageId("big");
    m.ApplicationData().AddData(body);
    if (footer) m.Footer().SetJSONValue(R"({"f":"1"})");
    TzeqAMQP1Message back;
    back.Read(m.Write());
    EXPECT_EQ(back.Properties().MessageId(), "big");
    EXPECT_EQ(back.ApplicationData().Data().Binary(), body);
    EXPECT_EQ(back.HasFooter(), footer);
  }
}

TEST(Message, TouchedSectionsAreWrittenEvenWhenEmpty) {
  TzeqAMQP1Message header;
  header.Header();
  // priority 4 is the default a header without the field has.
  EXPECT_EQ(ToHex(header.Write()), "00 53 70 c0 07 05 40 50 04 40 40 40");

  TzeqAMQP1Message props;
  props.Properties();
  EXPECT_EQ(ToHex(props.Write()), ToHex(Concat({Hex("00 53 73 c0 0f 0d a1 00"), TBytes(12, 0x40)})));
}

TEST(Message, EverySectionRoundTrips) {
  TzeqAMQP1Message m("body");
  m.Header().SetDurable(true);
  m.Header().SetPriority(4);
  m.Header().SetTTL(1000);
  m.DeliveryAnnotations().SetJSONValue(R"({"da":"1"})");
  m.MessageAnnotations().SetJSONValue(R"({"x-opt":"y"})");
  m.Properties().SetMessageId("id-1");
  m.Properties().SetUserId(Text("me"));
  m.Properties().Set_To("queue");
  m.Properties().SetSubject("s");
  m.Properties().SetReplyTo("r");
  m.Properties().SetCorrelationId("c");
  m.Properties().SetContentType("text/plain");
  m.Properties().SetContentEncoding("utf-8");
  m.Properties().SetCreationTime(EncodeDateTime(2024, 1, 2, 3, 4, 5, 6));
  m.Properties().SetGroupId("g");
  m.Properties().SetGroupSequence(3);
  m.Properties().SetReplyToGroupId("rg");
  m.ApplicationProperties().SetJSONValue(R"({"k":"v"})");
  m.Footer().SetJSONValue(R"({"f":"1"})");
  const TBytes payload = m.Write();

  // The sections follow one another in the standard's order.
  std::vector<std::uint8_t> order;
  TzeqAMQP1ByteArray scan(payload);
  while (scan.HasData()) {
    ASSERT_EQ(ReadFormatCode(scan), 0x00);
    ASSERT_EQ(ReadFormatCode(scan), 0x53);
    order.push_back(scan.ReadByte());
    scan.SkipValue(ReadFormatCode(scan));
  }
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0x70, 0x71, 0x72, 0x73, 0x74, 0x77, 0x78}));

  TzeqAMQP1Message back;
  back.Read(payload);
  EXPECT_TRUE(back.Header().Durable());
  EXPECT_EQ(back.Header().Priority(), 4);
  EXPECT_EQ(back.Header().TTL(), 1000u);
  EXPECT_EQ(back.DeliveryAnnotations().JSONValue(), R"({"da":"1"})");
  EXPECT_EQ(back.MessageAnnotations().JSONValue(), R"({"x-opt":"y"})");
  EXPECT_EQ(back.Properties().MessageId(), "id-1");
  EXPECT_EQ(ToHex(back.Properties().UserId()), ToHex(Text("me")));
  EXPECT_EQ(back.Properties()._To(), "queue");
  EXPECT_EQ(back.Properties().CorrelationId(), "c");
  EXPECT_EQ(back.Properties().ContentType(), "text/plain");
  EXPECT_EQ(back.Properties().ContentEncoding(), "utf-8");
  EXPECT_NEAR(back.Properties().CreationTime(), m.Properties().CreationTime(), 1e-9);
  EXPECT_EQ(back.Properties().AbsoluteExpiryTime(), 0);
  EXPECT_EQ(back.Properties().GroupSequence(), 3u);
  EXPECT_EQ(back.Properties().ReplyToGroupId(), "rg");
  EXPECT_EQ(back.ApplicationProperties().JSONValue(), R"({"k":"v"})");
  EXPECT_EQ(back.ApplicationData().ValueType(), amqp1adtAmqpValue);
  EXPECT_EQ(back.ApplicationData().AMQPValue().Value(), "body");
  EXPECT_EQ(back.Footer().JSONValue(), R"({"f":"1"})");
  EXPECT_EQ(ToHex(back.Write()), ToHex(payload));
}

TEST(Message, ReadingPayloads) {
  TzeqAMQP1Message hi;
  hi.Read(Hex("00 53 70 45 00 53 77 a1 02 68 69"));
  EXPECT_TRUE(hi.HasHeader());
  EXPECT_FALSE(hi.Header().Durable());
  EXPECT_EQ(hi.ApplicationData().AMQPValue().Value(), "hi");
  EXPECT_FALSE(hi.HasProperties());

  TzeqAMQP1Message stray;
  stray.Read(Hex("ff 01 00 53 77 a1 01 78"));  // bytes before the first section are skipped
  EXPECT_EQ(stray.ApplicationData().AMQPValue().Value(), "x");

  TzeqAMQP1Message data;
  data.Read(Hex("00 53 75 a0 03 01 02 03"));
  EXPECT_EQ(data.ApplicationData().ValueType(), amqp1adtData);
  EXPECT_EQ(ToHex(data.ApplicationData().Data().Binary()), "01 02 03");

  // Several data sections: each kept in order, Data() their concatenation,
  // and written out again as they came.
  const TBytes two = Hex("00 53 75 a0 01 01 00 53 75 a0 02 02 02");
  TzeqAMQP1Message twice;
  twice.Read(two);
  EXPECT_EQ(ToHex(twice.ApplicationData().Data().Binary()), "01 02 02");
  ASSERT_EQ(twice.ApplicationData().DataSections().size(), 2u);
  EXPECT_EQ(ToHex(twice.ApplicationData().DataSections()[1]), "02 02");
  EXPECT_EQ(ToHex(twice.Write()), ToHex(two));
  // Data() changed by the caller is what goes out, as one section.
  twice.ApplicationData().Data().SetBinary(Hex("07"));
  EXPECT_EQ(ToHex(twice.Write()), "00 53 75 a0 01 07");

  struct IdCase {
    std::string Id;
    std::string Text;
  };
  for (const auto& c : std::vector<IdCase>{
           {"53 07", "7"},
           {"98 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
           {"a0 02 0a ff", "0AFF"},
           {"a1 02 69 64", "id"}}) {
    TzeqAMQP1Message m;
    m.Read(DescribedList(0x73, 6, Concat({Hex(c.Id), Hex("40 40 40 40"), Hex(c.Id)})));
    EXPECT_EQ(m.Properties().MessageId(), c.Text);
    EXPECT_EQ(m.Properties().CorrelationId(), c.Text);
  }
}

// An amqp-value of another type reaches the application as its text.
TEST(Message, AmqpValueOfOtherTypesIsRenderedAsText) {
  struct Case {
    const char* Name;
    std::string Value;
    std::string Text;
  };
  const std::vector<Case> cases = {
      {"int", "71 00 00 00 2a", "42"},
      {"null", "40", ""},
      {"boolean", "41", "true"},
      {"map", "c1 07 02 a1 01 61 a1 01 62", R"({"a":"b"})"},
      {"list", "c0 05 02 52 01 52 02", "1,2"},
      {"binary", "a0 02 0a ff", "0AFF"},
      {"symbol", "a3 02 68 69", "hi"},
  };
  for (const auto& c : cases) {
    TzeqAMQP1Message m;
    m.Read(Concat({Hex("00 53 77"), Hex(c.Value), Hex("00 53 78 c1 01 00")}));
    EXPECT_EQ(m.ApplicationData().ValueType(), amqp1adtAmqpValue) << c.Name;
    EXPECT_EQ(m.ApplicationData().AMQPValue().Value(), c.Text) << c.Name;
    EXPECT_TRUE(m.HasFooter()) << c.Name;
  }
  // A payload that is not valid AMQP still raises.
  EXPECT_EQ(ReadError(Hex("00 53 77 01")), "Invalid Format Code: 1.");
}

// Sections the message does not model are consumed whole, not scanned.
TEST(Message, UnmodelledSectionsAreSkippedBySize) {
  // An amqp-sequence holding bytes that look like an amqp-value section.
  const TBytes sequence = Hex("00 53 76 c0 0a 01 a0 07 00 53 77 a1 02 6e 6f");
  TzeqAMQP1Message m;
  m.Read(Concat({sequence, Hex("00 53 78 c1 05 02 a1 01 66 41")}));
  EXPECT_EQ(m.ApplicationData().ValueType(), amqp1adtAmqpSequence);
  EXPECT_EQ(m.ApplicationData().AMQPValue().Value(), "");
  EXPECT_EQ(m.Footer().JSONValue(), R"({"f":"true"})");

  // A described value that is no section (an open) is consumed whole too.
  TzeqAMQP1Message other;
  other.Read(Concat({DescribedList(0x10, 1, "a1 08 00 53 77 a1 02 6e 6f 21"), Hex("00 53 77 a1 02 6f 6b")}));
  EXPECT_EQ(other.ApplicationData().AMQPValue().Value(), "ok");
}

TEST(Message, MalformedPayloadsRaise) {
  EXPECT_EQ(ReadError(Hex("00 a3 03 78 3a 79 a1 00")), "Unknown Descriptor");
  EXPECT_EQ(ReadError(Hex("00 53 99 a1 00")), "Unknown Descriptor");
  EXPECT_EQ(ReadError(Hex("00")), "Invalid Format Code: 0.");
  EXPECT_EQ(ReadError(Hex("00 53 75 a1 01 61")), "Invalid Format Code: 161.");

  // Sections read before the error stay in the message.
  TzeqAMQP1Message m;
  EXPECT_THROW(m.Read(Hex("00 53 77 a1 01 61 00 53 75 b0 ff ff ff ff")), Exception);
  EXPECT_EQ(m.ApplicationData().AMQPValue().Value(), "a");
  EXPECT_EQ(m.ApplicationData().ValueType(), amqp1adtAmqpValue);
}

TEST(Message, MessageLevelSectionsShareTheRegistryCodes) {
  EXPECT_EQ(TzeqAMQP1MessageDeliveryAnnotations().DescriptorCode(),
            TzeqAMQP1FrameDeliveryAnnotations().DescriptorCode());
  EXPECT_EQ(TzeqAMQP1MessageAnnotations().DescriptorCode(),
            TzeqAMQP1Frame_MessageAnnotations().DescriptorCode());
  EXPECT_EQ(TzeqAMQP1MessageFooter().DescriptorCode(), TzeqAMQP1FrameFooter().DescriptorCode());
  TzeqAMQP1MessageApplicationData data;
  EXPECT_EQ(data.ValueType(), amqp1adtUnknown);
  EXPECT_TRUE(data.Write().empty());
  data.SetValueType(amqp1adtAmqpSequence);
  EXPECT_EQ(ToHex(data.Write()), "00 53 76 45");
  data.SetValueType(amqp1adtData);
  data.Data().SetBinary(Hex("01"));
  EXPECT_EQ(ToHex(data.Write()), "00 53 75 a0 01 01");
}

}  // namespace
}  // namespace zeq
