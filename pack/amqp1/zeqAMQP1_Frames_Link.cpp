// Link performatives (attach, flow, transfer, disposition, detach), source
// and target, and the delivery states.
#include "zeqAMQP1_Frames.h"

namespace zeq {

// ---------------------------------------------------------------------------
// Delivery states

std::unique_ptr<TzeqAMQP1DeliveryState> ReadDeliveryStateField(TzeqAMQP1ByteArray& aBytes,
                                                               std::uint8_t aFormatCode, bool aOutcomeOnly) {
  if (aFormatCode != 0x00) RaiseInvalidFormatCode(aFormatCode);
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = aBytes.ReadDescribedList();
  TzeqAMQP1DeliveryState* state = object ? object->AsDeliveryState() : nullptr;
  // A described value of another kind has been consumed whole; it is not kept.
  if (!state || (aOutcomeOnly && !state->IsOutcome())) return nullptr;
  (void)object.release();
  return std::unique_ptr<TzeqAMQP1DeliveryState>(state);
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameReceived::FieldTable() const {
  using C = TzeqAMQP1FrameReceived;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"section-number", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FSectionNumber)},
      {"section-offset", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, ULong, FSectionOffset)},
  };
  return kFields;
}

TzeqAMQP1FrameRejected::TzeqAMQP1FrameRejected() {
  FNumFields = 1;
  FDeliveryState = amqp1fdtsRejected;
}

TzeqAMQP1FrameRejected::~TzeqAMQP1FrameRejected() = default;

TzeqAMQP1FrameError& TzeqAMQP1FrameRejected::Error() {
  if (!FError) FError = std::make_unique<TzeqAMQP1FrameError>();
  return *FError;
}

bool TzeqAMQP1FrameRejected::IsEmptyError() const {
  return !FError || FError->IsEmpty();
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameRejected::FieldTable() const {
  using C = TzeqAMQP1FrameRejected;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"error", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Error, FError)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameModified::FieldTable() const {
  using C = TzeqAMQP1FrameModified;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"delivery-failed", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FDeliveryFailed)},
      {"undeliverable-here", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FUndeliverableHere)},
      {"message-annotations", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Map, FMessageAnnotations)},
  };
  return kFields;
}

// ---------------------------------------------------------------------------
// Source and target

TzeqAMQP1FrameSource::TzeqAMQP1FrameSource() {
  FNumFields = 11;
}
TzeqAMQP1FrameSource::~TzeqAMQP1FrameSource() = default;

void TzeqAMQP1FrameSource::SetDefaultOutcome(std::unique_ptr<TzeqAMQP1DeliveryState> aValue) {
  FDefaultOutcome = std::move(aValue);
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameSource::FieldTable() const {
  using C = TzeqAMQP1FrameSource;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"address", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, String, FAddress)},
      {"durable", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UInt, FDurable)},
      {"expiry-policy", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Symbol, FExpiryPolicy)},
      {"timeout", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UInt, FTimeout)},
      {"dynamic", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, F_Dynamic)},
      {"dynamic-node-properties", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Map, FDynamicNodeProperties)},
      {"distribution-mode", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Symbol, FDistributionMode)},
      {"filter", amqp1fuOptional,
       [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) {
         C& source = static_cast<C&>(aList);
         aCodec.TypedMap(source.FFilterSet, source.FFilter);
       }},
      // The last three are read and shown, never written.
      {"default-outcome", amqp1fuOptional,
       [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) {
         C& source = static_cast<C&>(aList);
         std::unique_ptr<TzeqAMQP1DeliveryState> read = aCodec.State(source.FDefaultOutcome.get(), true);
         if (aCodec.Reading()) source.FDefaultOutcome = std::move(read);
       },
       TzeqAMQP1Field::Never},
      {"outcomes", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FOutcomes), TzeqAMQP1Field::Never},
      {"capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FCapabilities), TzeqAMQP1Field::Never},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameTarget::FieldTable() const {
  using C = TzeqAMQP1FrameTarget;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"address", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, String, FAddress)},
      {"durable", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UInt, FDurable)},
      {"expiry-policy", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Symbol, FExpiryPolicy)},
      {"timeout", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UInt, FTimeout)},
      {"dynamic", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, F_Dynamic)},
      {"dynamic-node-properties", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Map, FDynamicNodeProperties)},
      // Read and shown, never written.
      {"capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FCapabilities), TzeqAMQP1Field::Never},
  };
  return kFields;
}

// ---------------------------------------------------------------------------
// Attach

TzeqAMQP1FrameAttach::TzeqAMQP1FrameAttach() {
  FNumFields = 14;
}
TzeqAMQP1FrameAttach::~TzeqAMQP1FrameAttach() = default;

TzeqAMQP1FrameSource& TzeqAMQP1FrameAttach::Source() {
  if (!FSource) FSource = std::make_unique<TzeqAMQP1FrameSource>();
  return *FSource;
}

TzeqAMQP1FrameTarget& TzeqAMQP1FrameAttach::Target() {
  if (!FTarget) FTarget = std::make_unique<TzeqAMQP1FrameTarget>();
  return *FTarget;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameAttach::FieldTable() const {
  using C = TzeqAMQP1FrameAttach;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"name", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, String, FName)},
      {"handle", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FHandle)},
      {"role", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Role, FRole)},
      {"snd-settle-mode", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, SenderSettleMode, FSndSettleMode)},
      {"rcv-settle-mode", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, ReceiverSettleMode, FRcvSettleMode)},
      // Both termini always go out, a default one when none was set.
      {"source", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Source, FSource)},
      {"target", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Target, FTarget)},
      {"unsettled", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, StringKeyMap, FUnsettled)},
      {"incomplete-unsettled", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FIncompleteUnsettled)},
      // A receiver sends no initial-delivery-count.
      {"initial-delivery-count", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FInitialDeliveryCount),
       [](const TzeqAMQP1DescribedList& aList) { return !static_cast<const C&>(aList).FRole; }},
      {"max-message-size", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, ULong, FMaxMessageSize)},
      {"offered-capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FOfferedCapabilities)},
      {"desired-capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FDesiredCapabilities)},
      {"properties", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Map, FProperties)},
  };
  return kFields;
}

// ---------------------------------------------------------------------------
// Flow

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameFlow::FieldTable() const {
  using C = TzeqAMQP1FrameFlow;
  // A session flow (no handle) carries none of the link's fields.
  static constexpr auto kLinkFlow = [](const TzeqAMQP1DescribedList& aList) {
    const C& flow = static_cast<const C&>(aList);
    return flow.FHasHandle || flow.FHandle != 0;
  };
  static constexpr TzeqAMQP1Field kFields[] = {
      {"next-incoming-id", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FNextIncomingId)},
      {"incoming-window", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FIncomingWindow)},
      {"next-outgoing-id", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FNextOutgoingId)},
      {"outgoing-window", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FOutgoingWindow)},
      {"handle", amqp1fuMandatory, ZEQ_AMQP1_VISIT_NOTED(C, UInt, FHandle, FHasHandle), kLinkFlow},
      {"delivery-count", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FDeliveryCount), kLinkFlow},
      // On a link flow, link-credit 0 is a value (the receiver stops the
      // sender), not an absent field: RabbitMQ 3.10 ends the session on a
      // link flow without it.
      {"link-credit", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FLinkCredit), kLinkFlow},
      {"available", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FAvailable),
       [](const TzeqAMQP1DescribedList& aList) { return static_cast<const C&>(aList).FHandle != 0; }},
      {"drain", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Boolean, FDrain)},
      {"echo", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FEcho)},
      {"properties", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Map, FProperties)},
  };
  return kFields;
}

// ---------------------------------------------------------------------------
// Transfer

TzeqAMQP1FrameTransfer::TzeqAMQP1FrameTransfer() {
  FNumFields = 11;
}
TzeqAMQP1FrameTransfer::~TzeqAMQP1FrameTransfer() = default;

void TzeqAMQP1FrameTransfer::SetState(TzeqAMQP1DeliveryState* aValue) {
  if (aValue != FOwnedState.get()) FOwnedState.reset();
  FState = aValue;
}

void TzeqAMQP1FrameTransfer::DoWriteTrailer() {
  if (FPayload.empty()) return;
  TzeqAMQP1ByteArray& out = Out();
  out.Reserve(static_cast<std::size_t>(out.Size()) + FPayload.size());
  out.WriteBytes(FPayload);
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameTransfer::FieldTable() const {
  using C = TzeqAMQP1FrameTransfer;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"handle", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FHandle)},
      {"delivery-id", amqp1fuMandatory, ZEQ_AMQP1_VISIT_NOTED(C, UInt, FDeliveryId, FHasDeliveryId)},
      {"delivery-tag", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Binary, FDeliveryTag)},
      {"message-format", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FMessageFormat)},
      {"settled", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FSettled)},
      {"more", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Boolean, FMore)},
      {"rcv-settle-mode", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, ReceiverSettleMode, FRcvSettleMode)},
      // Lent, or read and then owned; written only when it was read with a field.
      {"state", amqp1fuOptional,
       [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) {
         C& transfer = static_cast<C&>(aList);
         std::unique_ptr<TzeqAMQP1DeliveryState> read = aCodec.State(transfer.FState, false);
         if (!aCodec.Reading()) return;
         transfer.FOwnedState = std::move(read);
         transfer.FState = transfer.FOwnedState.get();
       },
       [](const TzeqAMQP1DescribedList& aList) {
         const TzeqAMQP1DeliveryState* state = static_cast<const C&>(aList).FState;
         return state && state->Count() > 0;
       }},
      {"resume", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FResume)},
      {"aborted", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FAborted)},
      {"batchable", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FBatchable)},
  };
  return kFields;
}

// ---------------------------------------------------------------------------
// Disposition

TzeqAMQP1FrameDisposition::TzeqAMQP1FrameDisposition() {
  FNumFields = 6;
}

TzeqAMQP1FrameDisposition::~TzeqAMQP1FrameDisposition() {
  ReleaseState();
}

void TzeqAMQP1FrameDisposition::ReleaseState() {
  // Ownership of FState is held by FFreeState (see SetState).
  if (FFreeState) std::unique_ptr<TzeqAMQP1DeliveryState> owned(FState);
  FState = nullptr;
}

void TzeqAMQP1FrameDisposition::SetState(TzeqAMQP1DeliveryState* aValue) {
  if (aValue == FState) return;
  ReleaseState();
  FState = aValue;
}

void TzeqAMQP1FrameDisposition::SetState(std::unique_ptr<TzeqAMQP1DeliveryState> aValue) {
  ReleaseState();
  FState = aValue.release();
  FFreeState = true;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameDisposition::FieldTable() const {
  using C = TzeqAMQP1FrameDisposition;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"role", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Role, FRole)},
      {"first", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FFirst)},
      {"last", amqp1fuOptional, ZEQ_AMQP1_VISIT_NOTED(C, UInt, FLast, FHasLast)},
      {"settled", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FSettled)},
      {"state", amqp1fuOptional,
       [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) {
         C& disposition = static_cast<C&>(aList);
         std::unique_ptr<TzeqAMQP1DeliveryState> read = aCodec.State(disposition.FState, false);
         if (aCodec.Reading()) disposition.SetState(std::move(read));
       }},
      {"batchable", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FBatchable)},
  };
  return kFields;
}

// ---------------------------------------------------------------------------
// Detach

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameDetach::FieldTable() const {
  using C = TzeqAMQP1FrameDetach;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"handle", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FHandle)},
      {"closed", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Boolean, FClosed)},
      {"error", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Error, FError)},
  };
  return kFields;
}

}  // namespace zeq
