// Helpers of the WebSocket tests: server frames as a test writes them, the
// client's frames as a scripted server reads them, and a scripted server's
// answer to the opening handshake.
#pragma once

#include <sstream>
#include <string>

#include "transport_test_util.h"
#include "zeqWebSocket_RFC6455.h"

namespace zeqtest {

// A server frame: unmasked unless aMask, FIN set unless told, RSV bits as given.
inline std::string Frame(std::uint8_t aOpCode, const std::string& aPayload, bool aFin = true,
                         bool aMask = false, std::uint8_t aRSV = 0, int aLengthForm = 0) {
  std::string f;
  f += static_cast<char>((aFin ? 0x80 : 0) | (aRSV << 4) | aOpCode);
  const std::uint64_t n = aPayload.size();
  const char maskBit = aMask ? static_cast<char>(0x80) : 0;
  if ((n < 126 && aLengthForm == 0) || aLengthForm == 7) {
    f += static_cast<char>(maskBit | static_cast<char>(n));
  } else if ((n <= 0xFFFF && aLengthForm == 0) || aLengthForm == 16) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(n >> shift);
  }
  if (aMask) f += std::string("\x01\x02\x03\x04", 4);
  for (std::size_t i = 0; i < aPayload.size(); ++i)
    f += aMask ? static_cast<char>(aPayload[i] ^ "\x01\x02\x03\x04"[i & 3]) : aPayload[i];
  return f;
}

inline std::string CloseBody(int aCode, const std::string& aReason = "") {
  return std::string{static_cast<char>(aCode >> 8), static_cast<char>(aCode & 0xFF)} + aReason;
}

// A client frame read by the scripted server, unmasked.
struct ClientFrame {
  bool ok = false;
  bool fin = false, masked = false;
  int opcode = -1;
  std::string mask, payload;
};

inline ClientFrame ReadClientFrame(TestSocket& s, std::chrono::milliseconds aLimit = 5s) {
  ClientFrame f;
  std::string h;
  if (!s.ReadExact(2, h, aLimit)) return f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0F;
  f.masked = (h[1] & 0x80) != 0;
  std::uint64_t n = static_cast<std::uint8_t>(h[1]) & 0x7F;
  std::string ext;
  if (n == 126) {
    if (!s.ReadExact(2, ext, aLimit)) return f;
    n = (static_cast<std::uint8_t>(ext[0]) << 8) | static_cast<std::uint8_t>(ext[1]);
  } else if (n == 127) {
    if (!s.ReadExact(8, ext, aLimit)) return f;
    n = 0;
    for (char c : ext) n = (n << 8) | static_cast<std::uint8_t>(c);
  }
  if (f.masked && !s.ReadExact(4, f.mask, aLimit)) return f;
  if (!s.ReadExact(static_cast<std::size_t>(n), f.payload, aLimit)) return f;
  for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= f.mask[i & 3];
  f.ok = true;
  return f;
}

inline std::string HeaderValue(const std::string& aRequest, const std::string& aName) {
  std::istringstream in(aRequest);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (zeq::LowerCase(line.substr(0, colon)) == zeq::LowerCase(aName)) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return "";
}

// The answer of a well-behaved server; {ACCEPT} is replaced with the right accept.
inline const std::string kGoodAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: {ACCEPT}\r\nSec-WebSocket-Protocol: amqp\r\n\r\n";

// Reads the opening handshake and answers it with aAnswer ({ACCEPT} filled in).
inline std::string Answer(TestSocket& s, const std::string& aAnswer = kGoodAnswer) {
  const std::string request =
      s.ReadUntil([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
  std::string answer = aAnswer;
  const auto at = answer.find("{ACCEPT}");
  if (at != std::string::npos)
    answer.replace(at, 8, zeq::WSAcceptFor(HeaderValue(request, "Sec-WebSocket-Key")));
  s.Write(answer);
  return request;
}

// Reads the client's frames until its close, answers that with the same
// body, and waits for the end of the connection.
inline void AnswerClose(TestSocket& s) {
  for (;;) {
    const ClientFrame f = ReadClientFrame(s, 5s);
    if (!f.ok) return;
    if (f.opcode == 8) {
      s.Write(Frame(8, f.payload));
      s.WaitClosed(5s);
      return;
    }
  }
}

inline void WSRoad(zeq::TzeqWebSocketClient& aClient, int aPort) {
  aClient.SetNotifyEvents(zeq::neNoSync);
  aClient.SetURL("ws://127.0.0.1:" + std::to_string(aPort) + "/amqp");
  aClient.SetConnectTimeout(1500);
}

}  // namespace zeqtest
