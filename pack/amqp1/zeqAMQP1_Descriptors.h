// The table of the 36 descriptors the system knows: one descriptor class
// per descriptor and the process-wide table TzeqAMQP1KnownDescriptors.
// Descriptors go on the wire as smallulong (0x53) and the code; on reading,
// the symbolic name (sym8 "amqp:open:list") stands for the same descriptor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zeqAMQP1_Classes.h"

namespace zeq {

// Descriptor codes.
inline constexpr std::uint8_t amqp1dcOpen = 0x10;                   // amqp:open:list
inline constexpr std::uint8_t amqp1dcBegin = 0x11;                  // amqp:begin:list
inline constexpr std::uint8_t amqp1dcAttach = 0x12;                 // amqp:attach:list
inline constexpr std::uint8_t amqp1dcFlow = 0x13;                   // amqp:flow:list
inline constexpr std::uint8_t amqp1dcTransfer = 0x14;               // amqp:transfer:list
inline constexpr std::uint8_t amqp1dcDispose = 0x15;                // amqp:disposition:list
inline constexpr std::uint8_t amqp1dcDetach = 0x16;                 // amqp:detach:list
inline constexpr std::uint8_t amqp1dcEnd = 0x17;                    // amqp:end:list
inline constexpr std::uint8_t amqp1dcClose = 0x18;                  // amqp:close:list
inline constexpr std::uint8_t amqp1dcError = 0x1d;                  // amqp:error:list
inline constexpr std::uint8_t amqp1dcReceived = 0x23;               // amqp:received:list
inline constexpr std::uint8_t amqp1dcAccepted = 0x24;               // amqp:accepted:list
inline constexpr std::uint8_t amqp1dcRejected = 0x25;               // amqp:rejected:list
inline constexpr std::uint8_t amqp1dcReleased = 0x26;               // amqp:released:list
inline constexpr std::uint8_t amqp1dcModified = 0x27;               // amqp:modified:list
inline constexpr std::uint8_t amqp1dcSource = 0x28;                 // amqp:source:list
inline constexpr std::uint8_t amqp1dcTarget = 0x29;                 // amqp:target:list
inline constexpr std::uint8_t amqp1dcCoordinator = 0x30;            // amqp:coordinator:list
inline constexpr std::uint8_t amqp1dcDeclare = 0x31;                // amqp:declare:list
inline constexpr std::uint8_t amqp1dcDischarge = 0x32;              // amqp:discharge:list
inline constexpr std::uint8_t amqp1dcDeclared = 0x33;               // amqp:declared:list
inline constexpr std::uint8_t amqp1dcTransactionalState = 0x34;     // amqp:transactional-state:list
inline constexpr std::uint8_t amqp1dcSaslMechanisms = 0x40;         // amqp:sasl-mechanisms:list
inline constexpr std::uint8_t amqp1dcSaslInit = 0x41;               // amqp:sasl-init:list
inline constexpr std::uint8_t amqp1dcSaslChallenge = 0x42;          // amqp:sasl-challenge:list
inline constexpr std::uint8_t amqp1dcSaslResponse = 0x43;           // amqp:sasl-response:list
inline constexpr std::uint8_t amqp1dcSaslOutcome = 0x44;            // amqp:sasl-outcome:list
inline constexpr std::uint8_t amqp1dcHeader = 0x70;                 // amqp:header:list
inline constexpr std::uint8_t amqp1dcDeliveryAnnotations = 0x71;    // amqp:delivery-annotations:map
inline constexpr std::uint8_t amqp1dcMessageAnnotations = 0x72;     // amqp:message-annotations:map
inline constexpr std::uint8_t amqp1dcProperties = 0x73;             // amqp:properties:list
inline constexpr std::uint8_t amqp1dcApplicationProperties = 0x74;  // amqp:application-properties:map
inline constexpr std::uint8_t amqp1dcData = 0x75;                   // amqp:data:binary
inline constexpr std::uint8_t amqp1dcAmqpSequence = 0x76;           // amqp:amqp-sequence:list
inline constexpr std::uint8_t amqp1dcAmqpValue = 0x77;              // amqp:amqp-value:*
inline constexpr std::uint8_t amqp1dcFooter = 0x78;                 // amqp:footer:map

class TzeqAMQP1DescriptorOpen : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorOpen() : TzeqAMQP1DescriptorClass(0x10, "amqp:open:list") {}
};
class TzeqAMQP1DescriptorBegin : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorBegin() : TzeqAMQP1DescriptorClass(0x11, "amqp:begin:list") {}
};
class TzeqAMQP1DescriptorAttach : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorAttach() : TzeqAMQP1DescriptorClass(0x12, "amqp:attach:list") {}
};
class TzeqAMQP1DescriptorFlow : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorFlow() : TzeqAMQP1DescriptorClass(0x13, "amqp:flow:list") {}
};
class TzeqAMQP1DescriptorTransfer : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorTransfer() : TzeqAMQP1DescriptorClass(0x14, "amqp:transfer:list") {}
};
class TzeqAMQP1DescriptorDispose : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorDispose() : TzeqAMQP1DescriptorClass(0x15, "amqp:disposition:list") {}
};
class TzeqAMQP1DescriptorDetach : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorDetach() : TzeqAMQP1DescriptorClass(0x16, "amqp:detach:list") {}
};
class TzeqAMQP1DescriptorEnd : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorEnd() : TzeqAMQP1DescriptorClass(0x17, "amqp:end:list") {}
};
class TzeqAMQP1DescriptorClose : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorClose() : TzeqAMQP1DescriptorClass(0x18, "amqp:close:list") {}
};
class TzeqAMQP1DescriptorError : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorError() : TzeqAMQP1DescriptorClass(0x1d, "amqp:error:list") {}
};
class TzeqAMQP1DescriptorReceived : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorReceived() : TzeqAMQP1DescriptorClass(0x23, "amqp:received:list") {}
};
class TzeqAMQP1DescriptorAccepted : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorAccepted() : TzeqAMQP1DescriptorClass(0x24, "amqp:accepted:list") {}
};
class TzeqAMQP1DescriptorRejected : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorRejected() : TzeqAMQP1DescriptorClass(0x25, "amqp:rejected:list") {}
};
class TzeqAMQP1DescriptorReleased : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorReleased() : TzeqAMQP1DescriptorClass(0x26, "amqp:released:list") {}
};
class TzeqAMQP1DescriptorModified : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorModified() : TzeqAMQP1DescriptorClass(0x27, "amqp:modified:list") {}
};
class TzeqAMQP1DescriptorSource : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorSource() : TzeqAMQP1DescriptorClass(0x28, "amqp:source:list") {}
};
class TzeqAMQP1DescriptorTarget : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorTarget() : TzeqAMQP1DescriptorClass(0x29, "amqp:target:list") {}
};
class TzeqAMQP1DescriptorCoordinator : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorCoordinator() : TzeqAMQP1DescriptorClass(0x30, "amqp:coordinator:list") {}
};
class TzeqAMQP1DescriptorDeclare : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorDeclare() : TzeqAMQP1DescriptorClass(0x31, "amqp:declare:list") {}
};
class TzeqAMQP1DescriptorDischarge : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorDischarge() : TzeqAMQP1DescriptorClass(0x32, "amqp:discharge:list") {}
};
class TzeqAMQP1DescriptorDeclared : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorDeclared() : TzeqAMQP1DescriptorClass(0x33, "amqp:declared:list") {}
};
class TzeqAMQP1DescriptorTransactionalState : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorTransactionalState() : TzeqAMQP1DescriptorClass(0x34, "amqp:transactional-state:list") {}
};
class TzeqAMQP1DescriptorSaslMechanisms : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorSaslMechanisms() : TzeqAMQP1DescriptorClass(0x40, "amqp:sasl-mechanisms:list") {}
};
class TzeqAMQP1DescriptorSaslInit : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorSaslInit() : TzeqAMQP1DescriptorClass(0x41, "amqp:sasl-init:list") {}
};
class TzeqAMQP1DescriptorSaslChallenge : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorSaslChallenge() : TzeqAMQP1DescriptorClass(0x42, "amqp:sasl-challenge:list") {}
};
class TzeqAMQP1DescriptorSaslResponse : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorSaslResponse() : TzeqAMQP1DescriptorClass(0x43, "amqp:sasl-response:list") {}
};
class TzeqAMQP1DescriptorSaslOutcome : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorSaslOutcome() : TzeqAMQP1DescriptorClass(0x44, "amqp:sasl-outcome:list") {}
};
class TzeqAMQP1DescriptorHeader : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorHeader() : TzeqAMQP1DescriptorClass(0x70, "amqp:header:list") {}
};
class TzeqAMQP1DescriptorDeliveryAnnotations : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorDeliveryAnnotations()
      : TzeqAMQP1DescriptorClass(0x71, "amqp:delivery-annotations:map") {}
};
class TzeqAMQP1Descriptor_MessageAnnotations : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1Descriptor_MessageAnnotations() : TzeqAMQP1DescriptorClass(0x72, "amqp:message-annotations:map") {}
};
class TzeqAMQP1DescriptorProperties : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorProperties() : TzeqAMQP1DescriptorClass(0x73, "amqp:properties:list") {}
};
class TzeqAMQP1DescriptorApplicationProperties : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorApplicationProperties()
      : TzeqAMQP1DescriptorClass(0x74, "amqp:application-properties:map") {}
};
class TzeqAMQP1DescriptorData : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorData() : TzeqAMQP1DescriptorClass(0x75, "amqp:data:binary") {}
};
class TzeqAMQP1DescriptorAmqpSequence : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorAmqpSequence() : TzeqAMQP1DescriptorClass(0x76, "amqp:amqp-sequence:list") {}
};
class TzeqAMQP1DescriptorAmqpValue : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorAmqpValue() : TzeqAMQP1DescriptorClass(0x77, "amqp:amqp-value:*") {}
};
class TzeqAMQP1DescriptorFooter : public TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorFooter() : TzeqAMQP1DescriptorClass(0x78, "amqp:footer:map") {}
};

// The descriptor table. One process-wide instance is created on first use
// (all 36 entries at once, so that it is read only afterwards) and freed at
// program end.
class TzeqAMQP1KnownDescriptors {
 public:
  TzeqAMQP1KnownDescriptors();
  TzeqAMQP1KnownDescriptors(const TzeqAMQP1KnownDescriptors&) = delete;
  TzeqAMQP1KnownDescriptors& operator=(const TzeqAMQP1KnownDescriptors&) = delete;

  static TzeqAMQP1KnownDescriptors& Instance();
  // The entry of one of the 36 codes, or nullptr.
  static TzeqAMQP1DescriptorClass* GetDescriptorByCode(std::uint64_t aCode);
  // The entry whose symbolic name is exactly aName, or nullptr.
  static TzeqAMQP1DescriptorClass* GetDescriptorByName(const std::string& aName);

  TzeqAMQP1DescriptorOpen* _Open() const { return F_Open.get(); }
  TzeqAMQP1DescriptorBegin* _Begin() const { return F_Begin.get(); }
  TzeqAMQP1DescriptorAttach* _Attach() const { return F_Attach.get(); }
  TzeqAMQP1DescriptorFlow* _Flow() const { return F_Flow.get(); }
  TzeqAMQP1DescriptorTransfer* _Transfer() const { return F_Transfer.get(); }
  TzeqAMQP1DescriptorDispose* _Dispose() const { return F_Dispose.get(); }
  TzeqAMQP1DescriptorDetach* _Detach() const { return F_Detach.get(); }
  TzeqAMQP1DescriptorEnd* _End() const { return F_End.get(); }
  TzeqAMQP1DescriptorClose* _Close() const { return F_Close.get(); }
  TzeqAMQP1DescriptorError* _Error() const { return F_Error.get(); }
  TzeqAMQP1DescriptorReceived* _Received() const { return F_Received.get(); }
  TzeqAMQP1DescriptorAccepted* _Accepted() const { return F_Accepted.get(); }
  TzeqAMQP1DescriptorRejected* _Rejected() const { return F_Rejected.get(); }
  TzeqAMQP1DescriptorReleased* _Released() const { return F_Released.get(); }
  TzeqAMQP1DescriptorModified* _Modified() const { return F_Modified.get(); }
  TzeqAMQP1DescriptorSource* _Source() const { return F_Source.get(); }
  TzeqAMQP1DescriptorTarget* _Target() const { return F_Target.get(); }
  TzeqAMQP1DescriptorCoordinator* _Coordinator() const { return F_Coordinator.get(); }
  TzeqAMQP1DescriptorDeclare* _Declare() const { return F_Declare.get(); }
  TzeqAMQP1DescriptorDischarge* _Discharge() const { return F_Discharge.get(); }
  TzeqAMQP1DescriptorDeclared* _Declared() const { return F_Declared.get(); }
  TzeqAMQP1DescriptorTransactionalState* _TransactionalState() const { return F_TransactionalState.get(); }
  TzeqAMQP1DescriptorSaslMechanisms* _SaslMechanisms() const { return F_SaslMechanisms.get(); }
  TzeqAMQP1DescriptorSaslInit* _SaslInit() const { return F_SaslInit.get(); }
  TzeqAMQP1DescriptorSaslChallenge* _SaslChallenge() const { return F_SaslChallenge.get(); }
  TzeqAMQP1DescriptorSaslResponse* _SaslResponse() const { return F_SaslResponse.get(); }
  TzeqAMQP1DescriptorSaslOutcome* _SaslOutcome() const { return F_SaslOutcome.get(); }
  TzeqAMQP1DescriptorHeader* _Header() const { return F_Header.get(); }
  TzeqAMQP1DescriptorDeliveryAnnotations* _DeliveryAnnotations() const { return F_DeliveryAnnotations.get(); }
  TzeqAMQP1Descriptor_MessageAnnotations* _MessageAnnotations() const { return F_MessageAnnotations.get(); }
  TzeqAMQP1DescriptorProperties* _Properties() const { return F_Properties.get(); }
  TzeqAMQP1DescriptorApplicationProperties* _ApplicationProperties() const {
    return F_ApplicationProperties.get();
  }
  TzeqAMQP1DescriptorData* _Data() const { return F_Data.get(); }
  TzeqAMQP1DescriptorAmqpSequence* _AmqpSequence() const { return F_AmqpSequence.get(); }
  TzeqAMQP1DescriptorAmqpValue* _AmqpValue() const { return F_AmqpValue.get(); }
  TzeqAMQP1DescriptorFooter* _Footer() const { return F_Footer.get(); }

 private:
  std::unique_ptr<TzeqAMQP1DescriptorOpen> F_Open;
  std::unique_ptr<TzeqAMQP1DescriptorBegin> F_Begin;
  std::unique_ptr<TzeqAMQP1DescriptorAttach> F_Attach;
  std::unique_ptr<TzeqAMQP1DescriptorFlow> F_Flow;
  std::unique_ptr<TzeqAMQP1DescriptorTransfer> F_Transfer;
  std::unique_ptr<TzeqAMQP1DescriptorDispose> F_Dispose;
  std::unique_ptr<TzeqAMQP1DescriptorDetach> F_Detach;
  std::unique_ptr<TzeqAMQP1DescriptorEnd> F_End;
  std::unique_ptr<TzeqAMQP1DescriptorClose> F_Close;
  std::unique_ptr<TzeqAMQP1DescriptorError> F_Error;
  std::unique_ptr<TzeqAMQP1DescriptorReceived> F_Received;
  std::unique_ptr<TzeqAMQP1DescriptorAccepted> F_Accepted;
  std::unique_ptr<TzeqAMQP1DescriptorRejected> F_Rejected;
  std::unique_ptr<TzeqAMQP1DescriptorReleased> F_Released;
  std::unique_ptr<TzeqAMQP1DescriptorModified> F_Modified;
  std::unique_ptr<TzeqAMQP1DescriptorSource> F_Source;
  std::unique_ptr<TzeqAMQP1DescriptorTarget> F_Target;
  std::unique_ptr<TzeqAMQP1DescriptorCoordinator> F_Coordinator;
  std::unique_ptr<TzeqAMQP1DescriptorDeclare> F_Declare;
  std::unique_ptr<TzeqAMQP1DescriptorDischarge> F_Discharge;
  std::unique_ptr<TzeqAMQP1DescriptorDeclared> F_Declared;
  std::unique_ptr<TzeqAMQP1DescriptorTransactionalState> F_TransactionalState;
  std::unique_ptr<TzeqAMQP1DescriptorSaslMechanisms> F_SaslMechanisms;
  std::unique_ptr<TzeqAMQP1DescriptorSaslInit> F_SaslInit;
  std::unique_ptr<TzeqAMQP1DescriptorSaslChallenge> F_SaslChallenge;
  std::unique_ptr<TzeqAMQP1DescriptorSaslResponse> F_SaslResponse;
  std::unique_ptr<TzeqAMQP1DescriptorSaslOutcome> F_SaslOutcome;
  std::unique_ptr<TzeqAMQP1DescriptorHeader> F_Header;
  std::unique_ptr<TzeqAMQP1DescriptorDeliveryAnnotations> F_DeliveryAnnotations;
  std::unique_ptr<TzeqAMQP1Descriptor_MessageAnnotations> F_MessageAnnotations;
  std::unique_ptr<TzeqAMQP1DescriptorProperties> F_Properties;
  std::unique_ptr<TzeqAMQP1DescriptorApplicationProperties> F_ApplicationProperties;
  std::unique_ptr<TzeqAMQP1DescriptorData> F_Data;
  std::unique_ptr<TzeqAMQP1DescriptorAmqpSequence> F_AmqpSequence;
  std::unique_ptr<TzeqAMQP1DescriptorAmqpValue> F_AmqpValue;
  std::unique_ptr<TzeqAMQP1DescriptorFooter> F_Footer;
  std::array<TzeqAMQP1DescriptorClass*, 256> FByCode{};
};

}  // namespace zeq
