// The AMQP 1.0 message: its sections, how it becomes the payload of a
// transfer and how received payload bytes become a message.
//
//   TzeqAMQP1Message msg("hello");       // a text message: one amqp-value string
//   TBytes payload = msg.Write();        // 00 53 77 a1 05 68 65 6c 6c 6f
//
//   TzeqAMQP1Message in;
//   in.Read(payload);                    // sections present become objects
//   in.ApplicationData().AMQPValue().Value();  // "hello"
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zeqAMQP1_Frames.h"

namespace zeq {

class TzeqAMQP1Delivery;

enum TzeqAMQP1MessageApplicationDataType : std::uint8_t {
  amqp1adtUnknown,
  amqp1adtData,
  amqp1adtAmqpSequence,
  amqp1adtAmqpValue
};

// The map sections as the message holds them.
class TzeqAMQP1MessageDeliveryAnnotations : public TzeqAMQP1DescribedMap {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcDeliveryAnnotations; }
};

class TzeqAMQP1MessageAnnotations : public TzeqAMQP1DescribedMap {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcMessageAnnotations; }
};

class TzeqAMQP1MessageFooter : public TzeqAMQP1DescribedMap {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcFooter; }
};

// The body of a message: ValueType selects which section is written. A body
// of data sections keeps each section (DataSections, in order) and their
// concatenation (Data().Binary()); a body of amqp-sequence sections keeps
// each section's list (Sequences).
class TzeqAMQP1MessageApplicationData {
 public:
  TzeqAMQP1MessageApplicationData();
  ~TzeqAMQP1MessageApplicationData();
  TzeqAMQP1MessageApplicationData(const TzeqAMQP1MessageApplicationData&) = delete;
  TzeqAMQP1MessageApplicationData& operator=(const TzeqAMQP1MessageApplicationData&) = delete;

  // Created on first access.
  TzeqAMQP1FrameData& Data();
  TzeqAMQP1FrameAmqpSequence& AMQPSequence();
  TzeqAMQP1FrameAmqpValue& AMQPValue();
  TzeqAMQP1MessageApplicationDataType ValueType() const { return FValueType; }
  void SetValueType(TzeqAMQP1MessageApplicationDataType aValue) { FValueType = aValue; }

  // The data sections as read or added, in order (copies). What goes out is
  // these sections while their concatenation is Data().Binary(), else
  // Data() as one section.
  std::vector<TBytes> DataSections();
  // Appends a data section (ValueType becomes data).
  void AddData(TBytes aBytes);
  // The lists of the amqp-sequence sections as read or added; none: one
  // section, AMQPSequence().
  const std::vector<TzeqAMQP1Value::TItems>& Sequences() const { return FSequences; }
  // Appends an amqp-sequence section (ValueType becomes amqp-sequence).
  void AddSequence(TzeqAMQP1Value::TItems aItems);

  // The body sections for ValueType; no bytes for amqp1adtUnknown.
  TBytes Write();
  void WriteTo(TzeqAMQP1ByteArray& aOut);
  // Reads a data section's value (after its descriptor) and appends it.
  void Read(TzeqAMQP1ByteArray& aByteArray);

 private:
  std::unique_ptr<TzeqAMQP1FrameData> FData;
  std::unique_ptr<TzeqAMQP1FrameAmqpSequence> FAMQPSequence;
  std::unique_ptr<TzeqAMQP1FrameAmqpValue> FAMQPValue;
  bool SectionsKept();

  std::vector<TBytes> FDataSections;  // from the second section on
  std::size_t FKeptBytes = 0;         // their total size
  std::vector<TzeqAMQP1Value::TItems> FSequences;
  TzeqAMQP1MessageApplicationDataType FValueType = amqp1adtUnknown;
};

class TzeqAMQP1Message {
 public:
  // An empty message.
  TzeqAMQP1Message();
  // A text message: ValueType amqp1adtAmqpValue and AMQPValue().Value() = aValue.
  explicit TzeqAMQP1Message(const std::string& aValue);
  // A message whose body is one amqp-value of any type.
  explicit TzeqAMQP1Message(const TzeqAMQP1Value& aBody);
  ~TzeqAMQP1Message();
  TzeqAMQP1Message(const TzeqAMQP1Message&) = delete;
  TzeqAMQP1Message& operator=(const TzeqAMQP1Message&) = delete;

  // The message-format the transfer carries.
  std::uint32_t Format() const { return FFormat; }
  void SetFormat(std::uint32_t aValue) { FFormat = aValue; }
  // The delivery the message belongs to (not owned).
  TzeqAMQP1Delivery* Delivery() const { return FDelivery; }
  void SetDelivery(TzeqAMQP1Delivery* aValue) { FDelivery = aValue; }
  // The caller's local name for the message (not written into the properties).
  const std::string& MessageId() const { return FMessageId; }
  void SetMessageId(const std::string& aValue) { FMessageId = aValue; }
  // A message received once more after a reconnect: this client showed it
  // on an earlier connection and its outcome may not have reached the
  // broker. Set by the receiving side, never written.
  bool Redelivered() const { return FRedelivered; }
  void SetRedelivered(bool aValue) { FRedelivered = aValue; }

  // Sections, each created on first access and owned; a section never
  // created is absent from the encoding.
  TzeqAMQP1FrameHeader& Header();
  TzeqAMQP1MessageDeliveryAnnotations& DeliveryAnnotations();
  TzeqAMQP1MessageAnnotations& MessageAnnotations();
  TzeqAMQP1FrameProperties& Properties();
  TzeqAMQP1FrameApplicationProperties& ApplicationProperties();
  TzeqAMQP1MessageApplicationData& ApplicationData();
  TzeqAMQP1MessageFooter& Footer();
  bool HasHeader() const { return FHeader != nullptr; }
  bool HasDeliveryAnnotations() const { return FDeliveryAnnotations != nullptr; }
  bool HasMessageAnnotations() const { return FMessageAnnotations != nullptr; }
  bool HasProperties() const { return FProperties != nullptr; }
  bool HasApplicationProperties() const { return FApplicationProperties != nullptr; }
  bool HasApplicationData() const { return FApplicationData != nullptr; }
  bool HasFooter() const { return FFooter != nullptr; }

  // The payload bytes: the sections present, in the standard's order.
  TBytes Write();
  void WriteTo(TzeqAMQP1ByteArray& aOut);
  // Fills the message from payload bytes. Bytes outside sections are
  // skipped; a 0x00 not followed by a known ulong descriptor raises
  // "Unknown Descriptor"; known sections the message does not model are
  // consumed whole. Sections read before an error stay in the message.
  void Read(TBytes aBytes);
  void Read(std::span<const std::uint8_t> aBytes);
  // Reads the sections from aBytes' cursor to its end.
  void Read(TzeqAMQP1ByteArray& aBytes);

 private:
  std::unique_ptr<TzeqAMQP1FrameApplicationProperties> FApplicationProperties;
  std::unique_ptr<TzeqAMQP1MessageApplicationData> FApplicationData;
  TzeqAMQP1Delivery* FDelivery = nullptr;
  std::unique_ptr<TzeqAMQP1MessageDeliveryAnnotations> FDeliveryAnnotations;
  std::unique_ptr<TzeqAMQP1MessageFooter> FFooter;
  std::uint32_t FFormat = 0;
  std::unique_ptr<TzeqAMQP1FrameHeader> FHeader;
  std::unique_ptr<TzeqAMQP1MessageAnnotations> FMessageAnnotations;
  std::unique_ptr<TzeqAMQP1FrameProperties> FProperties;
  std::string FMessageId;
  bool FRedelivered = false;
};

}  // namespace zeq
