// Every performative, SASL frame, delivery state, message section and
// transaction frame of AMQP 1.0 as a class that reads and writes itself, and
// the registry TzeqAMQP1Frames that maps a descriptor code to its class.
//
// Each composite fixes its field count in its constructor, writes every field
// in order (null when absent unless mandatory) and reads one field by index.
// Properties are getters Foo() and setters SetFoo(v).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Descriptors.h"

namespace zeq {

// Property helpers: a getter Foo() and a setter SetFoo(v) over the field FFoo.
#define ZEQ_AMQP1_FIELD(Type, Name)                             \
 public:                                                 \
  const Type& Name() const { return F##Name; }           \
  void Set##Name(const Type& aValue) { F##Name = aValue; } \
                                                         \
 protected:                                              \
  Type F##Name
#define ZEQ_AMQP1_FIELD_INIT(Type, Name, Init)                  \
 public:                                                 \
  const Type& Name() const { return F##Name; }           \
  void Set##Name(const Type& aValue) { F##Name = aValue; } \
                                                         \
 protected:                                              \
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
  // True when condition, description and info are all empty.
  bool IsEmpty() const { return FCondition.empty() && FDescription.empty() && FInfo.empty(); }

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;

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

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;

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

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;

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

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;
};

class TzeqAMQP1FrameClose : public TzeqAMQP1DescribedListError {
 public:
  TzeqAMQP1FrameClose() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcClose; }

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;
};

// ---------------------------------------------------------------------------
// SASL frames

class TzeqAMQP1FrameSaslMechanisms : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslMechanisms() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslMechanisms; }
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
  // Builds the PLAIN initial response (a zero byte, the user name, a zero
  // byte, the password, in UTF-8), stores it in InitialResponse and returns it.
  TBytes DoInitialResponse(const std::string& aUser, const std::string& aPassword);

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;

  ZEQ_AMQP1_FIELD(std::string, Mechanism);
  ZEQ_AMQP1_FIELD(TBytes, InitialResponse);
  ZEQ_AMQP1_FIELD(std::string, Hostname);
};

class TzeqAMQP1FrameSaslChallenge : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslChallenge() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslChallenge; }

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;

  ZEQ_AMQP1_FIELD(TBytes, Challenge);
};

class TzeqAMQP1FrameSaslResponse : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslResponse() { FNumFields = 1; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslResponse; }

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;

  ZEQ_AMQP1_FIELD(TBytes, Response);
};

class TzeqAMQP1FrameSaslOutcome : public TzeqAMQP1DescribedList {
 public:
  TzeqAMQP1FrameSaslOutcome() { FNumFields = 2; }
  std::uint8_t DescriptorCode() const override { return amqp1dcSaslOutcome; }
  // The text reported for Code (empty for codes beyond the standard's).
  std::string CodeText() const { return SaslCodeText(FCode); }

 protected:
  void DoWrite() override;
  void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode) override;

  ZEQ_AMQP1_FIELD_INIT(TzeqAMQP1SaslCode, Code, amqp1sascOk);
  ZEQ_AMQP1_FIELD(TBytes, AdditionalData);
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
