// Message sections: header, properties, the map sections and the bodies.
#include "zeqAMQP1_Frames.h"

namespace zeq {

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameHeader::FieldTable() const {
  using C = TzeqAMQP1FrameHeader;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"durable", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FDurable)},
      {"priority", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UByte, FPriority)},
      {"ttl", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UInt, FTTL)},
      {"first-acquirer", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FFirstAcquirer)},
      {"delivery-count", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UInt, FDeliveryCount)},
  };
  return kFields;
}

namespace {

// The text of a message-id or correlation-id as the codec renders it.
std::string IdText(const TzeqAMQP1Value& aValue) {
  TzeqAMQP1ByteArray bytes;
  aValue.Write(bytes);
  bytes.Seek(0);
  return bytes.ReadObject(ReadFormatCode(bytes));
}

}  // namespace

void TzeqAMQP1FrameProperties::SetMessageId(const std::string& aValue) {
  FMessageId = aValue;
  FMessageIdValue = TzeqAMQP1Value();
}

TzeqAMQP1Value TzeqAMQP1FrameProperties::MessageIdValue() const {
  if (!FMessageIdValue.IsNull() || FMessageId.empty()) return FMessageIdValue;
  return TzeqAMQP1Value::String(FMessageId);
}

void TzeqAMQP1FrameProperties::SetMessageIdValue(const TzeqAMQP1Value& aValue) {
  FMessageIdValue = aValue;
  FMessageId = aValue.IsNull() ? std::string() : IdText(aValue);
}

void TzeqAMQP1FrameProperties::SetCorrelationId(const std::string& aValue) {
  FCorrelationId = aValue;
  FCorrelationIdValue = TzeqAMQP1Value();
}

TzeqAMQP1Value TzeqAMQP1FrameProperties::CorrelationIdValue() const {
  if (!FCorrelationIdValue.IsNull() || FCorrelationId.empty()) return FCorrelationIdValue;
  return TzeqAMQP1Value::String(FCorrelationId);
}

void TzeqAMQP1FrameProperties::SetCorrelationIdValue(const TzeqAMQP1Value& aValue) {
  FCorrelationIdValue = aValue;
  FCorrelationId = aValue.IsNull() ? std::string() : IdText(aValue);
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameProperties::FieldTable() const {
  using C = TzeqAMQP1FrameProperties;
  // The ids are held twice, as a typed value and as text (see the class).
  static constexpr TzeqAMQP1Field kFields[] = {
      {"message-id", amqp1fuMandatory,
       [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) {
         C& properties = static_cast<C&>(aList);
         aCodec.Id(properties.FMessageIdValue, properties.FMessageId);
       }},
      {"user-id", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Binary, FUserId)},
      {"to", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, String, F_To)},
      {"subject", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, String, FSubject)},
      {"reply-to", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, String, FReplyTo)},
      {"correlation-id", amqp1fuOptional,
       [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) {
         C& properties = static_cast<C&>(aList);
         aCodec.Id(properties.FCorrelationIdValue, properties.FCorrelationId);
       }},
      {"content-type", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Symbol, FContentType)},
      {"content-encoding", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Symbol, FContentEncoding)},
      {"absolute-expiry-time", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Timestamp, FAbsoluteExpiryTime)},
      {"creation-time", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Timestamp, FCreationTime)},
      {"group-id", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, String, FGroupId)},
      {"group-sequence", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UInt, FGroupSequence)},
      {"reply-to-group-id", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, String, FReplyToGroupId)},
  };
  return kFields;
}

void TzeqAMQP1FrameData::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
  // A large body that ends the message takes the message's buffer over.
  FBinary = aBytes.ReadBinaryOrRest(FFormatCode, 65536);
}

void TzeqAMQP1FrameData::DoWrite() {
  TzeqAMQP1RestrictedDescribed::DoWrite();
  Out().WriteBinary(FBinary, true, true);  // an empty section is an empty binary, never null
}

std::string TzeqAMQP1FrameAmqpSequence::AsText() const {
  return TzeqAMQP1Value::List(FItems).ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TzeqAMQP1FrameAmqpSequence::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
  // Anything but a list (or null) is refused before it is decoded.
  if (FFormatCode != 0x40 && FFormatCode != 0x45 && FFormatCode != 0xc0 && FFormatCode != 0xd0)
    RaiseInvalidFormatCode(FFormatCode);
  TzeqAMQP1Value list = TzeqAMQP1Value::Read(aBytes, FFormatCode);
  if (list.Type() != amqp1vtList && !list.IsNull()) RaiseInvalidFormatCode(FFormatCode);
  FItems = std::move(list.Items());
}

void TzeqAMQP1FrameAmqpSequence::DoWrite() {
  TzeqAMQP1RestrictedDescribed::DoWrite();
  TzeqAMQP1Value::List(FItems).Write(Out());
}

void TzeqAMQP1FrameAmqpValue::SetValue(const std::string& aValue) {
  FValue = aValue;
  FTyped = false;
  FTypedValue = TzeqAMQP1Value();
}

TzeqAMQP1Value TzeqAMQP1FrameAmqpValue::TypedValue() const {
  return FTyped ? FTypedValue : TzeqAMQP1Value::String(FValue);
}

void TzeqAMQP1FrameAmqpValue::SetTypedValue(const TzeqAMQP1Value& aValue) {
  FTypedValue = aValue;
  FTyped = true;
  TzeqAMQP1ByteArray bytes;
  aValue.Write(bytes);
  bytes.Seek(0);
  const std::uint8_t code = ReadFormatCode(bytes);
  FValue = code == 0x40 ? std::string() : bytes.ReadObject(code);
}

void TzeqAMQP1FrameAmqpValue::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
  if (!IsAMQP1FormatCode(FFormatCode)) RaiseInvalidFormatCode(FFormatCode);
  const std::int32_t start = aBytes.Offset();
  FTypedValue = TzeqAMQP1Value::Read(aBytes, FFormatCode);
  FTyped = true;
  if (FTypedValue.Type() == amqp1vtString || FTypedValue.IsNull()) {
    FValue = FTypedValue.Text();
    return;
  }
  // Valid AMQP of another type reaches the application as its text too.
  const std::int32_t end = aBytes.Offset();
  aBytes.Seek(start);
  FValue = aBytes.ReadObject(FFormatCode);
  aBytes.Seek(end);
}

void TzeqAMQP1FrameAmqpValue::DoWrite() {
  TzeqAMQP1RestrictedDescribed::DoWrite();
  if (FTyped)
    FTypedValue.Write(Out());
  else
    Out().WriteString(FValue, true, true);
}

}  // namespace zeq
