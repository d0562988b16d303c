// Fuzz target: the frame layer on an arbitrary byte stream, cut the way the
// connection engine cuts its input: a frame header's size field gives the
// frame, which TzeqAMQP1Frame::Read decodes (header, extended header, the
// performative chosen by its descriptor through the registry, the payload
// after it). A decoded performative is written back, and a transfer's
// payload is decoded as a message. Decoding errors are zeq::Exception;
// anything else (a crash, a leak, a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "zeqAMQP1_Classes.h"
#include "zeqAMQP1_Frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  zeq::TzeqAMQP1ByteArray input(aData, aSize);
  while (input.Remaining() >= 8) {
    const auto rest = input.RemainingSpan();
    const std::uint32_t size = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                               (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
    if (size < 8 || size > rest.size()) break;  // the engine waits for more bytes or drops the connection
    zeq::TzeqAMQP1Frame frame;
    try {
      frame.Read(input, size);
    } catch (const zeq::Exception&) {
      continue;  // Read has consumed the frame's bytes; go on with the next one
    }
    zeq::fuzz::Exercise(frame);
  }
  return 0;
}
