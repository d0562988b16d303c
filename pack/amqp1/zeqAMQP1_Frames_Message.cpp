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

void TzeqAMQP1FrameProperties::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteString(FMessageId, true, true);
  out.WriteBinary(FUserId, true, false);
  out.WriteString(F_To, true, false);
  out.WriteString(FSubject, true, false);
  out.WriteString(FReplyTo, true, false);
  out.WriteString(FCorrelationId, true, false);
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
      FMessageId = aBytes.ReadObject(aFormatCode);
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
      FCorrelationId = aBytes.ReadObject(aFormatCode);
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

void TzeqAMQP1FrameAmqpSequence::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
  aBytes.SkipValue(FFormatCode);
}

void TzeqAMQP1FrameAmqpSequence::DoWrite() {
  TzeqAMQP1RestrictedDescribed::DoWrite();
  Out().WriteByteType(0x45);
}

void TzeqAMQP1FrameAmqpValue::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
  switch (FFormatCode) {
    case 0x40:
    case 0xa1:
    case 0xb1:
      FValue = aBytes.ReadString(FFormatCode);
      break;
    default:
      // Valid AMQP of another type reaches the application as its text.
      if (!IsAMQP1FormatCode(FFormatCode)) RaiseInvalidFormatCode(FFormatCode);
      FValue = aBytes.ReadObject(FFormatCode);
  }
}

void TzeqAMQP1FrameAmqpValue::DoWrite() {
  TzeqAMQP1RestrictedDescribed::DoWrite();
  Out().WriteString(FValue, true, true);
}

}  // namespace zeq
