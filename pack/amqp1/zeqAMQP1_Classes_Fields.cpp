// The codec calls of the field tables: for each kind of field, how it is
// written, read and rendered in a trace, side by side.
#include <iterator>

#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Value.h"

namespace zeq {

namespace {

// A map or array kept as JSON text, as JSON (other text as a string: a
// multiple field may hold one symbol rather than an array).
nlohmann::ordered_json JSONTextValue(const std::string& aText) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(aText, nullptr, false);
  if (value.is_discarded() || !(value.is_object() || value.is_array())) value = aText;
  return value;
}

// A ubyte by its name in aNames; a value without one as its number.
template <std::size_t N>
nlohmann::ordered_json NamedValue(std::uint8_t aValue, const char* const (&aNames)[N]) {
  if (aValue < N) return aNames[aValue];
  return aValue;
}

}  // namespace

void TzeqAMQP1FieldCodec::Put(nlohmann::ordered_json aValue) {
  (*FTrace)[FField->Name] = std::move(aValue);
}

void TzeqAMQP1FieldCodec::String(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteString(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadString(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::Symbol(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteSymbol(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadSymbol(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::Object(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteString(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadObject(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(JSONTextValue(aValue));
      return;
  }
}

void TzeqAMQP1FieldCodec::Map(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteMap(aValue, true, Mandatory(), true);
    case fcmRead:
      aValue = FBytes->ReadMap(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(JSONTextValue(aValue));
      return;
  }
}

void TzeqAMQP1FieldCodec::StringKeyMap(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteMap(aValue, true, Mandatory(), false);
    case fcmRead:
      aValue = FBytes->ReadMap(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(JSONTextValue(aValue));
      return;
  }
}

void TzeqAMQP1FieldCodec::Binary(TBytes& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteBinary(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadBinary(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(BytesToHex(aValue.data(), aValue.size()));
      return;
  }
}

void TzeqAMQP1FieldCodec::Secret(TBytes& aValue) {
  if (FMode != fcmTrace) return Binary(aValue);
  if (Shown(!aValue.empty())) Put("***");
}

void TzeqAMQP1FieldCodec::Credentials(TBytes& aValue) {
  // An empty response (ANONYMOUS, EXTERNAL) shows nothing.
  if (FMode != fcmTrace) return Binary(aValue);
  if (Shown(!aValue.empty()) && !aValue.empty()) Put("***");
}

void TzeqAMQP1FieldCodec::Boolean(bool& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteBoolean(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadBoolean(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue)) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::Role(bool& aValue) {
  if (FMode != fcmTrace) return Boolean(aValue);
  if (Shown(aValue)) Put(aValue ? "receiver" : "sender");
}

void TzeqAMQP1FieldCodec::UByte(std::uint8_t& aValue) {
  switch (FMode) {
    case fcmWrite:
      if (!Mandatory() && aValue == 0) return FBytes->WriteByteType(0x40);
      return FBytes->WriteUByte(aValue, true);
    case fcmRead:
      aValue = FBytes->ReadUByteValue(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::SenderSettleMode(TzeqAMQP1SenderSettleMode& aValue) {
  static const char* const kNames[] = {"unsettled", "settled", "mixed"};
  std::uint8_t value = aValue;
  if (FMode == fcmTrace) {
    if (Shown(value != 0)) Put(NamedValue(value, kNames));
    return;
  }
  UByte(value);
  aValue = static_cast<TzeqAMQP1SenderSettleMode>(value);
}

void TzeqAMQP1FieldCodec::ReceiverSettleMode(TzeqAMQP1ReceiverSettleMode& aValue) {
  static const char* const kNames[] = {"first", "second"};
  std::uint8_t value = aValue;
  if (FMode == fcmTrace) {
    if (Shown(value != 0)) Put(NamedValue(value, kNames));
    return;
  }
  UByte(value);
  aValue = static_cast<TzeqAMQP1ReceiverSettleMode>(value);
}

void TzeqAMQP1FieldCodec::SaslCode(TzeqAMQP1SaslCode& aValue) {
  static const char* const kNames[] = {"ok", "auth", "sys", "sys-perm", "sys-temp"};
  std::uint8_t value = aValue;
  if (FMode == fcmTrace) {
    if (Shown(value != 0)) Put(NamedValue(value, kNames));
    return;
  }
  UByte(value);
  aValue = static_cast<TzeqAMQP1SaslCode>(value);
}

void TzeqAMQP1FieldCodec::UShort(std::uint16_t& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteUInt16(aValue, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadUShortValue(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::UInt(std::uint32_t& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteUInt(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadUInt(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::UIntWide(std::uint32_t& aValue) {
  if (FMode != fcmWrite) return UInt(aValue);
  FBytes->WriteUInt32(aValue, Mandatory());
}

void TzeqAMQP1FieldCodec::ULong(std::uint64_t& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteULong(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadULong(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::Timestamp(TDateTime& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteTimestamp(aValue, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadTimestamp(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(DateTimeToUnixMs(aValue));
      return;
  }
}

void TzeqAMQP1FieldCodec::Id(TzeqAMQP1Value& aValue, std::string& aText) {
  switch (FMode) {
    case fcmWrite:
      if (!aValue.IsNull()) return aValue.Write(*FBytes);
      return FBytes->WriteString(aText, true, Mandatory());
    case fcmRead: {
      // The typed value, and its text as the codec renders it.
      const std::int32_t start = FBytes->Offset();
      aValue = TzeqAMQP1Value::Read(*FBytes, FFormatCode);
      FBytes->Seek(start);
      aText = FBytes->ReadObject(FFormatCode);
      return;
    }
    case fcmTrace:
      if (Shown(!aValue.IsNull() || !aText.empty())) Put(aText);
      return;
  }
}

void TzeqAMQP1FieldCodec::Error(std::unique_ptr<TzeqAMQP1FrameError>& aValue) {
  switch (FMode) {
    case fcmWrite:
      if (!aValue || aValue->IsEmpty()) return FBytes->WriteByteType(0x40);
      return aValue->WriteTo(*FBytes);
    case fcmRead:
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameError>();
      return ReadErrorField(*FBytes, FIndex, FFormatCode, *aValue);
    case fcmTrace:
      if (Shown(aValue && !aValue->IsEmpty()) && aValue) Put(aValue->TraceObject());
      return;
  }
}

void TzeqAMQP1FieldCodec::Source(std::unique_ptr<TzeqAMQP1FrameSource>& aValue) {
  switch (FMode) {
    case fcmWrite:
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameSource>();
      return aValue->WriteTo(*FBytes);
    case fcmRead:
      if (FFormatCode != 0x00) RaiseInvalidFormatCode(FFormatCode);
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameSource>();
      FBytes->ReadDescribedList(aValue.get());
      return;
    case fcmTrace:
      if (Shown(true)) Put(aValue ? aValue->TraceObject() : TzeqAMQP1FrameSource().TraceObject());
      return;
  }
}

void TzeqAMQP1FieldCodec::Target(std::unique_ptr<TzeqAMQP1FrameTarget>& aValue) {
  switch (FMode) {
    case fcmWrite:
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameTarget>();
      return aValue->WriteTo(*FBytes);
    case fcmRead:
      if (FFormatCode != 0x00) RaiseInvalidFormatCode(FFormatCode);
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameTarget>();
      FBytes->ReadDescribedList(aValue.get());
      return;
    case fcmTrace:
      if (Shown(true)) Put(aValue ? aValue->TraceObject() : TzeqAMQP1FrameTarget().TraceObject());
      return;
  }
}

std::unique_ptr<TzeqAMQP1DeliveryState> TzeqAMQP1FieldCodec::State(TzeqAMQP1DeliveryState* aValue,
                                                                   bool aOutcomeOnly) {
  switch (FMode) {
    case fcmWrite:
      if (aValue)
        aValue->WriteTo(*FBytes);
      else
        FBytes->WriteByteType(0x40);
      break;
    case fcmRead:
      return ReadDeliveryStateField(*FBytes, FFormatCode, aOutcomeOnly);
    case fcmTrace:
      if (Shown(aValue != nullptr) && aValue) Put(aValue->TraceDescribed());
      break;
  }
  return nullptr;
}

}  // namespace zeq
