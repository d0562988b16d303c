// Whole messages with typed sections: what goes out comes back with its
// types, and the JSON, text-line and raw renderings the tools show.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "amqp1_test_util.h"
#include "zeqAMQP1_MessageJSON.h"

namespace zeq {
namespace {

using test::Hex;
using test::ToHex;
using V = TzeqAMQP1Value;

// A message with every section and typed values in each.
void FillWholeMessage(TzeqAMQP1Message& m) {
  m.Header().SetDurable(true);
  m.Header().SetPriority(9);
  m.Header().SetTTL(60000);
  m.Header().SetFirstAcquirer(true);
  m.Header().SetDeliveryCount(2);
  m.DeliveryAnnotations().SetMap(V::Map({V::Symbol("x-opt-d"), V::ULong(5)}));
  m.MessageAnnotations().SetMap(
      V::Map({V::Symbol("x-opt-ts"), V::Timestamp(1781587277123), V::Symbol("x-opt-s"), V::Symbol("sym")}));
  TzeqAMQP1FrameProperties& p = m.Properties();
  p.SetMessageIdValue(V::ULong(42));
  p.SetUserId({'u', 0});
  p.Set_To("queue/a");
  p.SetSubject("subject");
  p.SetReplyTo("replies");
  p.SetCorrelationIdValue(V::UUID({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  p.SetContentType("application/octet-stream");
  p.SetContentEncoding("gzip");
  p.SetAbsoluteExpiryTime(UnixMsToDateTime(1781587337123));
  p.SetCreationTime(UnixMsToDateTime(1781587277123));
  p.SetGroupId("g");
  p.SetGroupSequence(7);
  p.SetReplyToGroupId("rg");
  m.ApplicationProperties().SetMap(V::Map({
      V::String("bool"),   V::Boolean(true),  V::String("ubyte"), V::UByte(1),
      V::String("ushort"), V::UShort(2),      V::String("uint"),  V::UInt(3),
      V::String("ulong"),  V::ULong(4),       V::String("byte"),  V::Byte(-5),
      V::String("short"),  V::Short(-6),      V::String("int"),   V::Int(-7),
      V::String("long"),   V::Long(-8),       V::String("float"), V::Float(0.5f),
      V::String("double"), V::Double(2.25),   V::String("char"),  V::Char('c'),
      V::String("ts"),     V::Timestamp(0),   V::String("uuid"),  V::UUID({}),
      V::String("bin"),    V::Binary({1, 2}), V::String("str"),   V::String("text"),
      V::String("sym"),    V::Symbol("s"),    V::String("null"),  V(),
  }));
  m.ApplicationData().AddData({'p', 'a', 'r', 't', '1', '-'});
  m.ApplicationData().AddData({'p', 'a', 'r', 't', '2'});
  m.Footer().SetMap(V::Map({V::Symbol("x-opt-f"), V::Binary({9})}));
}

TEST(WholeMessage, EverySectionComesBackWithItsTypes) {
  TzeqAMQP1Message m;
  FillWholeMessage(m);
  TzeqAMQP1Message back;
  back.Read(m.Write());
  // Nothing lost, nothing retyped: both render the same, and go out the same.
  EXPECT_EQ(MessageJSONText(back), MessageJSONText(m));
  EXPECT_EQ(ToHex(back.Write()), ToHex(m.Write()));
  EXPECT_EQ(back.ApplicationProperties().Map(), m.ApplicationProperties().Map());
  EXPECT_EQ(back.Properties().MessageIdValue(), V::ULong(42));
  EXPECT_EQ(back.Properties().MessageId(), "42");  // the text accessors keep working
  ASSERT_EQ(back.ApplicationData().DataSections().size(), 2u);
  EXPECT_EQ(MessageBodyLine(back), "part1-part2");

  const nlohmann::ordered_json j = MessageToJSON(back);
  EXPECT_EQ(j["header"].dump(),
            R"({"durable":true,"priority":9,"ttl":60000,"first_acquirer":true,"delivery_count":2})");
  EXPECT_EQ(j["message_annotations"].dump(),
            R"({"x-opt-ts":{"timestamp":"2026-06-16T05:21:17.123Z"},"x-opt-s":{"symbol":"sym"}})");
  EXPECT_EQ(j["properties"].dump(),
            R"({"message_id":{"ulong":42},"user_id":{"binary":"dQA="},"to":"queue/a","subject":"subject",)"
            R"("reply_to":"replies","correlation_id":{"uuid":"01020304-0506-0708-090a-0b0c0d0e0f10"},)"
            R"("content_type":"application/octet-stream","content_encoding":"gzip",)"
            R"("absolute_expiry_time":"2026-06-16T05:22:17.123Z","creation_time":"2026-06-16T05:21:17.123Z",)"
            R"("group_id":"g","group_sequence":7,"reply_to_group_id":"rg"})");
  EXPECT_EQ(j["application_properties"].dump(),
            R"({"bool":true,"ubyte":{"ubyte":1},"ushort":{"ushort":2},"uint":{"uint":3},"ulong":{"ulong":4},)"
            R"("byte":{"byte":-5},"short":{"short":-6},"int":{"int":-7},"long":-8,"float":{"float":0.5},)"
            R"("double":2.25,"char":{"char":"c"},"ts":{"timestamp":"1970-01-01T00:00:00.000Z"},)"
            R"("uuid":{"uuid":"00000000-0000-0000-0000-000000000000"},"bin":{"binary":"AQI="},"str":"text",)"
            R"("sym":{"symbol":"s"},"null":null})");
  EXPECT_EQ(j["body"].dump(), R"({"data":[{"binary":"cGFydDEt"},{"binary":"cGFydDI="}]})");
  EXPECT_EQ(j["footer"].dump(), R"({"x-opt-f":{"binary":"CQ=="}})");
  EXPECT_FALSE(j.contains("delivery_annotations") && j["delivery_annotations"].empty());

  // Exported and read back (as one line of text), the message is the same on the wire.
  const std::unique_ptr<TzeqAMQP1Message> replayed = MessageFromJSONText(MessageJSONText(back));
  EXPECT_EQ(ToHex(replayed->Write()), ToHex(m.Write()));
  EXPECT_EQ(MessageJSONText(*replayed), MessageJSONText(m));
}

// Every value of the type system comes back from its typed JSON as it was,
// nested ones included.
TEST(WholeMessage, TypedJSONGivesEveryValueBack) {
  const V values[] = {
      V(),
      V::Boolean(false),
      V::UByte(255),
      V::UShort(65535),
      V::UInt(4294967295u),
      V::ULong(18446744073709551615ull),
      V::Byte(-128),
      V::Short(-32768),
      V::Int(-2147483647 - 1),
      V::Long(INT64_MIN),
      V::Float(-1.25f),
      V::Double(1e300),
      V::Double(std::nan("")),
      V::Float(-std::numeric_limits<float>::infinity()),
      V::Decimal({1, 2, 3, 4}),
      V::Decimal({1, 2, 3, 4, 5, 6, 7, 8}),
      V::Decimal(TBytes(16, 7)),
      V::Char(0x1F600),
      V::Timestamp(-1),
      V::Timestamp(253402300800000),
      V::UUID({0xff, 1}),
      V::Binary({}),
      V::String("\xc3\xa9\"\n"),
      V::Symbol("s"),
      V::List({}),
      V::List({V::Int(1), V::List({V::Symbol("x")})}),
      V::Map({V::Symbol("k"), V::Int(1)}),
      V::Map({V::String("a"), V(), V::String("a"), V::Long(2)}),
      V::Map({V::Long(1), V::String("one")}),
      V::Array({V::Int(1), V::Int(2)}),
      V::Array({}, amqp1vtSymbol),
      V::Described(V::ULong(0x77), V::List({V::String("d")})),
  };
  for (const V& value : values) {
    const nlohmann::ordered_json typed = value.ToTypedJSON();
    SCOPED_TRACE(typed.dump());
    const V back = V::FromJSON(nlohmann::ordered_json::parse(typed.dump()));
    TzeqAMQP1ByteArray a, b;
    value.Write(a);
    back.Write(b);
    EXPECT_EQ(ToHex(b.Bytes()), ToHex(a.Bytes()));
  }
  // Annotation maps are keyed by symbols: the object form means symbol keys there.
  const V annotations = V::Map({V::Symbol("x-opt-a"), V::Long(1)});
  EXPECT_EQ(annotations.ToTypedJSON(true).dump(), R"({"x-opt-a":1})");
  EXPECT_EQ(V::FromJSON(annotations.ToTypedJSON(true), true), annotations);
}

// JSON that describes no message is refused with what is wrong.
TEST(WholeMessage, JSONThatDescribesNoMessageIsRefused) {
  const struct {
    const char* Line;
    const char* Says;
  } cases[] = {
      {"not json", "Invalid message JSON"},
      {"[1]", "not an object"},
      {R"({"bodies":{}})", "no section bodies"},
      {R"({"body":{"value":1,"data":[]}})", "body is not one of"},
      {R"({"body":{"data":["x"]}})", "a data section is not binary"},
      {R"({"header":{"priority":300}})", "header field priority"},
      {R"({"properties":{"creation_time":"yesterday"}})", "creation_time is not a time"},
      {R"({"application_properties":{"k":{"uint":-1}}})", "AMQP uint"},
      {R"({"application_properties":{"k":{"binary":"***"}}})", "AMQP binary"},
      {R"({"application_properties":{"k":{"array":[1,{"int":2}],"of":"int"}}})", "AMQP array"},
      {R"({"application_properties":[1]})", "application_properties is not a map"},
      {R"({"body":{"value":{"char":"ab"}}})", "AMQP char"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    try {
      (void)MessageFromJSONText(c.Line);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& E) {
      EXPECT_NE(E.Message().find(c.Says), std::string::npos) << E.Message();
    }
  }
}

TEST(WholeMessage, JSONTextOfMapSectionsStillWorksBothWays) {
  // Set as JSON text: the JSON's types go out and come back typed.
  TzeqAMQP1Message m("hi");
  m.ApplicationProperties().SetJSONValue(R"({"k":7,"t":true,"s":"x"})");
  TzeqAMQP1Message back;
  back.Read(m.Write());
  EXPECT_EQ(JSONText(back.ApplicationProperties().Map().ToJSON()), R"({"k":7,"t":true,"s":"x"})");
  // ... and the text accessor gives every value as text, as it always did.
  EXPECT_EQ(back.ApplicationProperties().JSONValue(), R"({"k":"7","t":"true","s":"x"})");
  // Set typed: the text accessor follows.
  m.MessageAnnotations().SetMap(V::Map({V::Symbol("x-opt-n"), V::Int(3)}));
  EXPECT_EQ(m.MessageAnnotations().JSONValue(), R"({"x-opt-n":"3"})");
  EXPECT_EQ(MessageJSONText(m),
            R"({"message_annotations":{"x-opt-n":{"int":3}},)"
            R"("application_properties":{"k":{"int":7},"t":true,"s":"x"},"body":{"value":"hi"}})");
}

// The body as the tools show it: one line of text, and its raw bytes.
TEST(WholeMessage, BodyLineAndBytesForEveryBodyKind) {
  struct Case {
    const char* Name;
    std::function<void(TzeqAMQP1Message&)> Fill;
    std::string Line;
    std::string Raw;
    std::string Json;
  };
  const Case cases[] = {
      {"text", [](TzeqAMQP1Message& m) { m.ApplicationData().AMQPValue().SetValue("two\nlines"); },
       "two\\nlines", "two\nlines", R"({"value":"two\nlines"})"},
      {"empty text", [](TzeqAMQP1Message& m) { m.ApplicationData().AMQPValue().SetValue(""); }, "", "",
       R"({"value":""})"},
      {"null", [](TzeqAMQP1Message& m) { m.ApplicationData().AMQPValue().SetTypedValue(V()); }, "", "",
       R"({"value":null})"},
      {"the text (empty)", [](TzeqAMQP1Message& m) { m.ApplicationData().AMQPValue().SetValue("(empty)"); },
       "(empty)", "(empty)", R"x({"value":"(empty)"})x"},
      {"list",
       [](TzeqAMQP1Message& m) {
         m.ApplicationData().AMQPValue().SetTypedValue(
             V::List({V::String("a"), V::Long(1), V::Boolean(true)}));
       },
       R"(["a",1,true])", R"(["a",1,true])", R"({"value":["a",1,true]})"},
      {"map",
       [](TzeqAMQP1Message& m) {
         m.ApplicationData().AMQPValue().SetTypedValue(V::Map({V::String("n"), V::Int(7)}));
       },
       R"({"n":7})", R"({"n":7})", R"({"value":{"n":{"int":7}}})"},
      {"binary value",
       [](TzeqAMQP1Message& m) {
         m.ApplicationData().AMQPValue().SetTypedValue(V::Binary({0xff, 0}));
       },
       R"({"binary":"/wA="})", std::string("\xff\0", 2), R"({"value":{"binary":"/wA="}})"},
      {"utf-8 data",
       [](TzeqAMQP1Message& m) {
         m.ApplicationData().AddData({'o', 'k'});
       },
       "ok", "ok", R"({"data":[{"binary":"b2s="}]})"},
      {"binary data",
       [](TzeqAMQP1Message& m) {
         m.ApplicationData().AddData({0x00, 0xfe});
       },
       "0x00fe", std::string("\0\xfe", 2), R"({"data":[{"binary":"AP4="}]})"},
      {"empty data", [](TzeqAMQP1Message& m) { m.ApplicationData().AddData({}); }, "", "",
       R"({"data":[{"binary":""}]})"},
      {"sequences",
       [](TzeqAMQP1Message& m) {
         m.ApplicationData().AddSequence({V::Long(1)});
         m.ApplicationData().AddSequence({V::String("b")});
       },
       R"([[1],["b"]])", R"([[1],["b"]])", R"({"sequence":[[1],["b"]]})"},
  };
  for (const Case& c : cases) {
    TzeqAMQP1Message out;
    out.ApplicationData().SetValueType(amqp1adtAmqpValue);
    c.Fill(out);
    TzeqAMQP1Message m;
    m.Read(out.Write());
    EXPECT_EQ(MessageBodyLine(m), c.Line) << c.Name;
    const TBytes raw = MessageBodyBytes(m);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), c.Raw) << c.Name;
    EXPECT_EQ(MessageToJSON(m)["body"].dump(), c.Json) << c.Name;
    // The JSON gives the message back: the same bytes go out.
    EXPECT_EQ(ToHex(MessageFromJSON(MessageToJSON(m))->Write()), ToHex(m.Write())) << c.Name;
  }
  // No body at all: an empty line, no bytes, no body member.
  TzeqAMQP1Message none;
  none.Properties().SetSubject("s");
  TzeqAMQP1Message back;
  back.Read(none.Write());
  EXPECT_EQ(MessageBodyLine(back), "");
  EXPECT_TRUE(MessageBodyBytes(back).empty());
  EXPECT_EQ(MessageJSONText(back), R"({"properties":{"subject":"s"}})");
}

}  // namespace
}  // namespace zeq
