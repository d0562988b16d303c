#include "zeqAMQP1_Message.h"

#include <algorithm>

namespace zeq {

// ---------------------------------------------------------------------------
// TzeqAMQP1MessageApplicationData

TzeqAMQP1MessageApplicationData::TzeqAMQP1MessageApplicationData() = default;
TzeqAMQP1MessageApplicationData::~TzeqAMQP1MessageApplicationData() = default;

TzeqAMQP1FrameData& TzeqAMQP1MessageApplicationData::Data() {
  if (!FData) FData = std::make_unique<TzeqAMQP1FrameData>();
  return *FData;
}

TzeqAMQP1FrameAmqpSequence& TzeqAMQP1MessageApplicationData::AMQPSequence() {
  if (!FAMQPSequence) FAMQPSequence = std::make_unique<TzeqAMQP1FrameAmqpSequence>();
  return *FAMQPSequence;
}

TzeqAMQP1FrameAmqpValue& TzeqAMQP1MessageApplicationData::AMQPValue() {
  if (!FAMQPValue) FAMQPValue = std::make_unique<TzeqAMQP1FrameAmqpValue>();
  return *FAMQPValue;
}

std::vector<TBytes> TzeqAMQP1MessageApplicationData::DataSections() {
  if (FValueType != amqp1adtData) return {};
  if (!SectionsKept()) return {Data().Binary()};
  return FDataSections;
}

void TzeqAMQP1MessageApplicationData::AddData(TBytes aBytes) {
  // A body of another kind before (a message read twice) is replaced.
  if (FValueType != amqp1adtData) {
    FDataSections.clear();
    FKeptBytes = 0;
    FValueType = amqp1adtData;
    Data().SetBinary(aBytes);
    return;
  }
  // One section is Data() alone; from the second on each is kept too. Both
  // grow in place: a payload of many small sections costs linear time.
  if (FDataSections.size() < 2 || FKeptBytes != Data().Binary().size()) {
    FDataSections.assign(1, Data().Binary());
    FKeptBytes = Data().Binary().size();
  }
  Data().AppendBinary(aBytes);
  FKeptBytes += aBytes.size();
  FDataSections.push_back(std::move(aBytes));
}

bool TzeqAMQP1MessageApplicationData::SectionsKept() {
  // The kept sections hold while their concatenation is Data().Binary().
  const TBytes& all = Data().Binary();
  if (FDataSections.size() < 2 || FKeptBytes != all.size()) return false;
  std::size_t at = 0;
  for (const TBytes& section : FDataSections) {
    if (!std::equal(section.begin(), section.end(), all.begin() + static_cast<std::ptrdiff_t>(at)))
      return false;
    at += section.size();
  }
  return true;
}

void TzeqAMQP1MessageApplicationData::AddSequence(TzeqAMQP1Value::TItems aItems) {
  if (FValueType != amqp1adtAmqpSequence) FSequences.clear();
  FValueType = amqp1adtAmqpSequence;
  AMQPSequence().SetItems(aItems);
  FSequences.push_back(std::move(aItems));
}

void TzeqAMQP1MessageApplicationData::WriteTo(TzeqAMQP1ByteArray& aOut) {
  switch (FValueType) {
    case amqp1adtData: {
      if (!SectionsKept()) {
        Data().WriteTo(aOut);
        break;
      }
      TzeqAMQP1FrameData section;
      for (const TBytes& bytes : FDataSections) {
        section.SetBinary(bytes);
        section.WriteTo(aOut);
      }
      break;
    }
    case amqp1adtAmqpSequence:
      if (FSequences.size() <= 1) {
        AMQPSequence().WriteTo(aOut);
        break;
      }
      for (const TzeqAMQP1Value::TItems& items : FSequences) {
        TzeqAMQP1FrameAmqpSequence section;
        section.SetItems(items);
        section.WriteTo(aOut);
      }
      break;
    case amqp1adtAmqpValue:
      AMQPValue().WriteTo(aOut);
      break;
    default:
      break;
  }
}

TBytes TzeqAMQP1MessageApplicationData::Write() {
  TzeqAMQP1ByteArray out;
  WriteTo(out);
  return out.ExtractBytes();
}

void TzeqAMQP1MessageApplicationData::Read(TzeqAMQP1ByteArray& aByteArray) {
  auto section = std::make_unique<TzeqAMQP1FrameData>();
  section->Read(aByteArray);
  if (FValueType != amqp1adtData) {
    // The first data section becomes the body as it was read: a large
    // payload is not copied once more.
    FDataSections.clear();
    FKeptBytes = 0;
    FValueType = amqp1adtData;
    FData = std::move(section);
    return;
  }
  AddData(section->TakeBinary());
}

// ---------------------------------------------------------------------------
// TzeqAMQP1Message

TzeqAMQP1Message::TzeqAMQP1Message() = default;

TzeqAMQP1Message::TzeqAMQP1Message(const std::string& aValue) {
  ApplicationData().SetValueType(amqp1adtAmqpValue);
  ApplicationData().AMQPValue().SetValue(aValue);
}

TzeqAMQP1Message::TzeqAMQP1Message(const TzeqAMQP1Value& aBody) {
  ApplicationData().SetValueType(amqp1adtAmqpValue);
  ApplicationData().AMQPValue().SetTypedValue(aBody);
}

TzeqAMQP1Message::~TzeqAMQP1Message() = default;

TzeqAMQP1FrameHeader& TzeqAMQP1Message::Header() {
  if (!FHeader) {
    FHeader = std::make_unique<TzeqAMQP1FrameHeader>();
    // A message's priority is 4 unless its header says otherwise (a header
    // read from the wire without one keeps it).
    FHeader->SetPriority(4);
  }
  return *FHeader;
}

TzeqAMQP1MessageDeliveryAnnotations& TzeqAMQP1Message::DeliveryAnnotations() {
  if (!FDeliveryAnnotations) FDeliveryAnnotations = std::make_unique<TzeqAMQP1MessageDeliveryAnnotations>();
  return *FDeliveryAnnotations;
}

TzeqAMQP1MessageAnnotations& TzeqAMQP1Message::MessageAnnotations() {
  if (!FMessageAnnotations) FMessageAnnotations = std::make_unique<TzeqAMQP1MessageAnnotations>();
  return *FMessageAnnotations;
}

TzeqAMQP1FrameProperties& TzeqAMQP1Message::Properties() {
  if (!FProperties) FProperties = std::make_unique<TzeqAMQP1FrameProperties>();
  return *FProperties;
}

TzeqAMQP1FrameApplicationProperties& TzeqAMQP1Message::ApplicationProperties() {
  if (!FApplicationProperties)
    FApplicationProperties = std::make_unique<TzeqAMQP1FrameApplicationProperties>();
  return *FApplicationProperties;
}

TzeqAMQP1MessageApplicationData& TzeqAMQP1Message::ApplicationData() {
  if (!FApplicationData) FApplicationData = std::make_unique<TzeqAMQP1MessageApplicationData>();
  return *FApplicationData;
}

TzeqAMQP1MessageFooter& TzeqAMQP1Message::Footer() {
  if (!FFooter) FFooter = std::make_unique<TzeqAMQP1MessageFooter>();
  return *FFooter;
}

void TzeqAMQP1Message::WriteTo(TzeqAMQP1ByteArray& aOut) {
  if (FHeader) FHeader->WriteTo(aOut);
  if (FDeliveryAnnotations) FDeliveryAnnotations->WriteTo(aOut);
  if (FMessageAnnotations) FMessageAnnotations->WriteTo(aOut);
  if (FProperties) FProperties->WriteTo(aOut);
  if (FApplicationProperties) FApplicationProperties->WriteTo(aOut);
  if (FApplicationData) FApplicationData->WriteTo(aOut);
  if (FFooter) FFooter->WriteTo(aOut);
}

TBytes TzeqAMQP1Message::Write() {
  TzeqAMQP1ByteArray out;
  std::size_t estimate = 64;
  if (FApplicationData && FApplicationData->ValueType() == amqp1adtAmqpValue)
    estimate += FApplicationData->AMQPValue().Value().size();
  else if (FApplicationData && FApplicationData->ValueType() == amqp1adtData)
    estimate += FApplicationData->Data().Binary().size();
  out.Reserve(estimate);
  WriteTo(out);
  return out.ExtractBytes();
}

void TzeqAMQP1Message::Read(TBytes aBytes) {
  TzeqAMQP1ByteArray bytes(std::move(aBytes));
  Read(bytes);
}

void TzeqAMQP1Message::Read(std::span<const std::uint8_t> aBytes) {
  TzeqAMQP1ByteArray bytes(aBytes.data(), aBytes.size());
  Read(bytes);
}

void TzeqAMQP1Message::Read(TzeqAMQP1ByteArray& aBytes) {
  while (aBytes.HasData()) {
    if (aBytes.ReadByte() != 0x00) continue;
    const TzeqAMQP1DescriptorClass* descriptor = aBytes.ReadDescriptorClass();
    if (!descriptor) throw TzeqAMQP1Exception("Unknown Descriptor");
    switch (descriptor->Code()) {
      case amqp1dcHeader:
        Header().Read(aBytes);
        break;
      case amqp1dcDeliveryAnnotations:
        DeliveryAnnotations().Read(aBytes);
        break;
      case amqp1dcMessageAnnotations:
        MessageAnnotations().Read(aBytes);
        break;
      case amqp1dcProperties:
        Properties().Read(aBytes);
        break;
      case amqp1dcApplicationProperties:
        ApplicationProperties().Read(aBytes);
        break;
      case amqp1dcFooter:
        Footer().Read(aBytes);
        break;
      case amqp1dcData:
        ApplicationData().Read(aBytes);
        break;
      case amqp1dcAmqpSequence: {
        TzeqAMQP1FrameAmqpSequence section;
        section.Read(aBytes);
        ApplicationData().AddSequence(section.Items());
        break;
      }
      case amqp1dcAmqpValue:
        ApplicationData().SetValueType(amqp1adtAmqpValue);
        ApplicationData().AMQPValue().Read(aBytes);
        break;
      default:
        // A described value that is no message section: consumed whole.
        aBytes.SkipValue(ReadFormatCode(aBytes));
    }
  }
}

}  // namespace zeq
