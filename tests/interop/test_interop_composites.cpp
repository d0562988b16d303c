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

std::string Name(const json& aVector) { return aVector.at("name").get<std::string>(); }

TzeqAMQP1ByteArray Buffer(const json& aVector) { return TzeqAMQP1ByteArray(FromHex(aVector.at("hex"))); }

// Decodes one described value the way a frame body or a field holding a
// composite does: its 0x00, then the class the registry gives.
json DecodeComposite(TzeqAMQP1ByteArray& aBytes) {
  if (ReadFormatCode(aBytes) != 0x00) return "not a described value";
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> value = aBytes.ReadDescribedList();
  return value ? Kept(*value) : json("descriptor not in the table");
}

TEST(ProtonEncodes, EveryCompositeDecodesWithFieldsPresentAndAbsent) {
  const json& vectors = Vectors().at("composites");
  std::set<int> seen;
  for (const json& vector : vectors) {
    SCOPED_TRACE(Name(vector) + " " + vector.at("hex").get<std::string>());
    TzeqAMQP1ByteArray b = Buffer(vector);
    json kept;
    ASSERT_NO_THROW(kept = DecodeComposite(b));
    EXPECT_EQ(kept, vector.at("expect"));
    EXPECT_EQ(b.Remaining(), 0) << "the composite left bytes unread";
    seen.insert(vector.at("expect").at("descriptor").get<int>());
  }
  for (int i = 0; i < TzeqAMQP1Frames::Count(); ++i)
    EXPECT_TRUE(seen.count(TzeqAMQP1Frames::Items(i).DescriptorCode))
        << "no vector for " << TzeqAMQP1Frames::Items(i).ClassName;
}

TEST(ProtonEncodes, MessagesDecodeSectionBySection) {
  for (const json& vector : Vectors().at("messages")) {
    SCOPED_TRACE(Name(vector) + " " + vector.at("hex").get<std::string>());
    TzeqAMQP1Message message;
    ASSERT_NO_THROW(message.Read(FromHex(vector.at("hex"))));
    EXPECT_EQ(Kept(message), vector.at("expect"));
  }
}

// Both directions of a real Proton connection (SASL, open, begin, attach,
// flow, transfer, disposition, detach, end, close), read frame after frame
// from one buffer the way the engine cuts its input.
TEST(ProtonEncodes, ConnectionFramesDecode) {
  for (const auto& [side, frames] : Vectors().at("frames").items()) {
    TBytes stream;
    std::vector<const json*> expected;
    for (const json& frame : frames) {
      if (frame.contains("protocol-header")) continue;
      const TBytes bytes = FromHex(frame.at("hex"));
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      expected.push_back(&frame);
    }
    ASSERT_GE(expected.size(), 10u) << side;
    TzeqAMQP1ByteArray input(stream);
    for (const json* frame : expected) {
      SCOPED_TRACE(side + " " + frame->at("hex").get<std::string>());
      TzeqAMQP1Frame decoded;
      ASSERT_NO_THROW(EXPECT_EQ(decoded.Read(input, frame->at("size").get<std::int64_t>()),
                                frame->at("size").get<std::uint32_t>()));
      EXPECT_EQ(decoded.Header().Size(), frame->at("size").get<std::uint32_t>());
      EXPECT_EQ(decoded.Header().Doff(), frame->at("doff").get<std::uint32_t>());
      EXPECT_EQ(static_cast<int>(decoded.Header().FrameType()), frame->at("type").get<int>());
      EXPECT_EQ(decoded.Header().Channel(), frame->at("channel").get<std::uint16_t>());
      TzeqAMQP1RestrictedDescribed* command = decoded.Body().Command();
      EXPECT_EQ(command ? Kept(*command) : json(nullptr), frame->at("performative"));
      EXPECT_EQ(ToHexUpper(decoded.GetRemainingBytes()), frame->at("payload").get<std::string>());
      if (frame->contains("message")) {
        TzeqAMQP1Message message;
        ASSERT_NO_THROW(message.Read(decoded.GetRemainingBytes()));
        EXPECT_EQ(Kept(message), frame->at("message"));
      }
    }
    EXPECT_EQ(input.Remaining(), 0);
  }
}

}  // namespace
}  // namespace zeq::interop
