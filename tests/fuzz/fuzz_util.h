// What the fuzz targets do with a value that decoded: the things the engine
// and the application do with a received frame or message, so that a value
// which decodes but breaks a later step is found as well.
#pragma once

#include <span>

#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_FrameText.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Message.h"

namespace zeq::fuzz {

// A decoded described value: its text view, its trace rendering and its
// encoding.
inline void Exercise(TzeqAMQP1Described& aValue) {
  (void)aValue.AsText();
  if (auto* list = dynamic_cast<TzeqAMQP1DescribedList*>(&aValue))
    (void)list->TraceObject().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  try {
    (void)aValue.Write();
  } catch (const zeq::Exception&) {
  }
}

// A transfer payload: decoded as a message (the sections read before an
// error stay in it), its body text taken, and the message written again.
inline void ExerciseMessage(std::span<const std::uint8_t> aPayload) {
  TzeqAMQP1Message message;
  try {
    message.Read(aPayload);
  } catch (const zeq::Exception&) {
  }
  if (message.HasApplicationData()) (void)message.ApplicationData().AMQPValue().Value();
  try {
    (void)message.Write();
  } catch (const zeq::Exception&) {
  }
}

// A decoded frame: its protocol-trace line, its performative, and a
// transfer's payload as a message.
inline void Exercise(TzeqAMQP1Frame& aFrame) {
  (void)FrameToText(&aFrame);
  TzeqAMQP1RestrictedDescribed* command = aFrame.Body().Command();
  if (command) Exercise(*command);
  const TBytes payload = aFrame.GetRemainingBytes();
  if (command && command->DescriptorCode() == amqp1dcTransfer) ExerciseMessage(payload);
}

}  // namespace zeq::fuzz
