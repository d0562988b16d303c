// Fuzz target: message decoding (TzeqAMQP1Message::Read) of an arbitrary
// transfer payload, then what the receiver and the application do with the
// message: the body text and every section's encoding. Decoding errors are
// zeq::Exception; anything else (a crash, a leak, a sanitizer report) is a
// finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_util.h"
#include "zeqAMQP1_Message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  zeq::fuzz::ExerciseMessage(std::span<const std::uint8_t>(aData, aSize));
  return 0;
}
