#include "zeqAMQP1_Descriptors.h"

namespace zeq {

TzeqAMQP1KnownDescriptors::TzeqAMQP1KnownDescriptors()
    : F_Open(std::make_unique<TzeqAMQP1DescriptorOpen>()),
      F_Begin(std::make_unique<TzeqAMQP1DescriptorBegin>()),
      F_Attach(std::make_unique<TzeqAMQP1DescriptorAttach>()),
      F_Flow(std::make_unique<TzeqAMQP1DescriptorFlow>()),
      F_Transfer(std::make_unique<TzeqAMQP1DescriptorTransfer>()),
      F_Dispose(std::make_unique<TzeqAMQP1DescriptorDispose>()),
      F_Detach(std::make_unique<TzeqAMQP1DescriptorDetach>()),
      F_End(std::make_unique<TzeqAMQP1DescriptorEnd>()),
      F_Close(std::make_unique<TzeqAMQP1DescriptorClose>()),
      F_Error(std::make_unique<TzeqAMQP1DescriptorError>()),
      F_Received(std::make_unique<TzeqAMQP1DescriptorReceived>()),
      F_Accepted(std::make_unique<TzeqAMQP1DescriptorAccepted>()),
      F_Rejected(std::make_unique<TzeqAMQP1DescriptorRejected>()),
      F_Released(std::make_unique<TzeqAMQP1DescriptorReleased>()),
      F_Modified(std::make_unique<TzeqAMQP1DescriptorModified>()),
      F_Source(std::make_unique<TzeqAMQP1DescriptorSource>()),
      F_Target(std::make_unique<TzeqAMQP1DescriptorTarget>()),
      F_Coordinator(std::make_unique<TzeqAMQP1DescriptorCoordinator>()),
      F_Declare(std::make_unique<TzeqAMQP1DescriptorDeclare>()),
      F_Discharge(std::make_unique<TzeqAMQP1DescriptorDischarge>()),
      F_Declared(std::make_unique<TzeqAMQP1DescriptorDeclared>()),
      F_TransactionalState(std::make_unique<TzeqAMQP1DescriptorTransactionalState>()),
      F_SaslMechanisms(std::make_unique<TzeqAMQP1DescriptorSaslMechanisms>()),
      F_SaslInit(std::make_unique<TzeqAMQP1DescriptorSaslInit>()),
      F_SaslChallenge(std::make_unique<TzeqAMQP1DescriptorSaslChallenge>()),
      F_SaslResponse(std::make_unique<TzeqAMQP1DescriptorSaslResponse>()),
      F_SaslOutcome(std::make_unique<TzeqAMQP1DescriptorSaslOutcome>()),
      F_Header(std::make_unique<TzeqAMQP1DescriptorHeader>()),
      F_DeliveryAnnotations(std::make_unique<TzeqAMQP1DescriptorDeliveryAnnotations>()),
      F_MessageAnnotations(std::make_unique<TzeqAMQP1Descriptor_MessageAnnotations>()),
      F_Properties(std::make_unique<TzeqAMQP1DescriptorProperties>()),
      F_ApplicationProperties(std::make_unique<TzeqAMQP1DescriptorApplicationProperties>()),
      F_Data(std::make_unique<TzeqAMQP1DescriptorData>()),
      F_AmqpSequence(std::make_unique<TzeqAMQP1DescriptorAmqpSequence>()),
      F_AmqpValue(std::make_unique<TzeqAMQP1DescriptorAmqpValue>()),
      F_Footer(std::make_unique<TzeqAMQP1DescriptorFooter>()) {
  for (TzeqAMQP1DescriptorClass* d :
       std::initializer_list<TzeqAMQP1DescriptorClass*>{F_Open.get(),
                                                        F_Begin.get(),
                                                        F_Attach.get(),
                                                        F_Flow.get(),
                                                        F_Transfer.get(),
                                                        F_Dispose.get(),
                                                        F_Detach.get(),
                                                        F_End.get(),
                                                        F_Close.get(),
                                                        F_Error.get(),
                                                        F_Received.get(),
                                                        F_Accepted.get(),
                                                        F_Rejected.get(),
                                                        F_Released.get(),
                                                        F_Modified.get(),
                                                        F_Source.get(),
                                                        F_Target.get(),
                                                        F_Coordinator.get(),
                                                        F_Declare.get(),
                                                        F_Discharge.get(),
                                                        F_Declared.get(),
                                                        F_TransactionalState.get(),
                                                        F_SaslMechanisms.get(),
                                                        F_SaslInit.get(),
                                                        F_SaslChallenge.get(),
                                                        F_SaslResponse.get(),
                                                        F_SaslOutcome.get(),
                                                        F_Header.get(),
                                                        F_DeliveryAnnotations.get(),
                                                        F_MessageAnnotations.get(),
                                                        F_Properties.get(),
                                                        F_ApplicationProperties.get(),
                                                        F_Data.get(),
                                                        F_AmqpSequence.get(),
                                                        F_AmqpValue.get(),
                                                        F_Footer.get()})
    FByCode[d->Code()] = d;
}

TzeqAMQP1KnownDescriptors& TzeqAMQP1KnownDescriptors::Instance() {
  static TzeqAMQP1KnownDescriptors instance;
  return instance;
}

TzeqAMQP1DescriptorClass* TzeqAMQP1KnownDescriptors::GetDescriptorByCode(std::uint64_t aCode) {
  return aCode < 256 ? Instance().FByCode[static_cast<std::size_t>(aCode)] : nullptr;
}

TzeqAMQP1DescriptorClass* TzeqAMQP1KnownDescriptors::GetDescriptorByName(const std::string& aName) {
  for (TzeqAMQP1DescriptorClass* d : Instance().FByCode)
    if (d && d->Name() == aName) return d;
  return nullptr;
}

}  // namespace zeq
