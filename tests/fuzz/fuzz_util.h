// What the fuzz targets do with a value that decoded: the things the engine
// and the application do with a received frame or message, so that a value
// which decodes but breaks a later step is found as well.
#pragma once

#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Frames.h"

namespace zeq::fuzz {

// A decoded described value: its text view and its encoding.
inline void Exercise(TzeqAMQP1Described& aValue) {
  (void)aValue.AsText();
  try {
    (void)aValue.Write();
  } catch (const zeq::Exception&) {
  }
}

// A decoded frame: its performative and its payload.
inline void Exercise(TzeqAMQP1Frame& aFrame) {
  if (TzeqAMQP1RestrictedDescribed* command = aFrame.Body().Command()) Exercise(*command);
  (void)aFrame.GetRemainingBytes();
}

}  // namespace zeq::fuzz
