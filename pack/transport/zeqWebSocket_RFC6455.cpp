// RFC 6455 for the client: opening handshake, frame reader and frame writer.
#include "zeqWebSocket_RFC6455.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zeqSafeText.h"
#include "zeqSysUtils.h"

namespace zeq {

// Turns a connected byte stream into WebSocket traffic from the client's side. A handshake request
// is built from its fields and a fresh key. The answer is collected until its blank line, then
// checked against that same key and the subprotocols offered. After that, received bytes go
// through the frame reader, which keeps its place between calls, passes binary payload on piece by
// piece and hands over control frames whole. The writer builds the masked frames for the other
// direction. Reader failures are final: once one has been raised, the reader takes no more input.
const char* const kWSAMQPSubProtocols[2] = {"amqp", "AMQPWSB10"};

namespace {

// Fixed by RFC 6455: the server appends the same text to the key, so changing one character here
// makes the Sec-WebSocket-Accept comparison fail.
const char* const kWSGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Strips spaces and tabs only. A text with nothing else in it gives an empty string.
std::string Trimmed(const std::string& aText) {
  const std::size_t first = aText.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const std::size_t last = aText.find_last_not_of(" \t");
  return aText.substr(first, last - first + 1);
}

// The comma-separated tokens of a header value, trimmed, lower-cased when asked.
std::vector<std::string> Tokens(const std::string& aValue, bool aLower) {
  // Empty items are dropped, so "keep-alive,, Upgrade" lower-cased gives "keep-alive" and
  // "upgrade", and an empty value gives no tokens.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = aValue.find(',', start);
    std::string item =
        Trimmed(aValue.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(aLower ? LowerCase(item) : item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string Quoted(const std::string& aText) {
  return "\"" + SafeText(aText, 200) + "\"";
}

// Decodes each sequence to its code point, because a correct bit pattern alone doesn't make valid
// UTF-8: overlong forms, surrogates and values above 0x10FFFF have to be refused too. Zero bytes
// count as valid.
bool ValidUTF8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    // They fall through to the final refusal, as do stray continuation bytes and 0xF5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // from reading past the buffer.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Lead bytes alone can't rule these out. E0 80 80 decodes to 0, which is below 0x800 and so
    // overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

const char* OpCodeName(std::uint8_t aOpCode) {
  switch (aOpCode) {
    case wsopContinuation:
      return "continuation";
    case wsopText:
      return "text";
    case wsopBinary:
      return "binary";
    case wsopClose:
      return "close";
    case wsopPing:
      return "ping";
    case wsopPong:
      return "pong";
    default:
      return "reserved";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Handshake

std::string WSBase64(const std::uint8_t* aData, std::size_t aCount) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock writes a terminating
  // NUL after them, hence the extra byte. For 16 bytes that is 24 + 1; the resize below drops the
  // NUL again.
  std::string out(4 * ((aCount + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), aData, static_cast<int>(aCount));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string WSNewKey() {
  // RFC 6455 asks for 16 random bytes, which become 24 characters of text. The caller must keep
  // that text, as WSCheckHandshakeResponse needs it to judge the answer.
  std::uint8_t key[16];
  if (RAND_bytes(key, sizeof key) != 1) throw EIdOSSLError("No random bytes for the WebSocket key.");
  return WSBase64(key, sizeof key);
}

std::string WSAcceptFor(const std::string& aKey) {
  // The hash covers the base64 text of the key as sent, not the 16 bytes behind it. SHA-1 gives 20
  // bytes, so the result has 28 characters.
  const std::string text = aKey + kWSGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
    throw EIdOSSLError("SHA-1 is not available for the WebSocket handshake.");
  return WSBase64(digest, size);
}

std::vector<std::string> TzeqWSHandshakeRequest::HeaderLines() const {
  std::vector<std::string> lines;
  // The port is named only when it differs from the scheme's default: 443 with TLS is left out,
  // 443 without TLS is written.
  const bool defaultPort = Port == (TLS ? 443 : 80);
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 8080 becomes "[::1]:8080".
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  lines.push_back("Host: " + (defaultPort ? host : host + ":" + std::to_string(Port)));
  lines.push_back("Upgrade: websocket");
  lines.push_back("Connection: Upgrade");
  lines.push_back("Sec-WebSocket-Key: " + Key);
  lines.push_back("Sec-WebSocket-Version: 13");
  if (!Protocols.empty()) {
    std::string list;
    // The order of Protocols is kept, which in RFC 6455 is the client's order of preference.
    for (const std::string& p : Protocols) list += (list.empty() ? "" : ", ") + p;
    lines.push_back("Sec-WebSocket-Protocol: " + list);
  }
  if (!Origin.empty()) lines.push_back("Origin: " + Origin);
  if (!Authorization.empty()) lines.push_back("Authorization: " + Authorization);
  // Extra lines go out as given, each a complete "Name: value"; Text refuses one that holds a line
  // break.
  for (const std::string& e : Extra) lines.push_back(e);
  return lines;
}

std::string TzeqWSHandshakeRequest::Text(const std::string& aPath, const std::vector<std::string>& aLines) {
  std::string text = "GET " + (aPath.empty() ? std::string("/") : aPath) + " HTTP/1.1\r\n";
  for (const std::string& line : aLines) {
    // A line break inside a header would start a header (or a body) of its own.
    if (line.find_first_of("\r\n") != std::string::npos)
      throw EzeqWebSocketError("A WebSocket request header holds a line break: " + Quoted(line));
    text += line + "\r\n";
  }
  return text + "\r\n";
}

std::string TzeqWSHandshakeRequest::Text() const {
  // A space would end the request target early: "/a b" would give "GET /a b HTTP/1.1", where the
  // server expects the version after "/a". Such a path has to arrive already percent-encoded.
  if (Path.find_first_of("\r\n ") != std::string::npos)
    throw EzeqWebSocketError("The WebSocket path holds a space or a line break: " + Quoted(Path));
  return Text(Path, HeaderLines());
}

// Names match in any letter case and the first match wins; repeated headers are not joined. A
// missing header and an empty one both give "", so callers that must tell them apart ask
// HasHeader.
std::string TzeqWSHandshakeResponse::Header(const std::string& aName) const {
  const std::string name = LowerCase(aName);
  for (const auto& h : Headers)
    if (LowerCase(h.first) == name) return h.second;
  return "";
}

bool TzeqWSHandshakeResponse::HasHeader(const std::string& aName) const {
  const std::string name = LowerCase(aName);
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& h) { return LowerCase(h.first) == name; });
}

std::vector<std::string> TzeqWSHandshakeResponse::Lines() const {
  std::vector<std::string> out;
  for (const auto& h : Headers) out.push_back(h.first + ": " + h.second);
  return out;
}

std::size_t WSHandshakeResponseEnd(const std::string& aBuffer) {
  // The search covers the whole buffer on each call, so a blank line split between two reads is
  // found once its last byte is there. The result is the offset just past it, where the first
  // frame bytes may already follow; 0 means read more and call again.
  std::size_t end = aBuffer.find("\r\n\r\n");
  if (end != std::string::npos && end + 4 <= kWSMaxHandshakeResponse) return end + 4;
  // Two cases are too long: the limit was reached with no blank line yet, or the blank line came
  // but ends beyond the limit.
  if (aBuffer.size() >= kWSMaxHandshakeResponse || end != std::string::npos) {
    const std::string first = aBuffer.substr(0, aBuffer.find("\r\n"));
    throw EzeqWebSocketError("WebSocket handshake failed: the server's answer is longer than " +
                             std::to_string(kWSMaxHandshakeResponse) + " bytes (it begins " + Quoted(first) +
                             ").");
  }
  return 0;
}

TzeqWSHandshakeResponse WSCheckHandshakeResponse(const std::string& aHeader, const std::string& aKey,
                                                 const std::vector<std::string>& aProtocols,
                                                 std::string& aChosenProtocol) {
  TzeqWSHandshakeResponse r;
  std::size_t pos = aHeader.find("\r\n");
  r.StatusLine = aHeader.substr(0, pos);
  // "HTTP/1.1 101 Switching Protocols"
  const std::string& s = r.StatusLine;
  // Twelve characters is the length of "HTTP/1.1 101", so a status line without a reason phrase is
  // accepted.
  if (s.size() < 12 || s.compare(0, 5, "HTTP/") != 0 || s.find(' ') == std::string::npos)
    throw EzeqWebSocketError("WebSocket handshake failed: the server did not answer with HTTP: " + Quoted(s) +
                             ".");
  const std::size_t sp = s.find(' ');
  const std::string code = s.substr(sp + 1, 3);
  // Requiring exactly three digits also ensures that the stoi below can't throw an exception of
  // its own.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw EzeqWebSocketError(
        "WebSocket handshake failed: the server's status line has no status code: " + Quoted(s) + ".");
  r.Status = std::stoi(code);
  // pos stands on the line break that ended the previous line, so each header starts two
  // characters later. Without a further line break the rest of the text is taken as the last line.
  while (pos != std::string::npos && pos + 2 < aHeader.size()) {
    const std::size_t start = pos + 2;
    pos = aHeader.find("\r\n", start);
    const std::string line =
        aHeader.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // A colon in first place means an empty header name, which is refused like a line with no
    // colon.
    if (colon == std::string::npos || colon == 0)
      throw EzeqWebSocketError("WebSocket handshake failed: the server sent a malformed header line " +
                               Quoted(line) + ".");
    r.Headers.emplace_back(line.substr(0, colon), Trimmed(line.substr(colon + 1)));
  }
  // Tested after the headers are parsed, so a malformed header line is reported ahead of a
  // refusing status such as 403.
  if (r.Status != 101)
    throw EzeqWebSocketError("WebSocket handshake refused: the server answered " + Quoted(s) +
                             " instead of 101 Switching Protocols.");
  const std::string upgrade = r.Header("Upgrade");
  if (LowerCase(Trimmed(upgrade)) != "websocket")
    throw EzeqWebSocketError(
        "WebSocket handshake failed: the server's answer has " +
        (r.HasHeader("Upgrade") ? "Upgrade: " + Quoted(upgrade) : std::string("no Upgrade header")) +
        " instead of Upgrade: websocket.");
  // Connection may list several options, as in "keep-alive, Upgrade", so one matching token is
  // enough, whereas Upgrade has to be the single value.
  const std::vector<std::string> connection = Tokens(r.Header("Connection"), true);
  if (std::find(connection.begin(), connection.end(), "upgrade") == connection.end())
    throw EzeqWebSocketError("WebSocket handshake failed: the server's answer has " +
                             (r.HasHeader("Connection") ? "Connection: " + Quoted(r.Header("Connection"))
                                                        : std::string("no Connection header")) +
                             " instead of Connection: Upgrade.");
  if (!r.HasHeader("Sec-WebSocket-Accept"))
    throw EzeqWebSocketError(
        "WebSocket handshake failed: the server's answer has no Sec-WebSocket-Accept header.");
  const std::string accept = r.Header("Sec-WebSocket-Accept");
  // Compared exactly, since letter case carries meaning in base64.
  if (accept != WSAcceptFor(aKey))
    throw EzeqWebSocketError("WebSocket handshake failed: the server sent Sec-WebSocket-Accept " +
                             Quoted(accept) + ", which does not answer the key sent (" + WSAcceptFor(aKey) +
                             " expected).");
  // An accepted extension could change how frames are laid out, and the reader refuses the
  // reserved bits extensions use. An empty header chooses nothing and passes.
  if (r.HasHeader("Sec-WebSocket-Extensions") && !Trimmed(r.Header("Sec-WebSocket-Extensions")).empty())
    throw EzeqWebSocketError("WebSocket handshake failed: the server chose the extension " +
                             Quoted(r.Header("Sec-WebSocket-Extensions")) + ", which was not offered.");
  // Cleared only at this point: when an earlier check throws, the caller's string keeps its
  // previous content.
  aChosenProtocol.clear();
  if (!aProtocols.empty()) {
    std::string offered;
    for (const std::string& p : aProtocols) offered += (offered.empty() ? "" : ", ") + p;
    if (!r.HasHeader("Sec-WebSocket-Protocol"))
      throw EzeqWebSocketError(
          "WebSocket handshake failed: the server agreed to no subprotocol (offered: " + offered + ").");
    const std::string chosen = r.Header("Sec-WebSocket-Protocol");
    // The whole value must equal one offered name, letter case included: "AMQP" does not answer an
    // offered "amqp".
    if (std::find(aProtocols.begin(), aProtocols.end(), chosen) == aProtocols.end())
      throw EzeqWebSocketError("WebSocket handshake failed: the server chose the subprotocol " +
                               Quoted(chosen) + ", which was not offered (offered: " + offered + ").");
    aChosenProtocol = chosen;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Frame reader

std::string TzeqWSFrameReader::HeaderHex() const {
  std::string out;
  char buf[4];
  // Shows at most the two fixed header bytes, as in "82 7E", and fewer when fewer have arrived.
  for (std::size_t i = 0; i < std::min<std::size_t>(FHeaderHave, 2); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02X", i == 0 ? "" : " ", FHeader[i]);
    out += buf;
  }
  return out;
}

void TzeqWSFrameReader::Fail(const std::string& aMessage, std::uint16_t aCode) {
  // Set before the throw, so that a caller who catches the exception and calls Feed again is
  // refused instead of resuming in the middle of a broken frame.
  FFailed = true;
  throw EzeqWebSocketError(
      "WebSocket protocol error: the server sent " + aMessage + " (frame header " + HeaderHex() + ").",
      aCode);
}

// Runs once for a short length and twice for an extended one. The first pass sees two bytes,
// checks them and may raise FHeaderNeed to 4 or 10, leaving FInPayload false; the second reads the
// length. With 82 7E 01 00 the first pass finds 126 and asks for 4 bytes, the second gets 256.
void TzeqWSFrameReader::HeaderComplete() {
  const std::uint8_t b0 = FHeader[0], b1 = FHeader[1];
  FFin = (b0 & 0x80) != 0;
  FOpCode = b0 & 0x0F;
  const std::uint8_t len7 = b1 & 0x7F;
  if (FHeaderNeed == 2) {
    // The first two bytes decide everything but the length.
    if (b0 & 0x70) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%X", (b0 & 0x70) >> 4);
      Fail(std::string("a frame with reserved bits set (RSV ") + buf +
           ") without an extension that defines them");
    }
    if ((FOpCode >= 3 && FOpCode <= 7) || FOpCode >= 11)
      Fail("a frame with the unknown opcode " + std::to_string(FOpCode));
    if (b1 & 0x80) Fail("a masked frame (a server must not mask its frames)");
    if (FOpCode >= 8) {
      if (!FFin)
        Fail(std::string("a fragmented ") + OpCodeName(FOpCode) +
             " frame (control frames are never fragmented)");
      // This also means a control frame never reaches the extended lengths below, so FControl
      // holds at most 125 bytes.
      if (len7 > 125)
        Fail(std::string("a ") + OpCodeName(FOpCode) +
             " frame longer than 125 bytes (control frames carry at most 125)");
    } else if (FOpCode == wsopText) {
      // Raised here rather than through Fail because the wording differs, so the failed state has
      // to be set by hand.
      FFailed = true;
      throw EzeqWebSocketError("WebSocket protocol error: the server sent a text frame (frame header " +
                                   HeaderHex() + "); AMQP travels in binary messages only.",
                               1003);
    } else if (FOpCode == wsopContinuation && !FInMessage) {
      Fail("a continuation frame with no message begun");
    } else if (FOpCode == wsopBinary && FInMessage) {
      Fail("a new binary frame while the previous message was still unfinished");
    }
    if (len7 == 126) {
      FHeaderNeed = 4;
      return;
    }
    if (len7 == 127) {
      FHeaderNeed = 10;
      return;
    }
  }
  std::uint64_t length = len7;
  if (len7 == 126) {
    length = (std::uint64_t{FHeader[2]} << 8) | FHeader[3];
  } else if (len7 == 127) {
    // RFC 6455 requires the top bit of a 64-bit length to be 0.
    if (FHeader[2] & 0x80) Fail("a frame length with the most significant bit set");
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | FHeader[i];
  }
  FRemaining = length;
  FInPayload = true;
  if (FOpCode >= 8) {
    FControl.clear();
    FControl.reserve(static_cast<std::size_t>(length));
  } else {
    FInMessage = true;
    // Adds up the announced lengths of all fragments, so the limit applies to the message and is
    // tested before this frame's payload is taken. With a limit of 1000, fragments of 600 and 400
    // pass; 600 and 500 fail at the second header, when the first 600 bytes have already gone to
    // OnData. A limit of 0 turns the test off.
    FMessageSize += length;
    if (FMaxMessageSize != 0 && FMessageSize > FMaxMessageSize)
      Fail("a message of more than " + std::to_string(FMaxMessageSize) + " bytes, the limit", 1009);
  }
}

// Input may be cut anywhere, even inside a header, and may hold several frames: all progress is
// kept in fields, and the loop runs until the bytes are used up.
void TzeqWSFrameReader::Feed(const std::uint8_t* aData, std::size_t aCount) {
  if (FFailed) throw EzeqWebSocketError("WebSocket protocol error: the connection has already failed.");
  while (aCount > 0 || (FInPayload && FRemaining == 0)) {
    if (!FInPayload) {
      // Takes only the header bytes still missing, so payload that follows in the same input stays
      // in aData.
      const std::size_t take = std::min(aCount, FHeaderNeed - FHeaderHave);
      std::memcpy(FHeader + FHeaderHave, aData, take);
      FHeaderHave += take;
      aData += take;
      aCount -= take;
      if (FHeaderHave < FHeaderNeed) return;
      HeaderComplete();
      if (!FInPayload) continue;  // the extended length follows
    }
    // Reached directly after a complete header too, so a frame of length 0 takes nothing here and
    // is finished at once, even with no input left. The minimum is formed in 64 bits because a
    // frame may announce more than size_t holds on a 32-bit platform.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(aCount, FRemaining));
    if (FOpCode >= 8) {
      FControl.insert(FControl.end(), aData, aData + take);
    } else if (take > 0 && OnData) {
      // Payload is passed on as it arrives, without frame or message boundaries: a 10-byte frame
      // read as 4 and 6 bytes gives two calls. The pointer refers to the caller's input, not to a
      // copy.
      OnData(aData, take);
    }
    aData += take;
    aCount -= take;
    FRemaining -= take;
    if (FRemaining > 0) return;
    // The frame is complete.
    FInPayload = false;
    // The header state is reset before OnControl runs, so the reader already stands at the start
    // of the next frame if the handler throws.
    FHeaderHave = 0;
    FHeaderNeed = 2;
    if (FOpCode >= 8) {
      TBytes payload;
      payload.swap(FControl);
      if (OnControl) OnControl(static_cast<TzeqWSFrameOpCode>(FOpCode), payload);
    } else if (FFin) {
      FInMessage = false;
      FMessageSize = 0;
    }
  }
}

void WSParseClosePayload(const TBytes& aPayload, int& aCode, std::string& aReason) {
  // Set first, so these are also the values the caller is left with when a check below throws.
  aCode = 1005;  // no status code present
  aReason.clear();
  if (aPayload.empty()) return;
  if (aPayload.size() == 1)
    throw EzeqWebSocketError("WebSocket protocol error: the server sent a close frame with a 1-byte body.");
  // Network byte order: 03 E8 gives 1000.
  const int code = (aPayload[0] << 8) | aPayload[1];
  // The gaps are deliberate: 1004, 1005, 1006 and 1015 are reserved and must not appear in a
  // frame, and 1016 to 2999 are refused as well.
  const bool valid =
      (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  if (!valid)
    throw EzeqWebSocketError("WebSocket protocol error: the server sent a close frame with the status code " +
                             std::to_string(code) + ", which may not be sent.");
  if (!ValidUTF8(aPayload.data() + 2, aPayload.size() - 2))
    throw EzeqWebSocketError("WebSocket protocol error: the server sent a close frame (status " +
                                 std::to_string(code) + ") whose reason is not valid UTF-8.",
                             1007);
  aCode = code;
  aReason.assign(aPayload.begin() + 2, aPayload.end());
}

// For messages only. Codes without a text here, such as 4000, come out as the bare number.
std::string WSCloseCodeText(int aCode) {
  switch (aCode) {
    case 1000:
      return "1000 normal closure";
    case 1001:
      return "1001 going away";
    case 1002:
      return "1002 protocol error";
    case 1003:
      return "1003 unsupported data";
    case 1005:
      return "no status code";
    case 1007:
      return "1007 invalid payload data";
    case 1008:
      return "1008 policy violation";
    case 1009:
      return "1009 message too big";
    case 1010:
      return "1010 extension required";
    case 1011:
      return "1011 internal error";
    default:
      return std::to_string(aCode);
  }
}

// ---------------------------------------------------------------------------
// Frame writer

TzeqWSFrameWriter::TzeqWSFrameWriter() {
  // OpenSSL is asked once, here; NewMask then draws from FRandom, so a lack of random bytes shows
  // up when the writer is created, not while sending.
  std::uint64_t seed[4];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1)
    throw EIdOSSLError("No random bytes for the WebSocket masks.");
  std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
  FRandom.seed(seq);
}

TBytes TzeqWSFrameWriter::Header(TzeqWSFrameOpCode aOpCode, std::uint64_t aCount, const std::uint8_t aMask[4],
                                 bool aFin) {
  TBytes out;
  // The longest header: 2 fixed bytes, 8 of length and 4 of mask.
  out.reserve(14);
  out.push_back(static_cast<std::uint8_t>((aFin ? 0x80 : 0x00) | aOpCode));
  // RFC 6455 wants the shortest form that fits, and the 0x80 marks the frame as masked, which a
  // client must do. A count of 125 gives FD, 126 gives FE 00 7E, and 65536 gives FF with eight
  // length bytes.
  if (aCount < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | aCount));
  } else if (aCount <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(aCount >> 8));
    out.push_back(static_cast<std::uint8_t>(aCount));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(aCount >> shift));
  }
  out.insert(out.end(), aMask, aMask + 4);
  return out;
}

void TzeqWSFrameWriter::Mask(const std::uint8_t* aData, std::uint8_t* aOut, std::size_t aCount,
                             std::uint64_t aOffset, const std::uint8_t aMask[4]) {
  // aOffset is the position of aData within the frame's payload, so a payload can be masked in
  // pieces: after a first piece of 10 bytes, the next starts at mask byte 10 & 3 = 2. Restarting
  // at 0 would garble it for the server.
  for (std::size_t i = 0; i < aCount; ++i) aOut[i] = aData[i] ^ aMask[(aOffset + i) & 3];
}

TBytes TzeqWSFrameWriter::Frame(TzeqWSFrameOpCode aOpCode, const std::uint8_t* aData, std::size_t aCount,
                                const std::uint8_t aMask[4], bool aFin) {
  TBytes out = Header(aOpCode, aCount, aMask, aFin);
  const std::size_t start = out.size();
  out.resize(start + aCount);
  Mask(aData, out.data() + start, aCount, 0, aMask);
  return out;
}

void TzeqWSFrameWriter::NewMask(std::uint8_t aMask[4]) {
  // One draw supplies the whole mask from its low four bytes; the rest is discarded.
  const std::uint64_t r = FRandom();
  for (int i = 0; i < 4; ++i) aMask[i] = static_cast<std::uint8_t>(r >> (8 * i));
}

TBytes TzeqWSFrameWriter::Frame(TzeqWSFrameOpCode aOpCode, const std::uint8_t* aData, std::size_t aCount) {
  // RFC 6455 requires a fresh mask for every frame, so a mask must not be kept and used again.
  std::uint8_t mask[4];
  NewMask(mask);
  return Frame(aOpCode, aData, aCount, mask);
}

TBytes TzeqWSFrameWriter::CloseFrame(int aCode, const std::string& aReason) {
  TBytes body;
  // 1005 stands for "no code" and may not be sent, so it gives an empty body, as do 0 and negative
  // values; the reason is then dropped too, since it can only follow a code.
  if (aCode > 0 && aCode != 1005) {
    body.push_back(static_cast<std::uint8_t>(aCode >> 8));
    body.push_back(static_cast<std::uint8_t>(aCode));
    // 123 is the 125 bytes a control frame may carry less the 2 of the code, so a reason of 200
    // bytes is sent as its first 123.
    body.insert(body.end(), aReason.begin(),
                aReason.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(aReason.size(), 123)));
  }
  return Frame(wsopClose, body);
}

}  // namespace zeq
