// Fuzz target: the WebSocket road's reading of what a server sends. The first
// byte chooses what the rest is:
// - below 0x80: frames for TzeqWSFrameReader, fed in slices of (byte & 0x1F)
//   bytes (0: all at once), with a message limit of 1 KiB when bit 0x20 is
//   set; every close frame's body goes through WSParseClosePayload;
// - 0x80 and above: an answer to the opening handshake, checked against a
//   fixed key and the AMQP subprotocols.
// Protocol faults are EzeqWebSocketError; anything else (a crash, a leak, a
// sanitizer report, more payload out than bytes in) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zeqWebSocket_RFC6455.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize == 0) return 0;
  const std::uint8_t mode = aData[0];
  const std::uint8_t* input = aData + 1;
  const std::size_t count = aSize - 1;
  if (mode >= 0x80) {
    const std::string answer(reinterpret_cast<const char*>(input), count);
    try {
      const std::size_t end = zeq::WSHandshakeResponseEnd(answer);
      std::string chosen;
      const std::vector<std::string> offered = {"amqp", "AMQPWSB10"};
      (void)zeq::WSCheckHandshakeResponse(end ? answer.substr(0, end) : answer,
                                          "dGhlIHNhbXBsZSBub25jZQ==", offered, chosen);
      if (chosen != "amqp" && chosen != "AMQPWSB10") std::abort();  // a subprotocol that was not offered
    } catch (const zeq::EzeqWebSocketError&) {
    }
    return 0;
  }
  zeq::TzeqWSFrameReader reader((mode & 0x20) ? 1024 : 0);
  std::size_t out = 0;
  reader.OnData = [&](const std::uint8_t*, std::size_t aCount) { out += aCount; };
  reader.OnControl = [&](zeq::TzeqWSFrameOpCode aOpCode, const zeq::TBytes& aPayload) {
    if (aPayload.size() > 125) std::abort();  // a control frame longer than allowed came through
    if (aOpCode == zeq::wsopClose) {
      int code = 0;
      std::string reason;
      zeq::WSParseClosePayload(aPayload, code, reason);
    }
  };
  const std::size_t slice = mode & 0x1F;
  try {
    for (std::size_t at = 0; at < count;) {
      const std::size_t n = slice == 0 ? count : std::min(slice, count - at);
      reader.Feed(input + at, n);
      at += n;
    }
  } catch (const zeq::EzeqWebSocketError&) {
  }
  if (out > count) std::abort();
  return 0;
}
