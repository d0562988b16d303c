// Transaction frames: coordinator, declare, discharge, declared, transactional-state.
#include "zeqAMQP1_Frames.h"

namespace zeq {

void TzeqAMQP1FrameCoordinator::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  Out().WriteString(FCapabilities, true, false);
}

void TzeqAMQP1FrameCoordinator::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                            std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  FCapabilities = aBytes.ReadObject(aFormatCode);
}

void TzeqAMQP1FrameDeclare::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  Out().WriteString(FGlobalId, true, false);
}

void TzeqAMQP1FrameDeclare::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                        std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  FGlobalId = aBytes.ReadObject(aFormatCode);
}

void TzeqAMQP1FrameDischarge::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  Out().WriteBinary(FTxnId, true, true);
  Out().WriteBoolean(FFail, true, false);
}

void TzeqAMQP1FrameDischarge::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                          std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FTxnId = aBytes.ReadBinary(aFormatCode);
      break;
    case 1:
      FFail = aBytes.ReadBoolean(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

void TzeqAMQP1FrameDeclared::DoWrite() {
  TzeqAMQP1Outcome::DoWrite();
  Out().WriteBinary(FTxnId, true, true);
}

void TzeqAMQP1FrameDeclared::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "txn-id", FTxnId, true);
}

void TzeqAMQP1FrameDeclared::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                         std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  FTxnId = aBytes.ReadBinary(aFormatCode);
}

TzeqAMQP1FrameTransactionalState::TzeqAMQP1FrameTransactionalState() {
  FNumFields = 2;
}
TzeqAMQP1FrameTransactionalState::~TzeqAMQP1FrameTransactionalState() = default;

TzeqAMQP1Outcome& TzeqAMQP1FrameTransactionalState::Outcome() {
  if (!FOutcome) FOutcome = std::make_unique<TzeqAMQP1Outcome>();
  return *FOutcome;
}

void TzeqAMQP1FrameTransactionalState::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  Out().WriteBinary(FTxnId, true, true);
  Out().WriteByteType(0x40);  // outcome
}

void TzeqAMQP1FrameTransactionalState::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "txn-id", FTxnId, true);
  // Never written; a received one is shown.
  if (HasValue(1, false) && FOutcome) aOut["outcome"] = FOutcome->TraceDescribed();
}

void TzeqAMQP1FrameTransactionalState::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                                   std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FTxnId = aBytes.ReadBinary(aFormatCode);
      break;
    case 1: {
      // The outcome chosen by its descriptor, as a disposition's state is read.
      std::unique_ptr<TzeqAMQP1DeliveryState> state = ReadDeliveryStateField(aBytes, aFormatCode, true);
      if (state) FOutcome.reset(static_cast<TzeqAMQP1Outcome*>(state.release()));
      break;
    }
    default:
      RaiseInvalidIndex(aIndex);
  }
}

}  // namespace zeq
