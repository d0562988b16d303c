// Helpers of the AMQP 1.0 unit tests: byte vectors written as hexadecimal text.
#pragma once

#include <cctype>
#include <string>

#include "zeqAMQP1_Classes.h"

namespace zeq::test {

// "c1 07 02" -> {0xc1, 0x07, 0x02}; white space is ignored.
inline TBytes Hex(const std::string& aText) {
  TBytes out;
  int high = -1;
  for (char c : aText) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Bytes as lower-case hexadecimal separated by spaces, for readable failures.
inline std::string ToHex(const TBytes& aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < aBytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[aBytes[i] >> 4];
    out += kDigits[aBytes[i] & 0x0f];
  }
  return out;
}

inline TBytes Concat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const TBytes& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline TBytes Text(const std::string& aText) {
  return TBytes(aText.begin(), aText.end());
}

// A described list as written on the wire: 00 53 code, list8 header, fields.
inline TBytes DescribedList(std::uint8_t aCode, std::uint8_t aCount, const TBytes& aFields) {
  return Concat(
      {TBytes{0x00, 0x53, aCode, 0xc0, static_cast<std::uint8_t>(aFields.size() + 1), aCount}, aFields});
}
inline TBytes DescribedList(std::uint8_t aCode, std::uint8_t aCount, const std::string& aFieldsHex) {
  return DescribedList(aCode, aCount, Hex(aFieldsHex));
}

// A buffer that reads aBytes from the start.
inline TzeqAMQP1ByteArray Reader(const TBytes& aBytes) {
  return TzeqAMQP1ByteArray(aBytes);
}

}  // namespace zeq::test
