// The frame registry.
#include "zeqAMQP1_Frames.h"

#include <array>
#include <deque>

namespace zeq {

namespace {

struct TRegistry {
  std::deque<TzeqAMQP1FrameClass> Classes;  // stable addresses
  // First registered class per code, for a constant-time lookup.
  std::array<int, 256> ByCode;

  TRegistry() {
    ByCode.fill(-1);
    for (const TzeqAMQP1FrameClass& c : StandardClasses()) Add(c);
  }
  void Add(const TzeqAMQP1FrameClass& aClass) {
    Classes.push_back(aClass);
    if (ByCode[aClass.DescriptorCode] < 0)
      ByCode[aClass.DescriptorCode] = static_cast<int>(Classes.size()) - 1;
  }
  static std::vector<TzeqAMQP1FrameClass> StandardClasses();
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

#define ZEQ_FRAME_CLASS(T) TzeqAMQP1FrameClass::Of<T>(#T)

std::vector<TzeqAMQP1FrameClass> TRegistry::StandardClasses() {
  return {
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameOpen),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameBegin),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameAttach),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameFlow),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameTransfer),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameDisposition),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameDetach),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameEnd),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameClose),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameError),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameReceived),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameAccepted),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameRejected),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameReleased),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameModified),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameSource),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameTarget),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameSaslMechanisms),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameSaslInit),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameSaslChallenge),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameSaslResponse),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameSaslOutcome),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameHeader),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameDeliveryAnnotations),
      ZEQ_FRAME_CLASS(TzeqAMQP1Frame_MessageAnnotations),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameProperties),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameApplicationProperties),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameData),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameAmqpSequence),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameAmqpValue),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameFooter),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameCoordinator),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameDeclare),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameDischarge),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameDeclared),
      ZEQ_FRAME_CLASS(TzeqAMQP1FrameTransactionalState),
  };
}

#undef ZEQ_FRAME_CLASS

}  // namespace

void TzeqAMQP1Frames::RegisterFrame(const TzeqAMQP1FrameClass& aClass) {
  Registry().Add(aClass);
}

const TzeqAMQP1FrameClass* TzeqAMQP1Frames::GetFrameClass(std::uint8_t aCode) {
  const TRegistry& r = Registry();
  const int index = r.ByCode[aCode];
  return index < 0 ? nullptr : &r.Classes[static_cast<std::size_t>(index)];
}

int TzeqAMQP1Frames::Count() {
  return static_cast<int>(Registry().Classes.size());
}

const TzeqAMQP1FrameClass& TzeqAMQP1Frames::Items(int aIndex) {
  return Registry().Classes.at(static_cast<std::size_t>(aIndex));
}

}  // namespace zeq
