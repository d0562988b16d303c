// AMQP 1.0 encodings for scripted peers: values, described types, outcomes,
// messages and frames built byte by byte, independently of the codec under
// test, so tests can feed a peer's bytes and compare what the client writes
// byte for byte. Shared by the engine and session suites.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "zeqClasses.h"

namespace zeq::testcommon {

inline TBytes Cat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const TBytes& part : aParts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline TBytes Text(const std::string& aText) {
  return TBytes(aText.begin(), aText.end());
}

// --- primitive values

inline TBytes Null() {
  return {0x40};
}
inline TBytes True() {
  return {0x41};
}
inline TBytes False() {
  return {0x42};
}
inline TBytes UByte(std::uint8_t aValue) {
  return {0x50, aValue};
}
inline TBytes UShort(std::uint16_t aValue) {
  return {0x60, static_cast<std::uint8_t>(aValue >> 8), static_cast<std::uint8_t>(aValue)};
}
// A uint in its full four-byte encoding.
inline TBytes UInt(std::uint32_t aValue) {
  return {0x70, static_cast<std::uint8_t>(aValue >> 24), static_cast<std::uint8_t>(aValue >> 16),
          static_cast<std::uint8_t>(aValue >> 8), static_cast<std::uint8_t>(aValue)};
}
// A uint as the codec writes it with the small encodings allowed.
inline TBytes U(std::uint32_t aValue) {
  if (aValue == 0) return {0x43};
  if (aValue < 256) return {0x52, static_cast<std::uint8_t>(aValue)};
  return UInt(aValue);
}
// An optional uint: null for 0.
inline TBytes OptU(std::uint32_t aValue) {
  return aValue == 0 ? Null() : U(aValue);
}
inline TBytes Str8(const std::string& aText) {
  return Cat({{0xa1, static_cast<std::uint8_t>(aText.size())}, Text(aText)});
}
inline TBytes Sym8(const std::string& aText) {
  return Cat({{0xa3, static_cast<std::uint8_t>(aText.size())}, Text(aText)});
}
inline TBytes Bin8(const TBytes& aValue) {
  return Cat({{0xa0, static_cast<std::uint8_t>(aValue.size())}, aValue});
}

// --- compound values

inline TBytes Joined(const std::vector<TBytes>& aFields) {
  TBytes body;
  for (const TBytes& field : aFields) body.insert(body.end(), field.begin(), field.end());
  return body;
}
// A list in the list8 encoding, whatever its size.
inline TBytes List8(const std::vector<TBytes>& aFields) {
  const TBytes body = Joined(aFields);
  return Cat(
      {{0xc0, static_cast<std::uint8_t>(body.size() + 1), static_cast<std::uint8_t>(aFields.size())}, body});
}
// A list as the codec writes it: list8 while it fits, list32 beyond.
inline TBytes List(const std::vector<TBytes>& aFields) {
  const TBytes body = Joined(aFields);
  if (body.size() < 255) return List8(aFields);
  const std::uint32_t size = static_cast<std::uint32_t>(body.size() + 4);
  const std::uint32_t count = static_cast<std::uint32_t>(aFields.size());
  return Cat({{0xd0, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
               static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
               static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)},
              body});
}
inline TBytes SymArray8(const std::vector<std::string>& aSymbols) {
  TBytes body{0xa3};
  for (const std::string& s : aSymbols) {
    body.push_back(static_cast<std::uint8_t>(s.size()));
    body.insert(body.end(), s.begin(), s.end());
  }
  return Cat(
      {{0xe0, static_cast<std::uint8_t>(body.size() + 1), static_cast<std::uint8_t>(aSymbols.size())}, body});
}
// A value described by the small ulong aCode.
inline TBytes Described(std::uint8_t aCode, const TBytes& aBody) {
  return Cat({{0x00, 0x53, aCode}, aBody});
}

// --- outcomes, errors and messages

inline TBytes Accepted() {
  return {0x00, 0x53, 0x24, 0x45};
}
inline TBytes Released() {
  return {0x00, 0x53, 0x26, 0x45};
}
inline TBytes ErrorRecord(const std::string& aCondition, const std::string& aDescription) {
  return Described(0x1d,
                   List({Sym8(aCondition), aDescription.empty() ? Null() : Str8(aDescription), Null()}));
}
// A text message: one amqp-value section holding the string.
inline TBytes TextMessage(const std::string& aText) {
  if (aText.size() < 256) return Cat({{0x00, 0x53, 0x77}, Str8(aText)});
  const std::uint32_t n = static_cast<std::uint32_t>(aText.size());
  return Cat({{0x00, 0x53, 0x77, 0xb1, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
              Text(aText)});
}

// --- frames and protocol headers

// A frame of aType (0 AMQP, 1 SASL) on aChannel with aBody after its 8-byte header.
inline TBytes Frame(std::uint8_t aType, std::uint16_t aChannel, const TBytes& aBody) {
  const std::uint32_t size = static_cast<std::uint32_t>(aBody.size() + 8);
  return Cat({{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0x02, aType,
               static_cast<std::uint8_t>(aChannel >> 8), static_cast<std::uint8_t>(aChannel)},
              aBody});
}

inline const TBytes kSASLHeader = {'A', 'M', 'Q', 'P', 3, 1, 0, 0};
inline const TBytes kAMQPHeader = {'A', 'M', 'Q', 'P', 0, 1, 0, 0};
inline const TBytes kEmptyFrame = {0, 0, 0, 8, 2, 0, 0, 0};

// aBytes as lower-case hex pairs separated by spaces.
inline std::string HexOf(const TBytes& aBytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : aBytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace zeq::testcommon
