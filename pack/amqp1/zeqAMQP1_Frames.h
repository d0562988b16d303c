// Every performative, SASL frame, delivery state, message section and
// transaction frame of AMQP 1.0 as a class that reads and writes itself, and
// the registry TzeqAMQP1Frames that maps a descriptor code to its class.
//
// Each composite fixes its field count in its constructor and declares its
// fields once, in the field table of its source file (FieldTable): every
// field is written in order (null when absent unless mandatory), read by its
// index and shown in traces under its AMQP name from that table.
// Properties are getters Foo() and setters SetFoo(v).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Descriptors.h"
#include "zeqAMQP1_Value.h"

namespace zeq {

// Property helpers: a getter Foo() and a setter SetFoo(v) over the field FFoo.
#define ZEQ_AMQP1_FIELD(Type, Name)    \
 public:                               \
  const Type& Name() const {           \
    return F##Name;                    \
  }                                    \
  void Set##Name(const Type& aValue) { \
    F##Name = aValue;                  \
  }                                    \
                                       \
 protected:                            \
  Type F##Name
#define ZEQ_AMQP1_FIELD_INIT(Type, Name, Init) \
 public:                                       \
  const Type& Name() const {                   \
    return F##Name;                            \
  }                                            \
  void Set##Name(const Type& aValue) {         \
    F##Name = aValue;                          \
  }                                            \
                                               \
 protected:                                    \
  Type F##Name = Init

class TzeqAMQP1FrameError;
class TzeqAMQP1DeliveryState;
class TzeqAMQP1Outcome;

// ---------------------------------------------------------------------------
// Connection and session performatives

// The error record of close, end, detach and rejected (descriptor 0x1d).
class TzeqAMQP1FrameError : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameError() { FNumFields = 3; }
  std::uint8_t DescriptorCode() const override { return amqp1dcError; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  // True when condition, description and info are all empty.
  bool IsEmpty() const { return FCondition.empty() && FDescription.empty() && FInfo.empty(); }

 protected:
  ZEQ_AMQP1_FIELD(std::string, Condition);
  ZEQ_AMQP1_FIELD(std::string, Description);
  ZEQ_AMQP1_FIELD(std::string, Info);  // JSON object text
};

// Reads an error field: after its 0x00, the descriptor must be the error
// descriptor (else "Invalid Index Value: %d." with aIndex) and the record is
// read into aError.
void ReadErrorField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode,
                    TzeqAMQP1FrameError& aError);

// Composites with an error field: close, end, detach.
class TzeqAMQP1DescribedListError : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1DescribedListError();
  ~TzeqAMQP1DescribedListError() override;
  // The error record, created on first access.
  TzeqAMQP1FrameError& Error();
  // True when there is no error record, or it is empty.
  virtual bool IsEmptyError() const;

 protected:
  // Null when IsEmptyError, else the error record's full encoding.
  virtual void DoWriteError();

  std::unique_ptr<TzeqAMQP1FrameError> FError;
};

class TzeqAMQP1FrameOpen : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameOpen() { FNumFields = 10; }
  std::uint8_t DescriptorCode() const override { return amqp1dcOpen; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD(std::string, ContainerId);
  ZEQ_AMQP1_FIELD(std::string, Hostname);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, MaxFrameSize, 4294967295u);
  ZEQ_AMQP1_FIELD_INIT(std::uint16_t, ChannelMax, 65535);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, IdleTimeout, 0);  // milliseconds
  ZEQ_AMQP1_FIELD(std::string, OutgoingLocales);
  ZEQ_AMQP1_FIELD(std::string, IncomingLocales);
  ZEQ_AMQP1_FIELD(std::string, OfferedCapabilities);
  ZEQ_AMQP1_FIELD(std::string, DesiredCapabilities);
  ZEQ_AMQP1_FIELD(std::string, Properties);  // JSON object text
};

class TzeqAMQP1FrameBegin : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameBegin() { FNumFields = 8; }
  std::uint8_t DescriptorCode() const override { return amqp1dcBegin; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD_INIT(std::uint16_t, RemoteChannel, 0);  // 0 is written as null
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, NextOutgoingId, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, IncomingWindow, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, OutgoingWindow, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, HandleMax, 4294967295u);
  ZEQ_AMQP1_FIELD(std::string, OfferedCapabilities);
  ZEQ_AMQP1_FIELD(std::string, DesiredCapabilities);
  ZEQ_AMQP1_FIELD(std::string, Properties);  // JSON object text
};

class TzeqAMQP1FrameEnd : public TzeqAMQP1DescribedListError {
 public:
  TzeqAMQP1FrameEnd() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcEnd; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
};

class TzeqAMQP1FrameClose : public TzeqAMQP1DescribedListError {
 public:
  TzeqAMQP1FrameClose() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcClose; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
};

// ---------------------------------------------------------------------------
// SASL frames

// Without a field table: its one field, sasl-server-mechanisms, is kept in
// the generic field list (Fields) and may come as a single symbol, so the
// class writes, reads and renders it itself.
class TzeqAMQP1FrameSaslMechanisms : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslMechanisms() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslMechanisms; }
  void TraceFields(nlohmann::ordered_json& aOut) const override;
  // The offered mechanisms (exact, case-sensitive names) after reading.
  bool Plain() const { return FPlain; }
  bool Anonymous() const { return FAnonymous; }
  bool _External() const { return F_External; }

 protected:
  void DoRead(TzeqAMQP1ByteArray& aBytes) override;
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;

  bool FPlain = false;
  bool FAnonymous = false;
  bool F_External = false;
};

class TzeqAMQP1FrameSaslInit : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslInit() { FNumFields = 3; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslInit; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  // Builds the PLAIN initial response (a zero byte, the user name, a zero
  // byte, the password, in UTF-8), stores it in InitialResponse and returns it.
  TBytes DoInitialResponse(const std::string& aUser, const std::string& aPassword);

 protected:
  ZEQ_AMQP1_FIELD(std::string, Mechanism);
  ZEQ_AMQP1_FIELD(TBytes, InitialResponse);
  ZEQ_AMQP1_FIELD(std::string, Hostname);
};

class TzeqAMQP1FrameSaslChallenge : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslChallenge() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslChallenge; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD(TBytes, Challenge);
};

class TzeqAMQP1FrameSaslResponse : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslResponse() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslResponse; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD(TBytes, Response);
};

class TzeqAMQP1FrameSaslOutcome : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslOutcome() { FNumFields = 2; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslOutcome; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  // The text reported for Code (empty for codes beyond the standard's).
  std::string CodeText() const { return SaslCodeText(FCode); }

 protected:
  ZEQ_AMQP1_FIELD_INIT(TzeqAMQP1SaslCode, Code, amqp1sascOk);
  ZEQ_AMQP1_FIELD(TBytes, AdditionalData);
};

// ---------------------------------------------------------------------------
// Delivery states

enum TzeqAMQP1FrameDeliveryStates : std::uint8_t {
  amqp1fdtsAccepted,
  amqp1fdtsRejected,
  amqp1fdtsReleased,
  amqp1fdtsModified,
  amqp1fdtsReceived,
  // A transaction coordinator's answer to a declare: not an acceptance.
  amqp1fdtsDeclared
};

class TzeqAMQP1DeliveryState : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameDeliveryStates DeliveryState() const { return FDeliveryState; }
  TzeqAMQP1DeliveryState* AsDeliveryState() override { return this; }

 protected:
  TzeqAMQP1FrameDeliveryStates FDeliveryState = amqp1fdtsAccepted;
};

// The terminal delivery states (accepted, rejected, released, modified, and
// the transactions' declared).
class TzeqAMQP1Outcome : public TzeqAMQP1DeliveryState {
 public:
  bool IsOutcome() const override { return true; }
};

class TzeqAMQP1FrameReceived : public TzeqAMQP1DeliveryState {
 public:
  TzeqAMQP1FrameReceived() {
    FNumFields = 2;
    FDeliveryState = amqp1fdtsReceived;
  }
  std::uint8_t DescriptorCode() const override { return amqp1dcReceived; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, SectionNumber, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint64_t, SectionOffset, 0);
};

// No fields: written as list0 (00 53 24 45); any non-null field read raises.
class TzeqAMQP1FrameAccepted : public TzeqAMQP1Outcome {
 public:
  TzeqAMQP1FrameAccepted() { FDeliveryState = amqp1fdtsAccepted; }
  std::uint8_t DescriptorCode() const override { return amqp1dcAccepted; }
};

class TzeqAMQP1FrameRejected : public TzeqAMQP1Outcome {
 public:
  TzeqAMQP1FrameRejected();
  ~TzeqAMQP1FrameRejected() override;
  std::uint8_t DescriptorCode() const override { return amqp1dcRejected; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  // The error record, created on first access.
  TzeqAMQP1FrameError& Error();
  bool IsEmptyError() const;

 protected:
  std::unique_ptr<TzeqAMQP1FrameError> FError;
};

// No fields: written as list0 (00 53 26 45).
class TzeqAMQP1FrameReleased : public TzeqAMQP1Outcome {
 public:
  TzeqAMQP1FrameReleased() { FDeliveryState = amqp1fdtsReleased; }
  std::uint8_t DescriptorCode() const override { return amqp1dcReleased; }
};

class TzeqAMQP1FrameModified : public TzeqAMQP1Outcome {
 public:
  TzeqAMQP1FrameModified() {
    FNumFields = 3;
    FDeliveryState = amqp1fdtsModified;
  }
  std::uint8_t DescriptorCode() const override { return amqp1dcModified; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD_INIT(bool, DeliveryFailed, false);
  ZEQ_AMQP1_FIELD_INIT(bool, UndeliverableHere, false);
  ZEQ_AMQP1_FIELD(std::string, MessageAnnotations);  // JSON object text
};

// Reads a field holding a described delivery state (after its format code,
// which must be 0x00): the object chosen by the descriptor when it is a
// delivery state (an outcome when aOutcomeOnly); nullptr, with the value
// consumed whole, for an unknown descriptor or another type.
std::unique_ptr<TzeqAMQP1DeliveryState> ReadDeliveryStateField(TzeqAMQP1ByteArray& aBytes,
                                                               std::uint8_t aFormatCode, bool aOutcomeOnly);

// ---------------------------------------------------------------------------
// Link performatives and termini

class TzeqAMQP1FrameSource : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSource();
  ~TzeqAMQP1FrameSource() override;
  std::uint8_t DescriptorCode() const override { return amqp1dcSource; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  // The default outcome read from the peer (owned), or nullptr. Never written.
  TzeqAMQP1DeliveryState* DefaultOutcome() const { return FDefaultOutcome.get(); }
  void SetDefaultOutcome(std::unique_ptr<TzeqAMQP1DeliveryState> aValue);
  // The filter-set as a typed map (symbol keys, described values, as brokers
  // expect them); written instead of Filter when it is not null.
  const TzeqAMQP1Value& FilterSet() const { return FFilterSet; }
  void SetFilterSet(TzeqAMQP1Value aValue) { FFilterSet = std::move(aValue); }

 protected:
  ZEQ_AMQP1_FIELD(std::string, Address);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Durable, 0);
  ZEQ_AMQP1_FIELD(std::string, ExpiryPolicy);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Timeout, 0);  // seconds
  ZEQ_AMQP1_FIELD_INIT(bool, _Dynamic, false);
  ZEQ_AMQP1_FIELD(std::string, DynamicNodeProperties);  // JSON object text
  ZEQ_AMQP1_FIELD(std::string, DistributionMode);
  ZEQ_AMQP1_FIELD(std::string, Filter);  // JSON object text
  TzeqAMQP1Value FFilterSet;
  std::unique_ptr<TzeqAMQP1DeliveryState> FDefaultOutcome;
  ZEQ_AMQP1_FIELD(std::string, Outcomes);
  ZEQ_AMQP1_FIELD(std::string, Capabilities);
};

class TzeqAMQP1FrameTarget : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameTarget() { FNumFields = 7; }
  std::uint8_t DescriptorCode() const override { return amqp1dcTarget; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD(std::string, Address);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Durable, 0);
  ZEQ_AMQP1_FIELD(std::string, ExpiryPolicy);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Timeout, 0);  // seconds
  ZEQ_AMQP1_FIELD_INIT(bool, _Dynamic, false);
  ZEQ_AMQP1_FIELD(std::string, DynamicNodeProperties);  // JSON object text
  ZEQ_AMQP1_FIELD(std::string, Capabilities);
};

class TzeqAMQP1FrameAttach : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameAttach();
  ~TzeqAMQP1FrameAttach() override;
  std::uint8_t DescriptorCode() const override { return amqp1dcAttach; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  // Owned, created on first access.
  TzeqAMQP1FrameSource& Source();
  TzeqAMQP1FrameTarget& Target();
  // A received attach carried a source (a target): not null.
  bool HasSource() const { return FSource != nullptr; }
  bool HasTarget() const { return FTarget != nullptr; }

 protected:
  ZEQ_AMQP1_FIELD(std::string, Name);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Handle, 0);
  ZEQ_AMQP1_FIELD_INIT(bool, Role, false);  // true = receiver
  ZEQ_AMQP1_FIELD_INIT(TzeqAMQP1SenderSettleMode, SndSettleMode, amqp1ssmUnsettled);
  ZEQ_AMQP1_FIELD_INIT(TzeqAMQP1ReceiverSettleMode, RcvSettleMode, amqp1rsmFirst);
  std::unique_ptr<TzeqAMQP1FrameSource> FSource;
  std::unique_ptr<TzeqAMQP1FrameTarget> FTarget;
  ZEQ_AMQP1_FIELD(std::string, Unsettled);  // JSON object text
  ZEQ_AMQP1_FIELD_INIT(bool, IncompleteUnsettled, false);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, InitialDeliveryCount, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint64_t, MaxMessageSize, 0);
  ZEQ_AMQP1_FIELD(std::string, OfferedCapabilities);
  ZEQ_AMQP1_FIELD(std::string, DesiredCapabilities);
  ZEQ_AMQP1_FIELD(std::string, Properties);  // JSON object text
};

class TzeqAMQP1FrameFlow : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameFlow() { FNumFields = 11; }
  std::uint8_t DescriptorCode() const override { return amqp1dcFlow; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, NextIncomingId, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, IncomingWindow, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, NextOutgoingId, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, OutgoingWindow, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Handle, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, DeliveryCount, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, LinkCredit, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Available, 0);
  ZEQ_AMQP1_FIELD_INIT(bool, Drain, false);
  ZEQ_AMQP1_FIELD_INIT(bool, Echo, false);
  ZEQ_AMQP1_FIELD(std::string, Properties);  // JSON object text
  // A received flow carried a handle (link-level rather than session-level).
  ZEQ_AMQP1_FIELD_INIT(bool, HasHandle, false);
};

class TzeqAMQP1FrameTransfer : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameTransfer();
  ~TzeqAMQP1FrameTransfer() override;
  std::uint8_t DescriptorCode() const override { return amqp1dcTransfer; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  // The delivery state: lent by the caller (not owned), or read from the
  // wire (then owned by the transfer). Written only when the state was read
  // with at least one field.
  TzeqAMQP1DeliveryState* State() const { return FState; }
  void SetState(TzeqAMQP1DeliveryState* aValue);
  bool Batchable() const { return FBatchable; }
  void SetBatchable(bool aValue) { FBatchable = aValue; }
  // Hands the delivery-tag over (a received transfer's tag moves to its
  // delivery without a copy); empty afterwards.
  TBytes TakeDeliveryTag() { return std::move(FDeliveryTag); }

 protected:
  void DoWriteTrailer() override;  // the payload

  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Handle, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, DeliveryId, 0);
  ZEQ_AMQP1_FIELD(TBytes, DeliveryTag);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, MessageFormat, 0);
  ZEQ_AMQP1_FIELD_INIT(bool, Settled, false);
  ZEQ_AMQP1_FIELD_INIT(bool, More, false);
  ZEQ_AMQP1_FIELD_INIT(TzeqAMQP1ReceiverSettleMode, RcvSettleMode, amqp1rsmFirst);
  TzeqAMQP1DeliveryState* FState = nullptr;
  std::unique_ptr<TzeqAMQP1DeliveryState> FOwnedState;
  ZEQ_AMQP1_FIELD_INIT(bool, Resume, false);
  ZEQ_AMQP1_FIELD_INIT(bool, Aborted, false);
  bool FBatchable = false;
  // Not on the wire as fields: the encoded message written after the list,
  // whether this is the first transfer of its delivery, and whether a
  // received transfer carried a delivery-id.
  ZEQ_AMQP1_FIELD(TBytes, Payload);
  ZEQ_AMQP1_FIELD_INIT(bool, First, false);
  ZEQ_AMQP1_FIELD_INIT(bool, HasDeliveryId, false);
};

class TzeqAMQP1FrameDisposition : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameDisposition();
  ~TzeqAMQP1FrameDisposition() override;
  std::uint8_t DescriptorCode() const override { return amqp1dcDispose; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  TzeqAMQP1DeliveryState* State() const { return FState; }
  // Ownership hand-over: while FreeState is true (the default) the
  // disposition frees the state given here with itself; a caller that lends
  // a state sets FreeState to false first. A state read from the wire is
  // always owned.
  void SetState(TzeqAMQP1DeliveryState* aValue);
  void SetState(std::unique_ptr<TzeqAMQP1DeliveryState> aValue);
  bool FreeState() const { return FFreeState; }
  void SetFreeState(bool aValue) { FFreeState = aValue; }
  bool Batchable() const { return FBatchable; }
  void SetBatchable(bool aValue) { FBatchable = aValue; }

 protected:
  void ReleaseState();

  ZEQ_AMQP1_FIELD_INIT(bool, Role, false);  // true = receiver
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, First, 0);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Last, 0);  // 0 is written as null: the same as first
  ZEQ_AMQP1_FIELD_INIT(bool, Settled, false);
  // A received disposition carried last (a range that may end at id 0).
  ZEQ_AMQP1_FIELD_INIT(bool, HasLast, false);
  TzeqAMQP1DeliveryState* FState = nullptr;
  bool FBatchable = false;
  bool FFreeState = true;
};

class TzeqAMQP1FrameDetach : public TzeqAMQP1DescribedListError {
 public:
  TzeqAMQP1FrameDetach() { FNumFields = 3; }
  std::uint8_t DescriptorCode() const override { return amqp1dcDetach; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, Handle, 0);
  ZEQ_AMQP1_FIELD_INIT(bool, Closed, false);
};

// ---------------------------------------------------------------------------
// Message sections

class TzeqAMQP1FrameHeader : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameHeader() { FNumFields = 5; }
  std::uint8_t DescriptorCode() const override { return amqp1dcHeader; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD_INIT(bool, Durable, false);
  ZEQ_AMQP1_FIELD_INIT(std::uint8_t, Priority, 4);  // a header without the field: 4
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, TTL, 0);      // milliseconds
  ZEQ_AMQP1_FIELD_INIT(bool, FirstAcquirer, false);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, DeliveryCount, 0);
};

// Message-id and correlation-id: MessageId() and CorrelationId() are their
// text (a string as itself; a ulong, uuid or binary as the codec renders it),
// MessageIdValue() and CorrelationIdValue() the typed value. A text set goes
// out as a string; a typed value set goes out with its type; a received one
// goes out again as it came.
class TzeqAMQP1FrameProperties : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameProperties() { FNumFields = 13; }
  std::uint8_t DescriptorCode() const override { return amqp1dcProperties; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

  const std::string& MessageId() const { return FMessageId; }
  void SetMessageId(const std::string& aValue);
  TzeqAMQP1Value MessageIdValue() const;
  void SetMessageIdValue(const TzeqAMQP1Value& aValue);
  const std::string& CorrelationId() const { return FCorrelationId; }
  void SetCorrelationId(const std::string& aValue);
  TzeqAMQP1Value CorrelationIdValue() const;
  void SetCorrelationIdValue(const TzeqAMQP1Value& aValue);

 protected:
  std::string FMessageId, FCorrelationId;
  TzeqAMQP1Value FMessageIdValue, FCorrelationIdValue;  // null: the text is what goes out
  ZEQ_AMQP1_FIELD(TBytes, UserId);
  ZEQ_AMQP1_FIELD(std::string, _To);
  ZEQ_AMQP1_FIELD(std::string, Subject);
  ZEQ_AMQP1_FIELD(std::string, ReplyTo);
  ZEQ_AMQP1_FIELD(std::string, ContentType);
  ZEQ_AMQP1_FIELD(std::string, ContentEncoding);
  ZEQ_AMQP1_FIELD_INIT(TDateTime, AbsoluteExpiryTime, 0);
  ZEQ_AMQP1_FIELD_INIT(TDateTime, CreationTime, 0);
  ZEQ_AMQP1_FIELD(std::string, GroupId);
  ZEQ_AMQP1_FIELD_INIT(std::uint32_t, GroupSequence, 0);
  ZEQ_AMQP1_FIELD(std::string, ReplyToGroupId);
};

// Map sections: the whole map as JSON object text in JSONValue.
class TzeqAMQP1FrameDeliveryAnnotations : public TzeqAMQP1DescribedMap {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcDeliveryAnnotations; }
};

class TzeqAMQP1Frame_MessageAnnotations : public TzeqAMQP1DescribedMap {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcMessageAnnotations; }
};

class TzeqAMQP1FrameApplicationProperties : public TzeqAMQP1DescribedMap {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcApplicationProperties; }
  bool SymbolKeys() const override { return false; }
};

class TzeqAMQP1FrameFooter : public TzeqAMQP1DescribedMap {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcFooter; }
};

// Body sections: after the descriptor comes the value itself.
class TzeqAMQP1FrameData : public TzeqAMQP1RestrictedDescribed {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcData; }
  std::string AsText() const override { return BytesToHex(FBinary.data(), FBinary.size()); }
  void AppendBinary(const TBytes& aValue) { FBinary.insert(FBinary.end(), aValue.begin(), aValue.end()); }
  TBytes TakeBinary() { return std::move(FBinary); }

 protected:
  void DoRead(TzeqAMQP1ByteArray& aBytes) override;
  void DoWrite() override;

  ZEQ_AMQP1_FIELD(TBytes, Binary);
};

// One amqp-sequence section: a list of values of any type (the empty list
// unless set).
class TzeqAMQP1FrameAmqpSequence : public TzeqAMQP1RestrictedDescribed {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcAmqpSequence; }
  std::string AsText() const override;
  const TzeqAMQP1Value::TItems& Items() const { return FItems; }
  void SetItems(TzeqAMQP1Value::TItems aValue) { FItems = std::move(aValue); }

 protected:
  void DoRead(TzeqAMQP1ByteArray& aBytes) override;
  void DoWrite() override;

  TzeqAMQP1Value::TItems FItems;
};

// The amqp-value body. Value() is its text: a string (or null) as itself, a
// value of any other AMQP type as the codec renders it. TypedValue() is the
// value with its type; a text set goes out as a string.
class TzeqAMQP1FrameAmqpValue : public TzeqAMQP1RestrictedDescribed {
 public:
  std::uint8_t DescriptorCode() const override { return amqp1dcAmqpValue; }
  std::string AsText() const override { return FValue; }
  const std::string& Value() const { return FValue; }
  void SetValue(const std::string& aValue);
  TzeqAMQP1Value TypedValue() const;
  void SetTypedValue(const TzeqAMQP1Value& aValue);

 protected:
  void DoRead(TzeqAMQP1ByteArray& aBytes) override;
  void DoWrite() override;

  std::string FValue;
  TzeqAMQP1Value FTypedValue;
  bool FTyped = false;
};

// ---------------------------------------------------------------------------
// Transaction frames

class TzeqAMQP1FrameCoordinator : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameCoordinator() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcCoordinator; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD(std::string, Capabilities);
};

class TzeqAMQP1FrameDeclare : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameDeclare() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcDeclare; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD(std::string, GlobalId);
};

class TzeqAMQP1FrameDischarge : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameDischarge() { FNumFields = 2; }
  std::uint8_t DescriptorCode() const override { return amqp1dcDischarge; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD(TBytes, TxnId);
  ZEQ_AMQP1_FIELD_INIT(bool, Fail, false);
};

class TzeqAMQP1FrameDeclared : public TzeqAMQP1Outcome {
 public:
  TzeqAMQP1FrameDeclared() {
    FNumFields = 1;
    FDeliveryState = amqp1fdtsDeclared;
  }
  std::uint8_t DescriptorCode() const override { return amqp1dcDeclared; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;

 protected:
  ZEQ_AMQP1_FIELD(TBytes, TxnId);
};

class TzeqAMQP1FrameTransactionalState : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameTransactionalState();
  ~TzeqAMQP1FrameTransactionalState() override;
  std::uint8_t DescriptorCode() const override { return amqp1dcTransactionalState; }
  std::span<const TzeqAMQP1Field> FieldTable() const override;
  // Owned, created on first access; a received outcome is the object its
  // descriptor selects. Always written as null.
  TzeqAMQP1Outcome& Outcome();

 protected:
  ZEQ_AMQP1_FIELD(TBytes, TxnId);
  std::unique_ptr<TzeqAMQP1Outcome> FOutcome;
};

// ---------------------------------------------------------------------------
// Registry

// The classes that decode described values, in registration order. Filled
// once with the standard classes on first use; RegisterFrame is meant for
// start-up, before frames are decoded.
class TzeqAMQP1Frames {
 public:
  static void RegisterFrame(const TzeqAMQP1FrameClass& aClass);
  // The first registered class whose descriptor code is aCode, or nullptr.
  static const TzeqAMQP1FrameClass* GetFrameClass(std::uint8_t aCode);
  // Number of registered classes.
  static int Count();
  static const TzeqAMQP1FrameClass& Items(int aIndex);
};

}  // namespace zeq
