// Link performatives (attach, flow, transfer, disposition, detach), source
// and target, and the delivery states.
#include "zeqAMQP1_Frames.h"

namespace zeq {

namespace {

const char* RoleName(bool aRole) {
  return aRole ? "receiver" : "sender";
}

// A settle mode by its name; a value without one as its number.
nlohmann::ordered_json SettleModeJSON(std::uint8_t aMode, bool aSender) {
  static const char* const kSender[] = {"unsettled", "settled", "mixed"};
  static const char* const kReceiver[] = {"first", "second"};
  if (aSender && aMode < 3) return kSender[aMode];
  if (!aSender && aMode < 2) return kReceiver[aMode];
  return aMode;
}

}  // namespace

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

void TzeqAMQP1FrameReceived::DoWrite() {
  TzeqAMQP1DeliveryState::DoWrite();
  Out().WriteUInt(FSectionNumber, true, true);
  Out().WriteULong(FSectionOffset, true, true);
}

void TzeqAMQP1FrameReceived::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "section-number", FSectionNumber, true);
  TraceField(aOut, 1, "section-offset", FSectionOffset, true);
}

void TzeqAMQP1FrameReceived::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                         std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FSectionNumber = aBytes.ReadUInt(aFormatCode);
      break;
    case 1:
      FSectionOffset = aBytes.ReadULong(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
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

void TzeqAMQP1FrameRejected::DoWrite() {
  TzeqAMQP1Outcome::DoWrite();
  if (IsEmptyError())
    Out().WriteByteType(0x40);
  else
    FError->WriteTo(Out());
}

void TzeqAMQP1FrameRejected::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceErrorField(aOut, HasValue(0, !IsEmptyError()), FError.get());
}

void TzeqAMQP1FrameRejected::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                         std::uint8_t aFormatCode) {
  if (aIndex != 0) RaiseInvalidIndex(aIndex);
  ReadErrorField(aBytes, aIndex, aFormatCode, Error());
}

void TzeqAMQP1FrameModified::DoWrite() {
  TzeqAMQP1Outcome::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteBoolean(FDeliveryFailed, true, false);
  out.WriteBoolean(FUndeliverableHere, true, false);
  out.WriteMap(FMessageAnnotations, true, false, true);
}

void TzeqAMQP1FrameModified::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "delivery-failed", FDeliveryFailed, false);
  TraceField(aOut, 1, "undeliverable-here", FUndeliverableHere, false);
  TraceJSONField(aOut, 2, "message-annotations", FMessageAnnotations);
}

void TzeqAMQP1FrameModified::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                         std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FDeliveryFailed = aBytes.ReadBoolean(aFormatCode);
      break;
    case 1:
      FUndeliverableHere = aBytes.ReadBoolean(aFormatCode);
      break;
    case 2:
      FMessageAnnotations = aBytes.ReadMap(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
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

void TzeqAMQP1FrameSource::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteString(FAddress, true, true);
  out.WriteUInt(FDurable, true, false);
  out.WriteSymbol(FExpiryPolicy, true, false);
  out.WriteUInt(FTimeout, true, false);
  out.WriteBoolean(F_Dynamic, true, false);
  out.WriteMap(FDynamicNodeProperties, true, false, true);
  out.WriteSymbol(FDistributionMode, true, false);
  out.WriteMap(FFilter, true, false, true);
  static constexpr std::uint8_t kNulls[3] = {0x40, 0x40, 0x40};  // default-outcome, outcomes, capabilities
  out.WriteBytes(kNulls, 3);
}

void TzeqAMQP1FrameSource::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "address", FAddress, true);
  TraceField(aOut, 1, "durable", FDurable, false);
  TraceField(aOut, 2, "expiry-policy", FExpiryPolicy, false);
  TraceField(aOut, 3, "timeout", FTimeout, false);
  TraceField(aOut, 4, "dynamic", F_Dynamic, false);
  TraceJSONField(aOut, 5, "dynamic-node-properties", FDynamicNodeProperties);
  TraceField(aOut, 6, "distribution-mode", FDistributionMode, false);
  TraceJSONField(aOut, 7, "filter", FFilter);
  // The last three are never written.
  if (HasValue(8, false) && FDefaultOutcome) aOut["default-outcome"] = FDefaultOutcome->TraceDescribed();
  if (HasValue(9, false)) TraceJSONField(aOut, 9, "outcomes", FOutcomes);
  if (HasValue(10, false)) TraceJSONField(aOut, 10, "capabilities", FCapabilities);
}

void TzeqAMQP1FrameSource::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                       std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FAddress = aBytes.ReadString(aFormatCode);
      break;
    case 1:
      FDurable = aBytes.ReadUInt(aFormatCode);
      break;
    case 2:
      FExpiryPolicy = aBytes.ReadSymbol(aFormatCode);
      break;
    case 3:
      FTimeout = aBytes.ReadUInt(aFormatCode);
      break;
    case 4:
      F_Dynamic = aBytes.ReadBoolean(aFormatCode);
      break;
    case 5:
      FDynamicNodeProperties = aBytes.ReadMap(aFormatCode);
      break;
    case 6:
      FDistributionMode = aBytes.ReadSymbol(aFormatCode);
      break;
    case 7:
      FFilter = aBytes.ReadMap(aFormatCode);
      break;
    case 8:
      FDefaultOutcome = ReadDeliveryStateField(aBytes, aFormatCode, true);
      break;
    case 9:
      FOutcomes = aBytes.ReadObject(aFormatCode);
      break;
    case 10:
      FCapabilities = aBytes.ReadObject(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

void TzeqAMQP1FrameTarget::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteString(FAddress, true, true);
  out.WriteUInt(FDurable, true, false);
  out.WriteSymbol(FExpiryPolicy, true, false);
  out.WriteUInt(FTimeout, true, false);
  out.WriteBoolean(F_Dynamic, true, false);
  out.WriteMap(FDynamicNodeProperties, true, false, true);
  out.WriteByteType(0x40);  // capabilities
}

void TzeqAMQP1FrameTarget::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "address", FAddress, true);
  TraceField(aOut, 1, "durable", FDurable, false);
  TraceField(aOut, 2, "expiry-policy", FExpiryPolicy, false);
  TraceField(aOut, 3, "timeout", FTimeout, false);
  TraceField(aOut, 4, "dynamic", F_Dynamic, false);
  TraceJSONField(aOut, 5, "dynamic-node-properties", FDynamicNodeProperties);
  // Never written.
  if (HasValue(6, false)) TraceJSONField(aOut, 6, "capabilities", FCapabilities);
}

void TzeqAMQP1FrameTarget::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                       std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FAddress = aBytes.ReadString(aFormatCode);
      break;
    case 1:
      FDurable = aBytes.ReadUInt(aFormatCode);
      break;
    case 2:
      FExpiryPolicy = aBytes.ReadSymbol(aFormatCode);
      break;
    case 3:
      FTimeout = aBytes.ReadUInt(aFormatCode);
      break;
    case 4:
      F_Dynamic = aBytes.ReadBoolean(aFormatCode);
      break;
    case 5:
      FDynamicNodeProperties = aBytes.ReadMap(aFormatCode);
      break;
    case 6:
      FCapabilities = aBytes.ReadObject(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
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

void TzeqAMQP1FrameAttach::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteString(FName, true, true);
  out.WriteUInt(FHandle, true, true);
  out.WriteBoolean(FRole, true, true);
  out.WriteUByte(FSndSettleMode, true);
  out.WriteUByte(FRcvSettleMode, true);
  Source().WriteTo(out);
  Target().WriteTo(out);
  out.WriteMap(FUnsettled, true, false);
  out.WriteBoolean(FIncompleteUnsettled, true, false);
  if (FRole)
    out.WriteByteType(0x40);  // a receiver sends no initial-delivery-count
  else
    out.WriteUInt(FInitialDeliveryCount, true, true);
  out.WriteULong(FMaxMessageSize, true, false);
  out.WriteString(FOfferedCapabilities, true, false);
  out.WriteString(FDesiredCapabilities, true, false);
  out.WriteMap(FProperties, true, false, true);
}

void TzeqAMQP1FrameAttach::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "name", FName, true);
  TraceField(aOut, 1, "handle", FHandle, true);
  if (HasValue(2, true)) aOut["role"] = RoleName(FRole);
  if (HasValue(3, true)) aOut["snd-settle-mode"] = SettleModeJSON(FSndSettleMode, true);
  if (HasValue(4, true)) aOut["rcv-settle-mode"] = SettleModeJSON(FRcvSettleMode, false);
  // Both termini always go out, a default one when none was set.
  if (HasValue(5, true))
    aOut["source"] = FSource ? FSource->TraceObject() : TzeqAMQP1FrameSource().TraceObject();
  if (HasValue(6, true))
    aOut["target"] = FTarget ? FTarget->TraceObject() : TzeqAMQP1FrameTarget().TraceObject();
  TraceJSONField(aOut, 7, "unsettled", FUnsettled);
  TraceField(aOut, 8, "incomplete-unsettled", FIncompleteUnsettled, false);
  if (HasValue(9, !FRole)) aOut["initial-delivery-count"] = FInitialDeliveryCount;
  TraceField(aOut, 10, "max-message-size", FMaxMessageSize, false);
  TraceJSONField(aOut, 11, "offered-capabilities", FOfferedCapabilities);
  TraceJSONField(aOut, 12, "desired-capabilities", FDesiredCapabilities);
  TraceJSONField(aOut, 13, "properties", FProperties);
}

void TzeqAMQP1FrameAttach::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                       std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FName = aBytes.ReadString(aFormatCode);
      break;
    case 1:
      FHandle = aBytes.ReadUInt(aFormatCode);
      break;
    case 2:
      FRole = aBytes.ReadBoolean(aFormatCode);
      break;
    case 3:
      FSndSettleMode = static_cast<TzeqAMQP1SenderSettleMode>(aBytes.ReadUByteValue(aFormatCode));
      break;
    case 4:
      FRcvSettleMode = static_cast<TzeqAMQP1ReceiverSettleMode>(aBytes.ReadUByteValue(aFormatCode));
      break;
    case 5:
      if (aFormatCode != 0x00) RaiseInvalidFormatCode(aFormatCode);
      aBytes.ReadDescribedList(&Source());
      break;
    case 6:
      if (aFormatCode != 0x00) RaiseInvalidFormatCode(aFormatCode);
      aBytes.ReadDescribedList(&Target());
      break;
    case 7:
      FUnsettled = aBytes.ReadMap(aFormatCode);
      break;
    case 8:
      FIncompleteUnsettled = aBytes.ReadBoolean(aFormatCode);
      break;
    case 9:
      FInitialDeliveryCount = aBytes.ReadUInt(aFormatCode);
      break;
    case 10:
      FMaxMessageSize = aBytes.ReadULong(aFormatCode);
      break;
    case 11:
      FOfferedCapabilities = aBytes.ReadObject(aFormatCode);
      break;
    case 12:
      FDesiredCapabilities = aBytes.ReadObject(aFormatCode);
      break;
    case 13:
      FProperties = aBytes.ReadMap(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

// ---------------------------------------------------------------------------
// Flow

void TzeqAMQP1FrameFlow::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteUInt(FNextIncomingId, true, true);
  out.WriteUInt(FIncomingWindow, true, true);
  out.WriteUInt(FNextOutgoingId, true, true);
  out.WriteUInt(FOutgoingWindow, true, true);
  if (!FHasHandle && FHandle == 0) {
    // A session flow: no handle and none of the link's fields.
    for (int i = 0; i < 4; ++i) out.WriteByteType(0x40);
  } else {
    out.WriteUInt(FHandle, true, true);
    out.WriteUInt(FDeliveryCount, true, true);
    // On a link flow, link-credit 0 is a value (the receiver stops the
    // sender), not an absent field: RabbitMQ 3.10 ends the session on a
    // link flow without it.
    out.WriteUInt(FLinkCredit, true, true);
    if (FHandle != 0)
      out.WriteUInt(FAvailable, true, true);
    else
      out.WriteByteType(0x40);
  }
  out.WriteBoolean(FDrain, true, true);
  out.WriteBoolean(FEcho, true, false);
  out.WriteMap(FProperties, true, false, true);
}

void TzeqAMQP1FrameFlow::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "next-incoming-id", FNextIncomingId, true);
  TraceField(aOut, 1, "incoming-window", FIncomingWindow, true);
  TraceField(aOut, 2, "next-outgoing-id", FNextOutgoingId, true);
  TraceField(aOut, 3, "outgoing-window", FOutgoingWindow, true);
  // As DoWrite decides: a session flow has none of the link's fields.
  const bool link = FHasHandle || FHandle != 0;
  if (HasValue(4, link)) aOut["handle"] = FHandle;
  if (HasValue(5, link)) aOut["delivery-count"] = FDeliveryCount;
  if (HasValue(6, link)) aOut["link-credit"] = FLinkCredit;
  if (HasValue(7, FHandle != 0)) aOut["available"] = FAvailable;
  TraceField(aOut, 8, "drain", FDrain, true);
  TraceField(aOut, 9, "echo", FEcho, false);
  TraceJSONField(aOut, 10, "properties", FProperties);
}

void TzeqAMQP1FrameFlow::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                     std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FNextIncomingId = aBytes.ReadUInt(aFormatCode);
      break;
    case 1:
      FIncomingWindow = aBytes.ReadUInt(aFormatCode);
      break;
    case 2:
      FNextOutgoingId = aBytes.ReadUInt(aFormatCode);
      break;
    case 3:
      FOutgoingWindow = aBytes.ReadUInt(aFormatCode);
      break;
    case 4:
      FHandle = aBytes.ReadUInt(aFormatCode);
      FHasHandle = true;
      break;
    case 5:
      FDeliveryCount = aBytes.ReadUInt(aFormatCode);
      break;
    case 6:
      FLinkCredit = aBytes.ReadUInt(aFormatCode);
      break;
    case 7:
      FAvailable = aBytes.ReadUInt(aFormatCode);
      break;
    case 8:
      FDrain = aBytes.ReadBoolean(aFormatCode);
      break;
    case 9:
      FEcho = aBytes.ReadBoolean(aFormatCode);
      break;
    case 10:
      FProperties = aBytes.ReadMap(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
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

void TzeqAMQP1FrameTransfer::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteUInt(FHandle, true, true);
  out.WriteUInt(FDeliveryId, true, true);
  out.WriteBinary(FDeliveryTag, true, false);
  out.WriteUInt(FMessageFormat, true, true);
  out.WriteBoolean(FSettled, true, false);
  out.WriteBoolean(FMore, true, true);
  out.WriteUByte(FRcvSettleMode, true);
  if (FState && FState->Count() > 0)
    FState->WriteTo(out);
  else
    out.WriteByteType(0x40);
  out.WriteBoolean(FResume, true, false);
  out.WriteBoolean(FAborted, true, false);
  out.WriteBoolean(FBatchable, true, false);
}

void TzeqAMQP1FrameTransfer::DoWriteTrailer() {
  if (FPayload.empty()) return;
  TzeqAMQP1ByteArray& out = Out();
  out.Reserve(static_cast<std::size_t>(out.Size()) + FPayload.size());
  out.WriteBytes(FPayload);
}

void TzeqAMQP1FrameTransfer::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "handle", FHandle, true);
  TraceField(aOut, 1, "delivery-id", FDeliveryId, true);
  TraceField(aOut, 2, "delivery-tag", FDeliveryTag, false);
  TraceField(aOut, 3, "message-format", FMessageFormat, true);
  TraceField(aOut, 4, "settled", FSettled, false);
  TraceField(aOut, 5, "more", FMore, true);
  if (HasValue(6, true)) aOut["rcv-settle-mode"] = SettleModeJSON(FRcvSettleMode, false);
  if (HasValue(7, FState && FState->Count() > 0) && FState) aOut["state"] = FState->TraceDescribed();
  TraceField(aOut, 8, "resume", FResume, false);
  TraceField(aOut, 9, "aborted", FAborted, false);
  TraceField(aOut, 10, "batchable", FBatchable, false);
}

void TzeqAMQP1FrameTransfer::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                         std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FHandle = aBytes.ReadUInt(aFormatCode);
      break;
    case 1:
      FDeliveryId = aBytes.ReadUInt(aFormatCode);
      FHasDeliveryId = true;
      break;
    case 2:
      FDeliveryTag = aBytes.ReadBinary(aFormatCode);
      break;
    case 3:
      FMessageFormat = aBytes.ReadUInt(aFormatCode);
      break;
    case 4:
      FSettled = aBytes.ReadBoolean(aFormatCode);
      break;
    case 5:
      FMore = aBytes.ReadBoolean(aFormatCode);
      break;
    case 6:
      FRcvSettleMode = static_cast<TzeqAMQP1ReceiverSettleMode>(aBytes.ReadUByteValue(aFormatCode));
      break;
    case 7:
      FOwnedState = ReadDeliveryStateField(aBytes, aFormatCode, false);
      FState = FOwnedState.get();
      break;
    case 8:
      FResume = aBytes.ReadBoolean(aFormatCode);
      break;
    case 9:
      FAborted = aBytes.ReadBoolean(aFormatCode);
      break;
    case 10:
      FBatchable = aBytes.ReadBoolean(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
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

void TzeqAMQP1FrameDisposition::DoWrite() {
  TzeqAMQP1DescribedList::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteBoolean(FRole, true, true);
  out.WriteUInt(FFirst, true, true);
  out.WriteUInt(FLast, true, false);
  out.WriteBoolean(FSettled, true, false);
  if (FState)
    FState->WriteTo(out);
  else
    out.WriteByteType(0x40);
  out.WriteBoolean(FBatchable, true, false);
}

void TzeqAMQP1FrameDisposition::TraceFields(nlohmann::ordered_json& aOut) const {
  if (HasValue(0, true)) aOut["role"] = RoleName(FRole);
  TraceField(aOut, 1, "first", FFirst, true);
  TraceField(aOut, 2, "last", FLast, false);
  TraceField(aOut, 3, "settled", FSettled, false);
  if (HasValue(4, FState != nullptr) && FState) aOut["state"] = FState->TraceDescribed();
  TraceField(aOut, 5, "batchable", FBatchable, false);
}

void TzeqAMQP1FrameDisposition::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                            std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FRole = aBytes.ReadBoolean(aFormatCode);
      break;
    case 1:
      FFirst = aBytes.ReadUInt(aFormatCode);
      break;
    case 2:
      FLast = aBytes.ReadUInt(aFormatCode);
      FHasLast = true;
      break;
    case 3:
      FSettled = aBytes.ReadBoolean(aFormatCode);
      break;
    case 4:
      SetState(ReadDeliveryStateField(aBytes, aFormatCode, false));
      break;
    case 5:
      FBatchable = aBytes.ReadBoolean(aFormatCode);
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

// ---------------------------------------------------------------------------
// Detach

void TzeqAMQP1FrameDetach::DoWrite() {
  TzeqAMQP1DescribedListError::DoWrite();
  TzeqAMQP1ByteArray& out = Out();
  out.WriteUInt(FHandle, true, true);
  out.WriteBoolean(FClosed, true, false);
  DoWriteError();
}

void TzeqAMQP1FrameDetach::TraceFields(nlohmann::ordered_json& aOut) const {
  TraceField(aOut, 0, "handle", FHandle, true);
  TraceField(aOut, 1, "closed", FClosed, false);
  TraceErrorField(aOut, HasValue(2, !IsEmptyError()), FError.get());
}

void TzeqAMQP1FrameDetach::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                       std::uint8_t aFormatCode) {
  switch (aIndex) {
    case 0:
      FHandle = aBytes.ReadUInt(aFormatCode);
      break;
    case 1:
      FClosed = aBytes.ReadBoolean(aFormatCode);
      break;
    case 2:
      ReadErrorField(aBytes, aIndex, aFormatCode, Error());
      break;
    default:
      RaiseInvalidIndex(aIndex);
  }
}

}  // namespace zeq
