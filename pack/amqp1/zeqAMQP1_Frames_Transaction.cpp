// Transaction frames: coordinator, declare, discharge, declared, transactional-state.
#include "zeqAMQP1_Frames.h"

namespace zeq {

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameCoordinator::FieldTable() const {
  using C = TzeqAMQP1FrameCoordinator;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FCapabilities)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameDeclare::FieldTable() const {
  using C = TzeqAMQP1FrameDeclare;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"global-id", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FGlobalId)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameDischarge::FieldTable() const {
  using C = TzeqAMQP1FrameDischarge;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"txn-id", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Binary, FTxnId)},
      {"fail", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FFail)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameDeclared::FieldTable() const {
  using C = TzeqAMQP1FrameDeclared;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"txn-id", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Binary, FTxnId)},
  };
  return kFields;
}

TzeqAMQP1FrameTransactionalState::TzeqAMQP1FrameTransactionalState() {
  FNumFields = 2;
}
TzeqAMQP1FrameTransactionalState::~TzeqAMQP1FrameTransactionalState() = default;

TzeqAMQP1Outcome& TzeqAMQP1FrameTransactionalState::Outcome() {
  if (!FOutcome) FOutcome = std::make_unique<TzeqAMQP1Outcome>();
  return *FOutcome;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameTransactionalState::FieldTable() const {
  using C = TzeqAMQP1FrameTransactionalState;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"txn-id", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Binary, FTxnId)},
      // Never written; a received one is the outcome its descriptor selects,
      // read as a disposition's state is.
      {"outcome", amqp1fuOptional,
       [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) {
         C& state = static_cast<C&>(aList);
         std::unique_ptr<TzeqAMQP1DeliveryState> read = aCodec.State(state.FOutcome.get(), true);
         if (read) state.FOutcome.reset(static_cast<TzeqAMQP1Outcome*>(read.release()));
       },
       TzeqAMQP1Field::Never},
  };
  return kFields;
}

}  // namespace zeq
