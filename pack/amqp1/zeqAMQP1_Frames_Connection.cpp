// Connection and session performatives: open, begin, end, close, error.
#include "zeqAMQP1_Frames.h"

namespace zeq {

// ---------------------------------------------------------------------------
// Error record and the composites that carry one

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameError::FieldTable() const {
  using C = TzeqAMQP1FrameError;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"condition", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, Symbol, FCondition)},
      {"description", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, String, FDescription)},
      {"info", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Map, FInfo)},
  };
  return kFields;
}

void ReadErrorField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode,
                    TzeqAMQP1FrameError& aError) {
  if (aFormatCode != 0x00)
    throw TzeqAMQP1Exception(Format("Invalid Index Value: %d.", static_cast<std::int64_t>(aIndex)));
  TzeqAMQP1ByteArray::TDepthGuard depth(aBytes);
  const TzeqAMQP1DescriptorClass* descriptor = aBytes.ReadDescriptorClass();
  if (!descriptor || descriptor->Code() != amqp1dcError)
    throw TzeqAMQP1Exception(Format("Invalid Index Value: %d.", static_cast<std::int64_t>(aIndex)));
  aError.Read(aBytes);
}

TzeqAMQP1DescribedListError::TzeqAMQP1DescribedListError() = default;
TzeqAMQP1DescribedListError::~TzeqAMQP1DescribedListError() = default;

TzeqAMQP1FrameError& TzeqAMQP1DescribedListError::Error() {
  if (!FError) FError = std::make_unique<TzeqAMQP1FrameError>();
  return *FError;
}

bool TzeqAMQP1DescribedListError::IsEmptyError() const {
  return !FError || FError->IsEmpty();
}

void TzeqAMQP1DescribedListError::DoWriteError() {
  if (IsEmptyError())
    Out().WriteByteType(0x40);
  else
    FError->WriteTo(Out());
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameEnd::FieldTable() const {
  using C = TzeqAMQP1FrameEnd;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"error", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Error, FError)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameClose::FieldTable() const {
  using C = TzeqAMQP1FrameClose;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"error", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Error, FError)},
  };
  return kFields;
}

// ---------------------------------------------------------------------------
// Open and begin

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameOpen::FieldTable() const {
  using C = TzeqAMQP1FrameOpen;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"container-id", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, String, FContainerId)},
      {"hostname", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, String, FHostname)},
      {"max-frame-size", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UInt, FMaxFrameSize)},
      // 0 is a channel-max of its own, null would mean 65535.
      {"channel-max", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UShort, FChannelMax)},
      {"idle-time-out", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UIntWide, FIdleTimeout)},
      {"outgoing-locales", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FOutgoingLocales)},
      {"incoming-locales", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FIncomingLocales)},
      {"offered-capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FOfferedCapabilities)},
      {"desired-capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FDesiredCapabilities)},
      {"properties", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Map, FProperties)},
  };
  return kFields;
}

std::span<const TzeqAMQP1Field> TzeqAMQP1FrameBegin::FieldTable() const {
  using C = TzeqAMQP1FrameBegin;
  static constexpr TzeqAMQP1Field kFields[] = {
      {"remote-channel", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, UShort, FRemoteChannel)},
      {"next-outgoing-id", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FNextOutgoingId)},
      {"incoming-window", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FIncomingWindow)},
      {"outgoing-window", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FOutgoingWindow)},
      {"handle-max", amqp1fuMandatory, ZEQ_AMQP1_VISIT(C, UInt, FHandleMax)},
      {"offered-capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FOfferedCapabilities)},
      {"desired-capabilities", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Object, FDesiredCapabilities)},
      {"properties", amqp1fuOptional, ZEQ_AMQP1_VISIT(C, Map, FProperties)},
  };
  return kFields;
}

}  // namespace zeq
