#include "zeqSafeText.h"

#include <cstdint>

namespace zeq {

namespace {

const char kHex[] = "0123456789abcdef";

std::string ByteEscape(std::uint8_t aByte) {
  return std::string("\\x") + kHex[aByte >> 4] + kHex[aByte & 0x0F];
}

std::string CodePointEscape(std::uint32_t aCodePoint) {
  std::string text = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(aCodePoint >> shift) & 0x0F];
  return text;
}

// Characters that are valid UTF-8 and still act on what shows them.
bool ActsOnTheLine(std::uint32_t aCodePoint) {
  return (aCodePoint >= 0x80 && aCodePoint <= 0x9F) || aCodePoint == 0x2028 || aCodePoint == 0x2029 ||
         (aCodePoint >= 0x202A && aCodePoint <= 0x202E) || (aCodePoint >= 0x2066 && aCodePoint <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at aText[aAt] and its code
// point; 0 when the byte there does not start one.
std::size_t Sequence(std::string_view aText, std::size_t aAt, std::uint32_t& aCodePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(aText[i]); };
  const std::uint8_t lead = byte(aAt);
  std::size_t length;
  std::uint32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
    aCodePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
    aCodePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
    aCodePoint = lead & 0x07u;
  } else {
    return 0;
  }
  if (aText.size() - aAt < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t next = byte(aAt + k);
    if ((next & 0xC0) != 0x80) return 0;
    aCodePoint = (aCodePoint << 6) | (next & 0x3Fu);
  }
  if (aCodePoint < min || aCodePoint > 0x10FFFF || (aCodePoint >= 0xD800 && aCodePoint <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string SafeText(std::string_view aText, std::size_t aLimit) {
  std::string out;
  out.reserve(aText.size() < aLimit ? aText.size() : aLimit);
  std::size_t i = 0;
  while (i < aText.size()) {
    const auto byte = static_cast<std::uint8_t>(aText[i]);
    std::size_t taken = 1;
    std::string_view piece;
    std::string escape;
    if (byte < 0x20 || byte == 0x7F) {
      escape = ByteEscape(byte);
    } else if (byte < 0x80) {
      piece = aText.substr(i, 1);
    } else {
      std::uint32_t codePoint = 0;
      taken = Sequence(aText, i, codePoint);
      if (taken == 0) {
        taken = 1;
        escape = ByteEscape(byte);
      } else if (ActsOnTheLine(codePoint)) {
        escape = CodePointEscape(codePoint);
      } else {
        piece = aText.substr(i, taken);
      }
    }
    const std::size_t size = escape.empty() ? piece.size() : escape.size();
    if (aLimit != kSafeTextUnlimited && out.size() + size > aLimit) {
      out += " (cut, " + std::to_string(aText.size()) + " bytes in all)";
      return out;
    }
    if (escape.empty())
      out += piece;
    else
      out += escape;
    i += taken;
  }
  return out;
}

}  // namespace zeq
