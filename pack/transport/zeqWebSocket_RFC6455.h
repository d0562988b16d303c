// The RFC 6455 pieces of the transport's WebSocket road, free of sockets so
// that they can be tested and fuzzed on their own: the client's opening
// handshake (request and the check of the server's answer), the frame reader
// that turns the server's frames back into the byte stream they carry, and
// the frame writer (client frames are always masked).
//
// AMQP over WebSocket (the AMQP WebSocket Binding) carries the AMQP byte
// stream in binary messages; message boundaries mean nothing, so the reader
// hands payload bytes on as they arrive and never holds a whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zeqClasses.h"
#include "zeqTCP_Client.h"

namespace zeq {

// A fault of the WebSocket protocol, with the close code that tells the
// server why the connection is failed (1002 protocol error, 1003 data that
// cannot be taken, 1007 bad close text, 1009 too big).
class EzeqWebSocketError : public EIdException {
 public:
  EzeqWebSocketError(const std::string& aMessage, std::uint16_t aCloseCode = 1002)
      : EIdException(aMessage), FCloseCode(aCloseCode) {}
  std::uint16_t CloseCode() const { return FCloseCode; }

 private:
  std::uint16_t FCloseCode;
};

// ---------------------------------------------------------------------------
// Opening handshake

// The subprotocols offered, in order of preference.
extern const char* const kWSAMQPSubProtocols[2];  // "amqp", "AMQPWSB10"

struct TzeqWSHandshakeRequest {
  std::string Host;  // as it goes into the Host header (no brackets for IPv6: added here)
  int Port = 80;
  bool TLS = false;
  std::string Path = "/";  // path and query
  std::string Key;         // Sec-WebSocket-Key (base64 of 16 random bytes)
  std::vector<std::string> Protocols;
  std::string Origin;
  std::string Authorization;       // the whole header value ("Basic ...", "Bearer ..."); empty: none
  std::vector<std::string> Extra;  // further "Name: value" lines
  // The request's header lines (without the request line and the empty line).
  std::vector<std::string> HeaderLines() const;
  // The whole request: request line, HeaderLines() (or aLines when given), empty line.
  std::string Text() const;
  static std::string Text(const std::string& aPath, const std::vector<std::string>& aLines);
};

// base64 of 16 bytes from OpenSSL's strong random source.
std::string WSNewKey();
// base64(SHA-1(aKey + the RFC 6455 GUID)).
std::string WSAcceptFor(const std::string& aKey);
std::string WSBase64(const std::uint8_t* aData, std::size_t aCount);

struct TzeqWSHandshakeResponse {
  std::string StatusLine;
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent
  // The value of the first header named aName (case-insensitive); empty when none.
  std::string Header(const std::string& aName) const;
  bool HasHeader(const std::string& aName) const;
  // "Name: value" lines as sent.
  std::vector<std::string> Lines() const;
};

// Upper bound for the server's answer to the opening handshake.
constexpr std::size_t kWSMaxHandshakeResponse = 16384;

// Looks for the end of the answer's header in aBuffer: the offset just past
// the empty line, or 0 when it has not all arrived. Raises when the header is
// longer than kWSMaxHandshakeResponse.
std::size_t WSHandshakeResponseEnd(const std::string& aBuffer);
// Parses and checks the server's answer (header only, as found by
// WSHandshakeResponseEnd) against the key and the subprotocols offered;
// returns it with the subprotocol chosen. Raises EzeqWebSocketError naming
// what the server sent on every fault.
TzeqWSHandshakeResponse WSCheckHandshakeResponse(const std::string& aHeader, const std::string& aKey,
                                                 const std::vector<std::string>& aProtocols,
                                                 std::string& aChosenProtocol);

// ---------------------------------------------------------------------------
// Frames

enum TzeqWSFrameOpCode : std::uint8_t {
  wsopContinuation = 0x0,
  wsopText = 0x1,
  wsopBinary = 0x2,
  wsopClose = 0x8,
  wsopPing = 0x9,
  wsopPong = 0xA
};

// Reads the server's frames from a byte stream given in pieces of any size.
// Payload bytes of binary messages (their fragments and continuation frames)
// go to OnData in order, control frames whole to OnControl (they may come
// between the fragments of a message). Every fault raises EzeqWebSocketError
// and leaves the reader failed: further input raises again.
class TzeqWSFrameReader {
 public:
  // aMaxMessageSize: the largest binary message taken (0: no limit).
  explicit TzeqWSFrameReader(std::uint64_t aMaxMessageSize = 0) : FMaxMessageSize(aMaxMessageSize) {}

  std::function<void(const std::uint8_t* aData, std::size_t aCount)> OnData;
  std::function<void(TzeqWSFrameOpCode aOpCode, const TBytes& aPayload)> OnControl;

  void Feed(const std::uint8_t* aData, std::size_t aCount);
  void Feed(const TBytes& aBytes) { Feed(aBytes.data(), aBytes.size()); }
  // A binary message has begun and its last frame has not come yet.
  bool InMessage() const { return FInMessage; }
  bool Failed() const { return FFailed; }
  std::uint64_t MaxMessageSize() const { return FMaxMessageSize; }

 private:
  void HeaderComplete();
  void Fail(const std::string& aMessage, std::uint16_t aCode = 1002);
  std::string HeaderHex() const;

  std::uint64_t FMaxMessageSize;
  std::uint8_t FHeader[14] = {};
  std::size_t FHeaderHave = 0, FHeaderNeed = 2;
  bool FInPayload = false;
  bool FFin = false;
  std::uint8_t FOpCode = 0;
  std::uint64_t FRemaining = 0;
  bool FInMessage = false;
  std::uint64_t FMessageSize = 0;
  TBytes FControl;
  bool FFailed = false;
};

// A close frame's payload: empty, or a status code and a UTF-8 reason.
// Raises EzeqWebSocketError when the payload is not a valid close body.
void WSParseClosePayload(const TBytes& aPayload, int& aCode, std::string& aReason);
std::string WSCloseCodeText(int aCode);

// Writes client frames: FIN set, masked with a fresh key from a fast
// generator seeded from OpenSSL's strong random source.
class TzeqWSFrameWriter {
 public:
  TzeqWSFrameWriter();
  // One whole frame carrying aCount bytes.
  TBytes Frame(TzeqWSFrameOpCode aOpCode, const std::uint8_t* aData, std::size_t aCount);
  TBytes Frame(TzeqWSFrameOpCode aOpCode, const TBytes& aPayload) {
    return Frame(aOpCode, aPayload.data(), aPayload.size());
  }
  TBytes CloseFrame(int aCode, const std::string& aReason = "");
  // A fresh mask key.
  void NewMask(std::uint8_t aMask[4]);
  // A frame with the given mask key.
  static TBytes Frame(TzeqWSFrameOpCode aOpCode, const std::uint8_t* aData, std::size_t aCount,
                      const std::uint8_t aMask[4], bool aFin = true);
  // A frame's header for aCount payload bytes, mask key included.
  static TBytes Header(TzeqWSFrameOpCode aOpCode, std::uint64_t aCount, const std::uint8_t aMask[4],
                       bool aFin = true);
  // XORs aCount bytes with the mask, aOffset being their offset in the payload.
  static void Mask(const std::uint8_t* aData, std::uint8_t* aOut, std::size_t aCount, std::uint64_t aOffset,
                   const std::uint8_t aMask[4]);

 private:
  std::mt19937_64 FRandom;
};

}  // namespace zeq
