// Connection and session performatives: open, begin, end, close, error.
#include "zeqAMQP1_Frames.h"

namespace zeq {

// ---------------------------------------------------------------------------
// Error record and the composites that carry one

void TzeqAMQP1FrameError::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteSymbol(FCondition, true, true);
  out.WriteString(FDescription, true, false);
  out.WriteMap(FInfo, true, false, true);
}

void TzeqAMQP1FrameError::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                      std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FCondition = aBytes.ReadSymbol(aFormatCode);
      break;
    case 1:
      FDescription = aBytes.ReadString(aFormatCode);
      break;
    case 2:
      FInfo = aBytes.ReadMap(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

void ReadErrorField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode,
                    TzeqAMQP1FrameError& aError) {
  if (aFormatCode != 0x00)
    throw TzeqAMQP1Exception(Format("Invalid Index Value: %d.", static_cast<std::int64_t>(aIndex)));
  TzeqAMQP1ByteArray::TDepthGuard depth(aBytes);
  const TzeqAMQP1DescriptorClass* descriptor = aBytes.ReadDescriptorClass();
  if (!descriptor || descriptor->Code() != amqp1dcError)
    throw TzeqAMQP1Exception(Format("Invalid Index Value: %d.", static_cast<std::int64_t>(aIndex)));
  aError.Read(aBytes);
}

void TzeqAMQP1FrameError::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "condition", FCondition, true);
  TraceField(aOut, 1, "description", FDescription, false);
  TraceJSONField(aOut, 2, "info", FInfo);
}

void TraceErrorField(nlohmann::ordered_json& aOut, bool aHasValue, const TzeqAMQP1FrameError* aError) {
  if (aHasValue && aError) aOut["error"] = aError->TraceObject();
}

TzeqAMQP1DescribedListError::TzeqAMQP1DescribedListError() = default;
TzeqAMQP1DescribedListError::~TzeqAMQP1DescribedListError() = default;

TzeqAMQP1FrameError& TzeqAMQP1DescribedListError::Error() {
  if (!FError) FError = std::make_unique<TzeqAMQP1FrameError>();
  return *FError;
}

bool TzeqAMQP1DescribedListError::IsEmptyError() const {
  return !FError || FError->IsEmpty();
}

void TzeqAMQP1DescribedListError::DoWriteError() {
  if (IsEmptyError())
    Out().WriteByteType(0x40);
  else
    FError->WriteTo(Out());
}

void TzeqAMQP1FrameEnd::DoWrite() {
  TzeqAMQP1DescribedListError::DoWrite();
  DoWriteError();
}

void TzeqAMQP1FrameEnd::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceErrorField(aOut, HasValue(0, !IsEmptyError()), FError.get());
}

void TzeqAMQP1FrameEnd::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                    std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  ReadErrorField(aBytes, aIndex, aFormatCode, Error());
}

void TzeqAMQP1FrameClose::DoWrite() {
  TzeqAMQP1DescribedListError::DoWrite();
  DoWriteError();
}

void TzeqAMQP1FrameClose::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceErrorField(aOut, HasValue(0, !IsEmptyError()), FError.get());
}

void TzeqAMQP1FrameClose::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                      std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  ReadErrorField(aBytes, aIndex, aFormatCode, Error());
}

// ---------------------------------------------------------------------------
// Open and begin

void TzeqAMQP1FrameOpen::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteString(FContainerId, true, true);
  out.WriteString(FHostname, true, false);
  out.WriteUInt(FMaxFrameSize, true, false);
  out.WriteUInt16(FChannelMax, true);  // 0 is a channel-max of its own, null would mean 65535
  out.WriteUInt32(FIdleTimeout, false);
  out.WriteString(FOutgoingLocales, true, false);
  out.WriteString(FIncomingLocales, true, false);
  out.WriteString(FOfferedCapabilities, true, false);
  out.WriteString(FDesiredCapabilities, true, false);
  out.WriteMap(FProperties, true, false, true);
}

void TzeqAMQP1FrameOpen::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "container-id", FContainerId, true);
  TraceField(aOut, 1, "hostname", FHostname, false);
  TraceField(aOut, 2, "max-frame-size", FMaxFrameSize, false);
  TraceField(aOut, 3, "channel-max", FChannelMax, true);
  TraceField(aOut, 4, "idle-time-out", FIdleTimeout, false);
  TraceJSONField(aOut, 5, "outgoing-locales", FOutgoingLocales);
  TraceJSONField(aOut, 6, "incoming-locales", FIncomingLocales);
  TraceJSONField(aOut, 7, "offered-capabilities", FOfferedCapabilities);
  TraceJSONField(aOut, 8, "desired-capabilities", FDesiredCapabilities);
  TraceJSONField(aOut, 9, "properties", FProperties);
}

void TzeqAMQP1FrameOpen::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                     std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FContainerId = aBytes.ReadString(aFormatCode);
      break;
    case 1:
      FHostname = aBytes.ReadString(aFormatCode);
      break;
    case 2:
      FMaxFrameSize = aBytes.ReadUInt(aFormatCode);
      break;
    case 3:
      FChannelMax = aBytes.ReadUShortValue(aFormatCode);
      break;
    case 4:
      FIdleTimeout = aBytes.ReadUInt(aFormatCode);
      break;
    case 5:
      FOutgoingLocales = aBytes.ReadObject(aFormatCode);
      break;
    case 6:
      FIncomingLocales = aBytes.ReadObject(aFormatCode);
      break;
    case 7:
      FOfferedCapabilities = aBytes.ReadObject(aFormatCode);
      break;
    case 8:
      FDesiredCapabilities = aBytes.ReadObject(aFormatCode);
      break;
    case 9:
      FProperties = aBytes.ReadMap(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

void TzeqAMQP1FrameBegin::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteUInt16(FRemoteChannel, false);
  out.WriteUInt(FNextOutgoingId, true, true);
  out.WriteUInt(FIncomingWindow, true, true);
  out.WriteUInt(FOutgoingWindow, true, true);
  out.WriteUInt(FHandleMax, true, true);
  out.WriteString(FOfferedCapabilities, true, false);
  out.WriteString(FDesiredCapabilities, true, false);
  out.WriteMap(FProperties, true, false, true);
}

void TzeqAMQP1FrameBegin::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "remote-channel", FRemoteChannel, false);
  TraceField(aOut, 1, "next-outgoing-id", FNextOutgoingId, true);
  TraceField(aOut, 2, "incoming-window", FIncomingWindow, true);
  TraceField(aOut, 3, "outgoing-window", FOutgoingWindow, true);
  TraceField(aOut, 4, "handle-max", FHandleMax, true);
  TraceJSONField(aOut, 5, "offered-capabilities", FOfferedCapabilities);
  TraceJSONField(aOut, 6, "desired-capabilities", FDesiredCapabilities);
  TraceJSONField(aOut, 7, "properties", FProperties);
}

void TzeqAMQP1FrameBegin::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                      std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FRemoteChannel = aBytes.ReadUShortValue(aFormatCode);
      break;
    case 1:
      FNextOutgoingId = aBytes.ReadUInt(aFormatCode);
      break;
    case 2:
      FIncomingWindow = aBytes.ReadUInt(aFormatCode);
      break;
    case 3:
      FOutgoingWindow = aBytes.ReadUInt(aFormatCode);
      break;
    case 4:
      FHandleMax = aBytes.ReadUInt(aFormatCode);
      break;
    case 5:
      FOfferedCapabilities = aBytes.ReadObject(aFormatCode);
      break;
    case 6:
      FDesiredCapabilities = aBytes.ReadObject(aFormatCode);
      break;
    case 7:
      FProperties = aBytes.ReadMap(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

}  // namespace zeq
