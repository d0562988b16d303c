// Every performative, SASL frame, delivery state, message section and
// transaction frame of AMQP 1.0 as a class that reads and writes itself, and
// the registry TzeqAMQP1Frames that maps a descriptor code to its class.
//
// Each composite fixes its field count in its constructor, writes every field
// in order (null when absent unless mandatory) and reads one field by index.
// Properties are getters Foo() and setters SetFoo(v).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Descriptors.h"

namespace zeq {

// ---------------------------------------------------------------------------
// Registry

// The classes that decode described values, in registration order. Filled
// once with the standard classes on first use; RegisterFrame is meant for
// start-up, before frames are decoded.
class TzeqAMQP1Frames {
 public:
  static void RegisterFrame(const TzeqAMQP1FrameClass& aClass);
  // The first registered class whose descriptor code is aCode, or nullptr.
  static const TzeqAMQP1FrameClass* GetFrameClass(std::uint8_t aCode);
  // Number of registered classes.
  static int Count();
  static const TzeqAMQP1FrameClass& Items(int aIndex);
};

}  // namespace zeq
