// Message sections: header, properties, the map sections and the bodies.
#include "zeqAMQP1_Frames.h"

namespace zeq {

void TzeqAMQP1FrameHeader::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteBoolean(FDurable, true, false);
  out.WriteUByte(FPriority, true);
  out.WriteUInt(FTTL, true, false);
  out.WriteBoolean(FFirstAcquirer, true, false);
  out.WriteUInt(FDeliveryCount, true, false);
}

void TzeqAMQP1FrameHeader::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                       std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FDurable = aBytes.ReadBoolean(aFormatCode);
      break;
    case 1:
      FPriority = aBytes.ReadUByteValue(aFormatCode);
      break;
    case 2:
      FTTL = aBytes.ReadUInt(aFormatCode);
      break;
    case 3:
      FFirstAcquirer = aBytes.ReadBoolean(aFormatCode);
      break;
    case 4:
      FDeliveryCount = aBytes.ReadUInt(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

namespace {

// The text of a message-id or correlation-id as the codec renders it.
std::string IdText(const TzeqAMQP1Value& aValue) {
  TzeqAMQP1ByteArray bytes;
  aValue.Write(bytes);
  bytes.Seek(0);
  return bytes.ReadObject(ReadFormatCode(bytes));
}

void WriteId(TzeqAMQP1ByteArray& aOut, const TzeqAMQP1Value& aValue, const std::string& aText,
             bool aMandatory) {
  if (!aValue.IsNull())
    aValue.Write(aOut);
  else
    aOut.WriteString(aText, true, aMandatory);
}

// Reads an id: the typed value, and its text as before.
void ReadId(TzeqAMQP1ByteArray& aBytes, std::uint8_t aFormatCode, TzeqAMQP1Value& aValue,
            std::string& aText) {
  const std::int32_t start = aBytes.Offset();
  aValue = TzeqAMQP1Value::Read(aBytes, aFormatCode);
  aBytes.Seek(start);
  aText = aBytes.ReadObject(aFormatCode);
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

void TzeqAMQP1FrameProperties::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  WriteId(out, FMessageIdValue, FMessageId, true);
  out.WriteBinary(FUserId, true, false);
  out.WriteString(F_To, true, false);
  out.WriteString(FSubject, true, false);
  out.WriteString(FReplyTo, true, false);
  WriteId(out, FCorrelationIdValue, FCorrelationId, false);
  out.WriteSymbol(FContentType, true, false);
  out.WriteSymbol(FContentEncoding, true, false);
  out.WriteTimestamp(FAbsoluteExpiryTime, false);
  out.WriteTimestamp(FCreationTime, false);
  out.WriteString(FGroupId, true, false);
  out.WriteUInt(FGroupSequence, true, false);
  out.WriteString(FReplyToGroupId, true, false);
}

void TzeqAMQP1FrameProperties::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                           std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      ReadId(aBytes, aFormatCode, FMessageIdValue, FMessageId);
      break;
    case 1:
      FUserId = aBytes.ReadBinary(aFormatCode);
      break;
    case 2:
      F_To = aBytes.ReadString(aFormatCode);
      break;
    case 3:
      FSubject = aBytes.ReadString(aFormatCode);
      break;
    case 4:
      FReplyTo = aBytes.ReadString(aFormatCode);
      break;
    case 5:
      ReadId(aBytes, aFormatCode, FCorrelationIdValue, FCorrelationId);
      break;
    case 6:
      FContentType = aBytes.ReadSymbol(aFormatCode);
      break;
    case 7:
      FContentEncoding = aBytes.ReadSymbol(aFormatCode);
      break;
    case 8:
      FAbsoluteExpiryTime = aBytes.ReadTimestamp(aFormatCode);
      break;
    case 9:
      FCreationTime = aBytes.ReadTimestamp(aFormatCode);
      break;
    case 10:
      FGroupId = aBytes.ReadString(aFormatCode);
      break;
    case 11:
      FGroupSequence = aBytes.ReadUInt(aFormatCode);
      break;
    case 12:
      FReplyToGroupId = aBytes.ReadString(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

void TzeqAMQP1FrameData::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
  FBinary = aBytes.ReadBinary(FFormatCode);
}

void TzeqAMQP1FrameData::DoWrite() {
  TzeqAMQP1RestrictedDescribed::DoWrite();
  Out().WriteBinary(FBinary, true, false);
}

std::string TzeqAMQP1FrameAmqpSequence::AsText() const {
  return TzeqAMQP1Value::List(FItems).ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void TzeqAMQP1FrameAmqpSequence::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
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
