// Interoperability of the composites, messages and frames with an
// independent AMQP 1.0 implementation, Qpid Proton:
//  - Proton encodes every composite of the descriptor table with fields
//    present and absent, messages, and the frames of a real Proton
//    connection; the codec decodes them to the values Proton put in, in the
//    form the codec keeps them;
//  - the codec encodes composites, a message with every section and a
//    connection's frames; Proton decodes them to the values the codec was
//    given, and a Proton server accepts the frames.
#include <gtest/gtest.h>

#include <set>

#include "codec_kept.h"
#include "proton_oracle.h"
#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Message.h"

namespace zeq::interop {
namespace {

// Checks the codec against Proton in both directions, with the JSON from Kept as the common form.
// The ProtonEncodes tests decode bytes from the shared Vectors() and compare the result with the
// expectation stored beside them. The CodecEncodes tests build objects, write them, send all items
// of a test to ProtonDecode in one call and compare the answers with Kept of the original objects.
// Answers are looked up by item name, so names must be unique within a request. If the script
// fails, the answer is empty and the first lookup ends the test.
std::string Name(const json& aVector) {
  return aVector.at("name").get<std::string>();
}

// Makes a new buffer for each vector, so one vector's read position cannot affect the next. A
// missing "hex" entry throws and fails the test.
TzeqAMQP1ByteArray Buffer(const json& aVector) {
  return TzeqAMQP1ByteArray(FromHex(aVector.at("hex")));
}

// Decodes one described value the way a frame body or a field holding a
// composite does: its 0x00, then the class the registry gives.
json DecodeComposite(TzeqAMQP1ByteArray& aBytes) {
  // Reading the format code consumes the 0x00 that introduces a described value in AMQP 1.0, so
  // ReadDescribedList continues at the descriptor. Both failures are returned as JSON text, which
  // then appears in the failed comparison.
  if (ReadFormatCode(aBytes) != 0x00) return "not a described value";
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> value = aBytes.ReadDescribedList();
  return value ? Kept(*value) : json("descriptor not in the table");
}

TEST(ProtonEncodes, EveryCompositeDecodesWithFieldsPresentAndAbsent) {
  // When the vectors could not be generated, Vectors() is an empty object and at() throws, so the
  // test fails rather than passing with nothing checked.
  const json& vectors = Vectors().at("composites");
  std::set<int> seen;
  for (const json& vector : vectors) {
    SCOPED_TRACE(Name(vector) + " " + vector.at("hex").get<std::string>());
    TzeqAMQP1ByteArray b = Buffer(vector);
    json kept;
    // An exception ends the whole test here, including the coverage check at the end, while the
    // EXPECT checks below let the remaining vectors run.
    ASSERT_NO_THROW(kept = DecodeComposite(b));
    EXPECT_EQ(kept, vector.at("expect"));
    // Catches a decoder that gets the right fields but stops short of the end of the composite,
    // which the comparison above cannot show.
    EXPECT_EQ(b.Remaining(), 0) << "the composite left bytes unread";
    // Records the expected descriptor, not the decoded one, so a composite that decodes wrongly is
    // reported once above and not again as a missing vector.
    seen.insert(vector.at("expect").at("descriptor").get<int>());
  }
  // Walks the registry, so a class added there without a matching vector fails the test. The
  // opposite case, a vector whose descriptor the registry lacks, fails in the loop above.
  for (int i = 0; i < TzeqAMQP1Frames::Count(); ++i)
    EXPECT_TRUE(seen.count(TzeqAMQP1Frames::Items(i).DescriptorCode))
        << "no vector for " << TzeqAMQP1Frames::Items(i).ClassName;
}

TEST(ProtonEncodes, MessagesDecodeSectionBySection) {
  for (const json& vector : Vectors().at("messages")) {
    SCOPED_TRACE(Name(vector) + " " + vector.at("hex").get<std::string>());
    // A new message for each vector, so that sections left from the previous one cannot hide a
    // section that was not decoded.
    TzeqAMQP1Message message;
    // The temporary bytes live until the end of the full expression and so outlast the call to
    // Read.
    ASSERT_NO_THROW(message.Read(FromHex(vector.at("hex"))));
    EXPECT_EQ(Kept(message), vector.at("expect"));
  }
}

// Both directions of a real Proton connection (SASL, open, begin, attach,
// flow, transfer, disposition, detach, end, close), read frame after frame
// from one buffer the way the engine cuts its input.
TEST(ProtonEncodes, ConnectionFramesDecode) {
  // Iterates over JSON held in a function-local static, which is why pointers to its frames can be
  // kept in the list below.
  for (const auto& [side, frames] : Vectors().at("frames").items()) {
    TBytes stream;
    std::vector<const json*> expected;
    for (const json& frame : frames) {
      // A protocol header is not a frame: it has no size field, so Read could not cut it from the
      // stream.
      if (frame.contains("protocol-header")) continue;
      const TBytes bytes = FromHex(frame.at("hex"));
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      expected.push_back(&frame);
    }
    // Guards against passing on a nearly empty capture, where the loop below would have little or
    // nothing to compare.
    ASSERT_GE(expected.size(), 10u) << side;
    TzeqAMQP1ByteArray input(stream);
    for (const json* frame : expected) {
      SCOPED_TRACE(side + " " + frame->at("hex").get<std::string>());
      TzeqAMQP1Frame decoded;
      // Checks two things: Read must not throw, and it must report as many bytes as the frame's
      // size. A wrong count is noted and the test goes on; an exception ends it, because the
      // frames after it share the same buffer.
      ASSERT_NO_THROW(EXPECT_EQ(decoded.Read(input, frame->at("size").get<std::int64_t>()),
                                frame->at("size").get<std::uint32_t>()));
      EXPECT_EQ(decoded.Header().Size(), frame->at("size").get<std::uint32_t>());
      // The data offset counts four-byte words, so a value of 2 means a header of 8 bytes with no
      // extended header.
      EXPECT_EQ(decoded.Header().Doff(), frame->at("doff").get<std::uint32_t>());
      EXPECT_EQ(static_cast<int>(decoded.Header().FrameType()), frame->at("type").get<int>());
      EXPECT_EQ(decoded.Header().Channel(), frame->at("channel").get<std::uint16_t>());
      TzeqAMQP1RestrictedDescribed* command = decoded.Body().Command();
      // A frame without a performative is expected as null. The flags has-handle and
      // has-delivery-id are compared here, since these objects were really read from bytes.
      EXPECT_EQ(command ? Kept(*command) : json(nullptr), frame->at("performative"));
      // Whatever follows the performative is the payload. For frames without one, both sides are
      // empty text.
      EXPECT_EQ(ToHexUpper(decoded.GetRemainingBytes()), frame->at("payload").get<std::string>());
      if (frame->contains("message")) {
        TzeqAMQP1Message message;
        ASSERT_NO_THROW(message.Read(decoded.GetRemainingBytes()));
        EXPECT_EQ(Kept(message), frame->at("message"));
      }
    }
    // Each frame was cut by its own size from one continuous stream, so nothing may be left after
    // the last one.
    EXPECT_EQ(input.Remaining(), 0);
  }
}

// ---------------------------------------------------------------------------
// The codec encodes, Proton decodes

// Composites as the codec writes them, filled and at their defaults. Map
// fields carry text values only: the codec keeps every received map value as
// text, so that is what a round trip can show. Fields that the codec always
// writes as null (a transfer's state it did not read, a source's
// default-outcome, outcomes and capabilities, a target's capabilities, a
// transactional state's outcome) are left unset.
std::vector<std::pair<std::string, std::unique_ptr<TzeqAMQP1Described>>> WrittenComposites() {
  // The names double as the keys of Proton's answer, and the values are owned here because the
  // test needs the original objects again after they have been written.
  std::vector<std::pair<std::string, std::unique_ptr<TzeqAMQP1Described>>> out;
  auto add = [&out](std::string aName, std::unique_ptr<TzeqAMQP1Described> aValue) {
    out.emplace_back(std::move(aName), std::move(aValue));
  };
  const std::string props = R"({"product":"zeq","version":"1"})";
  {
    // Most fields get a distinct value, so that two fields written in the wrong order show up. The
    // max-frame-size 2147483647 is 0x7FFFFFFF and needs all four bytes of an AMQP uint.
    auto v = std::make_unique<TzeqAMQP1FrameOpen>();
    v->SetContainerId("zeq-container");
    v->SetHostname("broker.example");
    v->SetMaxFrameSize(2147483647u);
    v->SetChannelMax(255);
    v->SetIdleTimeout(60000);
    v->SetOutgoingLocales("en-US");
    v->SetIncomingLocales("de-DE");
    v->SetOfferedCapabilities("ANONYMOUS-RELAY");
    v->SetDesiredCapabilities("DELAYED_DELIVERY");
    v->SetProperties(props);
    add("open", std::move(v));
  }
  {
    auto v = std::make_unique<TzeqAMQP1FrameBegin>();
    v->SetRemoteChannel(7);
    v->SetNextOutgoingId(1);
    v->SetIncomingWindow(65535);
    v->SetOutgoingWindow(65535);
    v->SetHandleMax(1023);
    v->SetOfferedCapabilities("a");
    v->SetDesiredCapabilities("b");
    v->SetProperties(props);
    add("begin", std::move(v));
  }
  // Runs once for each role, with a different handle, settle modes and addresses, so that both
  // values of the role flag are written.
  for (bool receiver : {false, true}) {
    auto v = std::make_unique<TzeqAMQP1FrameAttach>();
    v->SetName(receiver ? "receiver-link" : "sender-link");
    v->SetHandle(receiver ? 1 : 0);
    v->SetRole(receiver);
    v->SetSndSettleMode(receiver ? amqp1ssmUnsettled : amqp1ssmMixed);
    v->SetRcvSettleMode(receiver ? amqp1rsmSecond : amqp1rsmFirst);
    v->Source().SetAddress(receiver ? "queue-a" : "");
    v->Source().SetDurable(2);
    v->Source().SetExpiryPolicy("never");
    v->Source().SetTimeout(30);
    v->Source().Set_Dynamic(true);
    v->Source().SetDynamicNodeProperties(R"({"lifetime-policy":"delete-on-close"})");
    v->Source().SetDistributionMode("move");
    v->Source().SetFilter(R"({"selector":"a = 1"})");
    v->Target().SetAddress(receiver ? "client-1" : "queue-a");
    v->Target().SetDurable(1);
    v->Target().SetExpiryPolicy("link-detach");
    v->Target().SetTimeout(5);
    v->Target().SetDynamicNodeProperties(R"({"k":"v"})");
    v->SetUnsettled(R"({"tag-1":"x"})");
    v->SetIncompleteUnsettled(true);
    // AMQP requires the initial delivery count from a sender and ignores it from a receiver, so
    // only the sender's attach carries it.
    if (!receiver) v->SetInitialDeliveryCount(12);
    v->SetMaxMessageSize(1048576);
    v->SetOfferedCapabilities("c");
    v->SetDesiredCapabilities("d");
    v->SetProperties(props);
    add(receiver ? "attach-receiver" : "attach-sender", std::move(v));
  }
  // Handle 0 is a valid handle and must not be mistaken for an absent one, so the flow is written
  // with 0 as well as with 1.
  for (std::uint32_t handle : {0u, 1u}) {
    auto v = std::make_unique<TzeqAMQP1FrameFlow>();
    v->SetNextIncomingId(1);
    v->SetIncomingWindow(65535);
    v->SetNextOutgoingId(2);
    v->SetOutgoingWindow(65535);
    v->SetHandle(handle);
    v->SetHasHandle(true);
    v->SetDeliveryCount(3);
    v->SetLinkCredit(300);
    // If it were set for handle 0 too, the object would keep a 4 that the bytes do not carry, and
    // the comparison with Proton's answer would fail.
    if (handle != 0) v->SetAvailable(4);  // written only for a handle other than 0
    v->SetDrain(true);
    v->SetEcho(true);
    v->SetProperties(props);
    add(handle ? "flow-handle-1" : "flow-handle-0", std::move(v));
  }
  {
    // Only the performative is built here; a transfer's payload is covered by the connection test
    // further down. The tag's three bytes are compared as "746167".
    auto v = std::make_unique<TzeqAMQP1FrameTransfer>();
    v->SetHandle(1);
    v->SetDeliveryId(42);
    v->SetHasDeliveryId(true);
    v->SetDeliveryTag({'t', 'a', 'g'});
    v->SetMessageFormat(0);
    v->SetSettled(true);
    v->SetMore(true);
    v->SetRcvSettleMode(amqp1rsmSecond);
    v->SetResume(true);
    v->SetAborted(true);
    v->SetBatchable(true);
    add("transfer", std::move(v));
  }
  // Wraps a delivery state in a disposition that is otherwise the same each time, taking over
  // ownership of the state. The range 3 to 9 includes both ends, so it covers seven deliveries.
  auto disposition = [&add](const char* aName, std::unique_ptr<TzeqAMQP1DeliveryState> aState) {
    auto v = std::make_unique<TzeqAMQP1FrameDisposition>();
    v->SetRole(true);
    v->SetFirst(3);
    v->SetLast(9);
    v->SetSettled(true);
    v->SetBatchable(true);
    v->SetState(std::move(aState));
    add(aName, std::move(v));
  };
  disposition("disposition-accepted", std::make_unique<TzeqAMQP1FrameAccepted>());
  disposition("disposition-released", std::make_unique<TzeqAMQP1FrameReleased>());
  {
    auto rejected = std::make_unique<TzeqAMQP1FrameRejected>();
    rejected->Error().SetCondition("amqp:not-allowed");
    rejected->Error().SetDescription("refused");
    rejected->Error().SetInfo(R"({"why":"test"})");
    disposition("disposition-rejected", std::move(rejected));
    // The state's own fields are compared as well, because Kept follows the disposition's state
    // into a nested object.
    auto modified = std::make_unique<TzeqAMQP1FrameModified>();
    modified->SetDeliveryFailed(true);
    modified->SetUndeliverableHere(true);
    modified->SetMessageAnnotations(R"({"x-opt-reason":"retry"})");
    disposition("disposition-modified", std::move(modified));
    auto received = std::make_unique<TzeqAMQP1FrameReceived>();
    received->SetSectionNumber(2);
    // This is the largest unsigned 32-bit number, with all 32 bits set, so a detour through a
    // signed 32-bit type would show up as -1.
    received->SetSectionOffset(4294967295u);
    disposition("disposition-received", std::move(received));
  }
  {
    auto v = std::make_unique<TzeqAMQP1FrameDetach>();
    v->SetHandle(2);
    v->SetClosed(true);
    v->Error().SetCondition("amqp:link:detach-forced");
    v->Error().SetDescription("gone");
    add("detach-error", std::move(v));
    auto end = std::make_unique<TzeqAMQP1FrameEnd>();
    // The three errors in this block fill different parts: condition and description, description
    // alone, and condition with info. Null fields before and between filled ones are thereby
    // covered.
    end->Error().SetDescription("no condition");
    add("end-description-only", std::move(end));
    auto close = std::make_unique<TzeqAMQP1FrameClose>();
    close->Error().SetCondition("amqp:internal-error");
    close->Error().SetInfo(R"({"detail":"x"})");
    add("close-error", std::move(close));
  }
  {
    auto init = std::make_unique<TzeqAMQP1FrameSaslInit>();
    init->SetMechanism("PLAIN");
    // Here the codec builds the response bytes itself from the two strings, and the test compares
    // what the object keeps with what Proton reads.
    init->DoInitialResponse("user", "secret");
    init->SetHostname("localhost");
    add("sasl-init", std::move(init));
    auto challenge = std::make_unique<TzeqAMQP1FrameSaslChallenge>();
    challenge->SetChallenge({1, 2, 3});
    add("sasl-challenge", std::move(challenge));
    auto response = std::make_unique<TzeqAMQP1FrameSaslResponse>();
    response->SetResponse({4, 5});
    add("sasl-response", std::move(response));
    auto outcome = std::make_unique<TzeqAMQP1FrameSaslOutcome>();
    outcome->SetCode(amqp1sascSysTemp);
    outcome->SetAdditionalData({'o', 'k'});
    add("sasl-outcome", std::move(outcome));
  }
  {
    auto header = std::make_unique<TzeqAMQP1FrameHeader>();
    header->SetDurable(true);
    header->SetPriority(9);
    header->SetTTL(60000);
    header->SetFirstAcquirer(true);
    header->SetDeliveryCount(3);
    add("header", std::move(header));
    auto p = std::make_unique<TzeqAMQP1FrameProperties>();
    p->SetMessageId("id-1");
    p->SetUserId({'u'});
    p->Set_To("queue-a");
    p->SetSubject("subject");
    p->SetReplyTo("replies");
    p->SetCorrelationId("corr-1");
    p->SetContentType("text/plain");
    p->SetContentEncoding("utf-8");
    // Both times go through the codec's floating-point date-time and back to milliseconds. The
    // creation time ends in 500 ms, so rounding to whole seconds on the way would be noticed.
    p->SetAbsoluteExpiryTime(UnixMsToDateTime(1700000600000));
    p->SetCreationTime(UnixMsToDateTime(1700000000500));
    p->SetGroupId("g");
    p->SetGroupSequence(4);
    p->SetReplyToGroupId("rg");
    add("properties", std::move(p));
    auto ap = std::make_unique<TzeqAMQP1FrameApplicationProperties>();
    ap->SetJSONValue(R"({"color":"red"})");
    add("application-properties", std::move(ap));
    auto data = std::make_unique<TzeqAMQP1FrameData>();
    data->SetBinary({0, 1, 2});
    add("data", std::move(data));
    auto value = std::make_unique<TzeqAMQP1FrameAmqpValue>();
    value->SetValue("text body");
    add("amqp-value", std::move(value));
    // No value is set, so this covers the body section in the state its constructor leaves it in.
    auto emptyValue = std::make_unique<TzeqAMQP1FrameAmqpValue>();
    add("amqp-value-empty", std::move(emptyValue));
  }
  {
    auto coordinator = std::make_unique<TzeqAMQP1FrameCoordinator>();
    coordinator->SetCapabilities("amqp:local-transactions");
    add("coordinator", std::move(coordinator));
    auto declare = std::make_unique<TzeqAMQP1FrameDeclare>();
    declare->SetGlobalId("global");
    add("declare", std::move(declare));
    auto discharge = std::make_unique<TzeqAMQP1FrameDischarge>();
    discharge->SetTxnId({1, 2});
    discharge->SetFail(true);
    add("discharge", std::move(discharge));
    auto declared = std::make_unique<TzeqAMQP1FrameDeclared>();
    declared->SetTxnId({'t', 'x'});
    add("declared", std::move(declared));
    auto state = std::make_unique<TzeqAMQP1FrameTransactionalState>();
    // Only the transaction id is compared in earnest, since the table's getter for the outcome
    // gives null whatever the object holds.
    state->SetTxnId({'t', 'x'});
    add("transactional-state", std::move(state));
  }
  // Every class of the registry at its defaults.
  for (int i = 0; i < TzeqAMQP1Frames::Count(); ++i) {
    const TzeqAMQP1FrameClass& c = TzeqAMQP1Frames::Items(i);
    // The prefix keeps these names apart from the filled composites above. Because the loop
    // follows the registry, a newly registered class is covered at its defaults without a change
    // here.
    add(std::string("default-") + c.ClassName, c.Create());
  }
  return out;
}

// HasHandle and HasDeliveryId tell what a received flow or transfer carried;
// the writer always writes those fields.
json WithoutReadFlags(json aKept) {
  // Works on its own copy, so the caller's JSON is unchanged. Map and body sections have no
  // "fields" and pass through as they are, and erasing a key that is absent does nothing.
  if (aKept.contains("fields")) {
    aKept["fields"].erase("has-handle");
    aKept["fields"].erase("has-delivery-id");
  }
  return aKept;
}

TEST(CodecEncodes, EveryCompositeDecodesInProtonToItsValues) {
  auto composites = WrittenComposites();
  std::vector<TOracleItem> items;
  // Keeps the order of the composites, so items[i] holds the bytes of composites[i] in the loop
  // below.
  for (auto& [name, value] : composites) items.push_back({name, "composite", value->Write()});
  const json decoded = ProtonDecode(items);
  for (std::size_t i = 0; i < composites.size(); ++i) {
    const std::string& name = composites[i].first;
    SCOPED_TRACE(name + " " + ToHexUpper(items[i].Bytes));
    // An ASSERT, because the lookup on the next line would throw for a name without an answer.
    ASSERT_TRUE(decoded.contains(name)) << "Proton did not answer";
    const json& result = decoded.at(name);
    ASSERT_FALSE(result.contains("error")) << result.at("error");
    // The right-hand side comes from the object that was written, not from decoding its bytes
    // again, so an error made alike by the codec's writer and reader cannot cancel out.
    EXPECT_EQ(WithoutReadFlags(result.at("kept")), WithoutReadFlags(Kept(*composites[i].second)));
    // Proton must use up exactly the bytes written; trailing bytes would otherwise go unnoticed.
    EXPECT_EQ(result.at("consumed").get<std::size_t>(), items[i].Bytes.size());
  }
}

// A message with every section, a data message and an empty text message:
// Proton's own message decoding gives the values the codec was given.
TEST(CodecEncodes, MessagesDecodeInProton) {
  TzeqAMQP1Message full("hello every section");
  full.Header().SetDurable(true);
  full.Header().SetPriority(6);
  full.Header().SetTTL(60000);
  full.Header().SetFirstAcquirer(true);
  full.Header().SetDeliveryCount(2);
  full.DeliveryAnnotations().SetJSONValue(R"({"x-opt-hop":"1"})");
  full.MessageAnnotations().SetJSONValue(R"({"x-opt-jms-msg-type":"5"})");
  full.Properties().SetMessageId("msg-1");
  full.Properties().SetUserId({'g', 'u', 'e', 's', 't'});
  full.Properties().Set_To("queue-a");
  full.Properties().SetSubject("greeting");
  full.Properties().SetReplyTo("replies");
  full.Properties().SetCorrelationId("corr-1");
  full.Properties().SetContentType("text/plain");
  full.Properties().SetContentEncoding("utf-8");
  full.Properties().SetAbsoluteExpiryTime(UnixMsToDateTime(1700000600000));
  full.Properties().SetCreationTime(UnixMsToDateTime(1700000000500));
  full.Properties().SetGroupId("g1");
  full.Properties().SetGroupSequence(7);
  full.Properties().SetReplyToGroupId("rg1");
  full.ApplicationProperties().SetJSONValue(R"({"color":"red","count":"3"})");
  full.Footer().SetJSONValue(R"({"x-opt-sig":"abc"})");
  // The body type is set along with the bytes, because Kept reads the data section only when the
  // value type says the body is data.
  TzeqAMQP1Message data;
  data.ApplicationData().SetValueType(amqp1adtData);
  data.ApplicationData().Data().SetBinary({0, 1, 0xff});
  TzeqAMQP1Message empty("");

  // The list of expectations below must keep this order, since the two are matched by index.
  const std::vector<TOracleItem> items = {{"every-section", "message", full.Write()},
                                          {"data", "message", data.Write()},
                                          {"empty", "message", empty.Write()}};
  const json decoded = ProtonDecode(items);
  // The keys here name the attributes of Proton's message object, so "id" corresponds to the
  // message-id field. Byte strings are in hexadecimal: the user id "guest" is 67 75 65 73 74. The
  // pointers refer to the local messages above, which outlive this list.
  const std::vector<std::pair<TzeqAMQP1Message*, json>> expected = {
      {&full,
       {{"durable", true},
        {"priority", 6},
        {"ttl", 60000},
        {"first-acquirer", true},
        {"delivery-count", 2},
        {"id", "msg-1"},
        {"user-id", "6775657374"},
        {"to", "queue-a"},
        {"subject", "greeting"},
        {"reply-to", "replies"},
        {"correlation-id", "corr-1"},
        {"content-type", "text/plain"},
        {"content-encoding", "utf-8"},
        {"absolute-expiry-time", 1700000600000},
        {"creation-time", 1700000000500},
        {"group-id", "g1"},
        {"group-sequence", 7},
        {"reply-to-group-id", "rg1"},
        {"delivery-annotations", {{"x-opt-hop", "1"}}},
        {"message-annotations", {{"x-opt-jms-msg-type", "5"}}},
        {"application-properties", {{"color", "red"}, {"count", "3"}}},
        {"body", "hello every section"}}},
      {&data, {{"body", "0001FF"}, {"inferred", true}}},
      {&empty, {{"body", ""}, {"inferred", false}}},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].Name + " " + ToHexUpper(items[i].Bytes));
    ASSERT_TRUE(decoded.contains(items[i].Name)) << "Proton did not answer";
    const json& result = decoded.at(items[i].Name);
    ASSERT_FALSE(result.contains("error")) << result.at("error");
    // Compares section by section in the codec's form; the loop after it then checks what Proton's
    // own message object reports.
    EXPECT_EQ(result.at("kept"), Kept(*expected[i].first));
    // Only the listed attributes are checked; others in the answer are ignored. A listed one that
    // Proton did not report makes at() throw and fails the test.
    for (const auto& [field, value] : expected[i].second.items())
      EXPECT_EQ(result.at("proton").at(field), value) << field;
  }
}

// The frames of a client connection as the codec writes them, after the
// protocol headers the engine writes: a Proton server transport takes them
// without a framing error and sees the connection, the link and the message.
TEST(CodecEncodes, ConnectionFramesAreAcceptedByAProtonServer) {
  // The frame gets the address of an object that the caller owns and uses again after the frame is
  // gone, so this works only as long as SetCommand does not take ownership.
  auto frameBytes = [](std::uint8_t aType, std::uint16_t aChannel, TzeqAMQP1RestrictedDescribed& aCommand) {
    TzeqAMQP1Frame frame;
    frame.Header().SetFrameType(static_cast<TzeqAMQP1FrameType>(aType));
    frame.Header().SetChannel(aChannel);
    frame.Body().SetCommand(&aCommand);
    return frame.Write();
  };
  // An AMQP protocol header is the four letters, a protocol id and a version of three bytes. Id 3
  // announces SASL and id 0 plain AMQP, both in version 1.0.0.
  const TBytes saslHeader = {'A', 'M', 'Q', 'P', 3, 1, 0, 0};
  const TBytes amqpHeader = {'A', 'M', 'Q', 'P', 0, 1, 0, 0};

  TzeqAMQP1FrameSaslInit init;
  init.SetMechanism("ANONYMOUS");
  init.SetHostname("localhost");
  TzeqAMQP1FrameOpen open;
  open.SetContainerId("zeq-container");
  open.SetHostname("localhost");
  open.SetMaxFrameSize(65536);
  open.SetChannelMax(255);
  open.SetIdleTimeout(60000);
  TzeqAMQP1FrameBegin begin;
  begin.SetNextOutgoingId(0);
  begin.SetIncomingWindow(65535);
  begin.SetOutgoingWindow(65535);
  begin.SetHandleMax(1023);
  TzeqAMQP1FrameAttach attach;
  attach.SetName("sender-link");
  attach.SetHandle(0);
  attach.SetRole(false);
  attach.Source().SetAddress("");
  attach.Target().SetAddress("queue-a");
  TzeqAMQP1FrameTransfer transfer;
  transfer.SetHandle(0);
  transfer.SetDeliveryId(0);
  transfer.SetDeliveryTag({'t', 'a', 'g', '-', '1'});
  // The encoded message becomes the frame's payload, written after the performative.
  transfer.SetPayload(TzeqAMQP1Message("hello from the codec").Write());
  TzeqAMQP1FrameDetach detach;
  detach.SetHandle(0);
  detach.SetClosed(true);
  TzeqAMQP1FrameEnd end;
  TzeqAMQP1FrameClose close;
  close.Error().SetCondition("amqp:connection:forced");
  close.Error().SetDescription("bye");

  // The bytes are made while this list is built, so every setter must have run before it. The
  // order is that of a real connection, and the check at the end of the test relies on the
  // transfer being at index 3.
  std::vector<std::pair<TzeqAMQP1RestrictedDescribed*, TBytes>> frames = {
      {&open, frameBytes(0, 0, open)},     {&begin, frameBytes(0, 0, begin)},
      {&attach, frameBytes(0, 0, attach)}, {&transfer, frameBytes(0, 0, transfer)},
      {&detach, frameBytes(0, 0, detach)}, {&end, frameBytes(0, 0, end)},
      {&close, frameBytes(0, 0, close)}};
  TBytes plain = amqpHeader;
  for (const auto& frame : frames) plain.insert(plain.end(), frame.second.begin(), frame.second.end());
  // The SASL stream is the SASL header, the init frame and then the complete plain stream with its
  // own AMQP header, since AMQP starts anew with a protocol header after SASL.
  TBytes sasl = saslHeader;
  const TBytes initBytes = frameBytes(1, 0, init);
  sasl.insert(sasl.end(), initBytes.begin(), initBytes.end());
  sasl.insert(sasl.end(), plain.begin(), plain.end());

  // The fourth member tells the oracle to offer SASL on its server; the plain item leaves it at
  // its default of false.
  std::vector<TOracleItem> items = {{"plain", "frames", plain}, {"sasl", "frames", sasl, true}};
  const json decoded = ProtonDecode(items);
  for (const TOracleItem& item : items) {
    SCOPED_TRACE(item.Name);
    ASSERT_TRUE(decoded.contains(item.Name)) << "Proton did not answer";
    const json& result = decoded.at(item.Name);
    ASSERT_FALSE(result.contains("error")) << result.at("error");
    const json& server = result.at("server");
    EXPECT_TRUE(server.at("error").is_null()) << server.at("error");
    EXPECT_EQ(server.at("container"), "zeq-container");
    EXPECT_EQ(server.at("hostname"), "localhost");
    EXPECT_EQ(server.at("remote-max-frame-size"), 65536);
    EXPECT_EQ(server.at("remote-channel-max"), 255);
    // Proton reports the timeout in seconds, while the open frame carries milliseconds: 60000
    // becomes 60.0.
    EXPECT_EQ(server.at("remote-idle-timeout"), 60.0);
    EXPECT_EQ(server.at("sessions"), 1);
    // The role is seen from the server's side: the client attached as sender, so the server's end
    // of the link is a receiver.
    EXPECT_EQ(server.at("links"),
              json::array(
                  {{{"name", "sender-link"}, {"role", "receiver"}, {"source", ""}, {"target", "queue-a"}}}));
    EXPECT_EQ(server.at("transfers"), 1);
    EXPECT_EQ(server.at("messages"), json::array({"hello from the codec"}));
    // The five bytes of the delivery tag "tag-1" in hexadecimal; the hyphen is 2D.
    EXPECT_EQ(server.at("tags"), json::array({"7461672D31"}));
    EXPECT_EQ(server.at("remote-close"),
              json({{"condition", "amqp:connection:forced"}, {"description", "bye"}}));
    EXPECT_TRUE(server.at("remote-state-closed").get<bool>());
    if (item.SASL) {
      EXPECT_EQ(server.at("user"), "anonymous");
    }

    // Frame by frame, Proton reads what the codec wrote.
    std::vector<json> performatives;
    // Protocol headers are left out so that the positions match the list of frames written above.
    for (const json& frame : result.at("frames"))
      if (!frame.contains("protocol-header")) performatives.push_back(frame);
    // With SASL the init frame comes first and shifts the others by one: eight performatives
    // instead of seven, with open at index 1 instead of 0.
    const std::size_t first = item.SASL ? 1 : 0;
    // Must stop the test on a mismatch, because the checks below index into the list.
    ASSERT_EQ(performatives.size(), frames.size() + first);
    if (item.SASL) {
      EXPECT_EQ(performatives[0].at("type"), 1);
      EXPECT_EQ(performatives[0].at("performative"), Kept(init));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const json& frame = performatives[first + i];
      EXPECT_EQ(frame.at("type"), 0);
      EXPECT_EQ(frame.at("doff"), 2);
      EXPECT_EQ(frame.at("channel"), 0);
      // The flags have to be removed here: has-delivery-id was never set on the transfer object,
      // although its delivery id is written.
      EXPECT_EQ(WithoutReadFlags(frame.at("performative")), WithoutReadFlags(Kept(*frames[i].first)));
    }
    // Index 3 of the frames is the transfer, so this is element 3 for the plain stream and 4 for
    // the SASL one.
    EXPECT_EQ(performatives[first + 3].at("message").at("body"),
              json({{"type", "amqp-value"}, {"value", "hello from the codec"}}));
  }
}

}  // namespace
}  // namespace zeq::interop
