// TzeqAMQP1ByteArray: readers and writers of the AMQP 1.0 primitive types.
#include <algorithm>
#include <bit>
#include <cstring>

#include "zeqAMQP1_Classes.h"

namespace zeq {

namespace {

// One element of a list's text: quoted when it holds a comma, a double quote
// or a character up to the space, inner double quotes doubled.
void AppendListElement(std::string& aOut, const std::string& aValue) {
  bool quote = false;
  for (unsigned char c : aValue)
    if (c <= ' ' || c == ',' || c == '"') {
      quote = true;
      break;
    }
  if (!quote) {
    aOut += aValue;
    return;
  }
  aOut += '"';
  for (char c : aValue) {
    if (c == '"') aOut += '"';
    aOut += c;
  }
  aOut += '"';
}

}  // namespace

void AppendCodePoint(std::string& aOut, std::uint32_t aCode) {
  if ((aCode >= 0xD800 && aCode <= 0xDFFF) || aCode > 0x10FFFF) aCode = 0xFFFD;
  if (aCode < 0x80) {
    aOut += static_cast<char>(aCode);
  } else if (aCode < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCode >> 6));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aOut += static_cast<char>(0xE0 | (aCode >> 12));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCode >> 18));
    aOut += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  }
}

void AppendJSONString(std::string& aOut, const std::string& aValue) {
  for (unsigned char c : aValue)
    if (c >= 0x80) {
      // Non-ASCII text: the JSON library checks the UTF-8 and replaces what is invalid.
      aOut += TzeqJSON::Dump(TzeqJSON::Value(aValue));
      return;
    }
  static const char kHex[] = "0123456789abcdef";
  aOut += '"';
  for (unsigned char c : aValue) {
    switch (c) {
      case '"':
        aOut += "\\\"";
        break;
      case '\\':
        aOut += "\\\\";
        break;
      case '\b':
        aOut += "\\b";
        break;
      case '\f':
        aOut += "\\f";
        break;
      case '\n':
        aOut += "\\n";
        break;
      case '\r':
        aOut += "\\r";
        break;
      case '\t':
        aOut += "\\t";
        break;
      default:
        if (c < 0x20) {
          aOut += "\\u00";
          aOut += kHex[c >> 4];
          aOut += kHex[c & 0x0f];
        } else {
          aOut += static_cast<char>(c);
        }
    }
  }
  aOut += '"';
}

void RaiseInvalidFormatCode(std::uint8_t aFormatCode) {
  throw TzeqAMQP1Exception(Format("Invalid Format Code: %d.", static_cast<std::int64_t>(aFormatCode)));
}

bool IsAMQP1FormatCode(std::uint8_t aValue) {
  switch (aValue) {
    case 0x00:
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x44:
    case 0x45:
    case 0x50:
    case 0x51:
    case 0x52:
    case 0x53:
    case 0x54:
    case 0x55:
    case 0x56:
    case 0x60:
    case 0x61:
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x84:
    case 0x94:
    case 0x98:
    case 0xa0:
    case 0xa1:
    case 0xa3:
    case 0xb0:
    case 0xb1:
    case 0xb3:
    case 0xc0:
    case 0xc1:
    case 0xd0:
    case 0xd1:
    case 0xe0:
    case 0xf0:
      return true;
    default:
      return false;
  }
}

TzeqAMQP1ByteArray::TDepthGuard::TDepthGuard(TzeqAMQP1ByteArray& aBytes) : FBytes(aBytes) {
  if (FBytes.FDepth >= kAMQP1MaxNestingDepth)
    throw TzeqAMQP1Exception(Format("Nesting Too Deep: %d.", static_cast<std::int64_t>(FBytes.FDepth + 1)));
  ++FBytes.FDepth;
}

void TzeqAMQP1ByteArray::ChargeFreeValues(std::uint64_t aCount) {
  const std::uint64_t budget = kAMQP1FreeValueAllowance + static_cast<std::uint64_t>(FSize);
  if (aCount > budget || FFreeValues > budget - aCount)
    throw TzeqAMQP1Exception(Format(
        "Too Many Values: %d.",
        static_cast<std::int64_t>(std::min<std::uint64_t>(aCount, static_cast<std::uint64_t>(INT64_MAX)))));
  FFreeValues += aCount;
}

// ---------------------------------------------------------------------------
// Readers

float TzeqAMQP1ByteArray::ReadFloat() {
  return std::bit_cast<float>(ReadUInt32());
}

double TzeqAMQP1ByteArray::ReadDouble() {
  return std::bit_cast<double>(ReadUInt64());
}

bool TzeqAMQP1ByteArray::ReadBoolean(std::uint8_t aFormatCode) {
  switch (aFormatCode) {
    case 0x41:
      return true;
    case 0x42:
      return false;
    case 0x56:
      return ReadByte() != 0;
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
}

std::uint32_t TzeqAMQP1ByteArray::ReadUInt(std::uint8_t aFormatCode) {
  switch (aFormatCode) {
    case 0x43:
      return 0;
    case 0x52:
      return ReadByte();
    case 0x70:
      return ReadUInt32();
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
}

std::uint64_t TzeqAMQP1ByteArray::ReadULong(std::uint8_t aFormatCode) {
  switch (aFormatCode) {
    case 0x44:
      return 0;
    case 0x53:
      return ReadByte();
    case 0x80:
      return ReadUInt64();
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
}

std::int32_t TzeqAMQP1ByteArray::ReadInt(std::uint8_t aFormatCode) {
  switch (aFormatCode) {
    case 0x54:
      return static_cast<std::int8_t>(ReadByte());
    case 0x71:
      return ReadInt32();
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
}

std::int64_t TzeqAMQP1ByteArray::ReadLong(std::uint8_t aFormatCode) {
  switch (aFormatCode) {
    case 0x55:
      return static_cast<std::int8_t>(ReadByte());
    case 0x81:
      return ReadInt64();
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
}

std::uint8_t TzeqAMQP1ByteArray::ReadUByteValue(std::uint8_t aFormatCode) {
  if (aFormatCode != 0x50) RaiseInvalidFormatCode(aFormatCode);
  return ReadByte();
}

std::uint16_t TzeqAMQP1ByteArray::ReadUShortValue(std::uint8_t aFormatCode) {
  if (aFormatCode != 0x60) RaiseInvalidFormatCode(aFormatCode);
  return ReadUShort();
}

TDateTime TzeqAMQP1ByteArray::ReadTimestamp(std::uint8_t aFormatCode) {
  if (aFormatCode != 0x83) RaiseInvalidFormatCode(aFormatCode);
  return UnixMsToDateTime(ReadInt64());
}

std::string TzeqAMQP1ByteArray::ReadDecimal(std::uint8_t aFormatCode) {
  int width;
  switch (aFormatCode) {
    case 0x40:
      return {};
    case 0x74:
      width = 4;
      break;
    case 0x84:
      width = 8;
      break;
    case 0x94:
      width = 16;
      break;
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
  ValidateRead(width);
  std::string out;
  for (int i = 0; i < width; ++i) AppendCodePoint(out, ReadByte());
  return out;
}

std::uint32_t TzeqAMQP1ByteArray::ReadLength(bool aWide) {
  const std::uint32_t length = aWide ? ReadUInt32() : ReadByte();
  ValidateRead(length);
  return length;
}

TBytes TzeqAMQP1ByteArray::ReadBinary(std::uint8_t aFormatCode) {
  switch (aFormatCode) {
    case 0x40:
      return {};
    case 0xa0:
      return ReadBytes(ReadLength(false));
    case 0xb0:
      return ReadBytes(ReadLength(true));
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
}

TBytes TzeqAMQP1ByteArray::ReadBinaryOrRest(std::uint8_t aFormatCode, std::size_t aTakeOver) {
  if (aFormatCode != 0xb0) return ReadBinary(aFormatCode);
  const std::uint32_t length = ReadLength(true);
  if (length < aTakeOver || static_cast<std::int64_t>(length) != Remaining()) return ReadBytes(length);
  return TakeRemaining();
}

std::string TzeqAMQP1ByteArray::ReadUTF8(std::uint8_t aFormatCode, std::uint8_t aShort, std::uint8_t aLong) {
  if (aFormatCode == 0x40) return {};
  if (aFormatCode != aShort && aFormatCode != aLong) RaiseInvalidFormatCode(aFormatCode);
  const std::uint32_t length = ReadLength(aFormatCode == aLong);
  const char* p = reinterpret_cast<const char*>(FBytes.data() + FOffset);
  FOffset += static_cast<std::int32_t>(length);
  return std::string(p, length);
}

std::string TzeqAMQP1ByteArray::ReadString(std::uint8_t aFormatCode) {
  return ReadUTF8(aFormatCode, 0xa1, 0xb1);
}

std::string TzeqAMQP1ByteArray::ReadSymbol(std::uint8_t aFormatCode) {
  return ReadUTF8(aFormatCode, 0xa3, 0xb3);
}

std::string TzeqAMQP1ByteArray::ReadMap(std::uint8_t aFormatCode) {
  bool wide;
  switch (aFormatCode) {
    case 0x40:
      return {};
    case 0xc1:
      wide = false;
      break;
    case 0xd1:
      wide = true;
      break;
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
  TDepthGuard depth(*this);
  const std::uint32_t size = ReadLength(wide);
  if (size == 0) return {};
  const std::uint32_t count = wide ? ReadUInt32() : ReadByte();
  if (count % 2 != 0)
    throw TzeqAMQP1Exception(Format("Invalid Map Count Value : %d.", static_cast<std::int64_t>(count)));
  // Every key and value takes at least its format code.
  ValidateRead(count);
  std::string out(1, '{');
  for (std::uint32_t i = 0; i < count / 2; ++i) {
    const std::string key = ReadObject(ReadFormatCode(*this));
    const std::string value = ReadObject(ReadFormatCode(*this));
    if (i > 0) out += ',';
    AppendJSONString(out, key);
    out += ':';
    AppendJSONString(out, value);
  }
  out += '}';
  CheckTextSize(out);
  return out;
}

void TzeqAMQP1ByteArray::CheckTextSize(const std::string& aText) const {
  // Quoting and escaping grow a nested value's text with every level; the
  // bound keeps crafted nesting from growing it without limit.
  const std::size_t limit = std::max<std::size_t>(1u << 20, 8u * static_cast<std::size_t>(FSize));
  if (aText.size() > limit)
    throw TzeqAMQP1Exception(Format("Value Text Too Large: %d.", static_cast<std::int64_t>(aText.size())));
}

void TzeqAMQP1ByteArray::ReadList(std::uint8_t aFormatCode, std::vector<std::string>& aList) {
  aList.clear();
  bool wide;
  switch (aFormatCode) {
    case 0x40:
    case 0x45:
      return;
    case 0xc0:
      wide = false;
      break;
    case 0xd0:
      wide = true;
      break;
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
  TDepthGuard depth(*this);
  const std::uint32_t size = ReadLength(wide);
  if (size == 0) return;
  const std::uint32_t count = wide ? ReadUInt32() : ReadByte();
  ValidateRead(count);  // each element takes at least its format code
  aList.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) aList.push_back(ReadObject(ReadFormatCode(*this)));
}

std::string TzeqAMQP1ByteArray::ReadListText(std::uint8_t aFormatCode) {
  std::vector<std::string> list;
  ReadList(aFormatCode, list);
  if (list.size() == 1 && list[0].empty()) return "\"\"";
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    AppendListElement(out, list[i]);
  }
  CheckTextSize(out);
  return out;
}

void TzeqAMQP1ByteArray::ReadArray(std::uint8_t aFormatCode, TzeqAMQP1DescribedListFields& aFields) {
  aFields.Clear();
  aFields.SetIsArray(true);
  bool wide;
  switch (aFormatCode) {
    case 0x40:
      return;
    case 0xe0:
      wide = false;
      break;
    case 0xf0:
      wide = true;
      break;
    default:
      RaiseInvalidFormatCode(aFormatCode);
  }
  TDepthGuard depth(*this);
  const std::uint32_t size = ReadLength(wide);
  if (size == 0) return;
  const std::int64_t end = static_cast<std::int64_t>(FOffset) + size;
  const std::uint32_t count = wide ? ReadUInt32() : ReadByte();
  const std::uint8_t element = ReadFormatCode(*this);
  // Element types with a body are decoded; zero-width and other types are
  // passed over by the array's size (a zero-width count is not bounded by
  // the bytes, so it never drives a loop).
  bool decode = true;
  switch (element) {
    case 0xa3:
    case 0xb3:
    case 0xa1:
    case 0xb1:
    case 0x50:
    case 0x52:
    case 0x60:
    case 0x70:
    case 0x53:
    case 0x80:
    case 0x51:
    case 0x54:
    case 0x61:
    case 0x71:
    case 0x55:
    case 0x81:
    case 0x56:
    case 0xa0:
    case 0xb0:
      break;
    default:
      decode = false;
  }
  if (decode) {
    ValidateRead(count);  // each element takes at least one byte here
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string name = std::to_string(i);
      switch (element) {
        case 0xa3:
        case 0xb3:
          aFields.Append(name, amqp1dlftString)->SetValueString(ReadSymbol(element));
          break;
        case 0xa1:
        case 0xb1:
          aFields.Append(name, amqp1dlftString)->SetValueString(ReadString(element));
          break;
        case 0x50:
          aFields.Append(name, amqp1dlftUInteger)->SetValueUInteger(ReadUByte());
          break;
        case 0x60:
          aFields.Append(name, amqp1dlftUInteger)->SetValueUInteger(ReadUShort());
          break;
        case 0x52:
        case 0x70:
          aFields.Append(name, amqp1dlftUInteger)->SetValueUInteger(ReadUInt(element));
          break;
        case 0x53:
        case 0x80:
          aFields.Append(name, amqp1dlftUInteger)->SetValueUInteger(ReadULong(element));
          break;
        case 0x51:
          aFields.Append(name, amqp1dlftInteger)->SetValueInteger(static_cast<std::int8_t>(ReadUByte()));
          break;
        case 0x61:
          aFields.Append(name, amqp1dlftInteger)->SetValueInteger(ReadShort());
          break;
        case 0x54:
        case 0x71:
          aFields.Append(name, amqp1dlftInteger)->SetValueInteger(ReadInt(element));
          break;
        case 0x55:
        case 0x81:
          aFields.Append(name, amqp1dlftInteger)->SetValueInteger(ReadLong(element));
          break;
        case 0x56:
          aFields.Append(name, amqp1dlftBoolean)->SetValueBoolean(ReadBoolean(element));
          break;
        default:  // 0xa0, 0xb0
          aFields.Append(name, amqp1dlftBinary)->SetValueBinary(ReadBinary(element));
      }
      if (FOffset > end) break;
    }
  }
  if (FOffset > end)
    throw TzeqAMQP1Exception(Format("Invalid Array Size: %d.", static_cast<std::int64_t>(size)));
  Seek(end);
}

std::string TzeqAMQP1ByteArray::ReadUUID() {
  ValidateRead(16);
  const std::uint8_t* p = FBytes.data() + FOffset;
  const std::string hex = BytesToHex(p, 16);
  FOffset += 16;
  std::string out;
  out.reserve(38);
  out += '{';
  out.append(hex, 0, 8);
  out += '-';
  out.append(hex, 8, 4);
  out += '-';
  out.append(hex, 12, 4);
  out += '-';
  out.append(hex, 16, 4);
  out += '-';
  out.append(hex, 20, 12);
  out += '}';
  return out;
}

std::string TzeqAMQP1ByteArray::ReadObject(std::uint8_t aFormatCode) {
  switch (aFormatCode) {
    case 0x40:
      return {};
    case 0x41:
    case 0x42:
    case 0x56:
      return ReadBoolean(aFormatCode) ? "true" : "false";
    case 0x50:
      return std::to_string(ReadUByte());
    case 0x51:
      return std::to_string(static_cast<std::int8_t>(ReadUByte()));
    case 0x60:
      return std::to_string(ReadUShort());
    case 0x61:
      return std::to_string(ReadShort());
    case 0x43:
    case 0x52:
    case 0x70:
      return std::to_string(ReadUInt(aFormatCode));
    case 0x44:
    case 0x53:
    case 0x80:
      return std::to_string(static_cast<std::int64_t>(ReadULong(aFormatCode)));
    case 0x54:
    case 0x71:
      return std::to_string(ReadInt(aFormatCode));
    case 0x55:
    case 0x81:
      return std::to_string(ReadLong(aFormatCode));
    case 0x72:
      return FloatToStr(ReadFloat());
    case 0x82:
      return FloatToStr(ReadDouble());
    case 0x73: {
      std::string out;
      AppendCodePoint(out, ReadUInt32());
      return out;
    }
    case 0x74:
    case 0x84:
    case 0x94:
      return ReadDecimal(aFormatCode);
    case 0x83:
      return DateToStr(ReadTimestamp(aFormatCode));
    case 0x98:
      return ReadUUID();
    case 0xa0:
    case 0xb0: {
      const TBytes bin = ReadBinary(aFormatCode);
      return BytesToHex(bin.data(), bin.size());
    }
    case 0xa1:
    case 0xb1:
      return ReadString(aFormatCode);
    case 0xa3:
    case 0xb3:
      return ReadSymbol(aFormatCode);
    case 0x45:
    case 0xc0:
    case 0xd0:
      return ReadListText(aFormatCode);
    case 0xc1:
    case 0xd1:
      return ReadMap(aFormatCode);
    case 0xe0:
    case 0xf0: {
      TzeqAMQP1DescribedListFields fields;
      ReadArray(aFormatCode, fields);
      return fields.AsJSON();
    }
    case 0x00:
      return ReadDescribedText(*this);
    default:
      return {};
  }
}

void TzeqAMQP1ByteArray::SkipValue(std::uint8_t aFormatCode) {
  if (!IsAMQP1FormatCode(aFormatCode)) RaiseInvalidFormatCode(aFormatCode);
  switch (aFormatCode >> 4) {
    case 0x0: {  // described: the descriptor, then the value
      TDepthGuard depth(*this);
      SkipValue(ReadFormatCode(*this));
      SkipValue(ReadFormatCode(*this));
      return;
    }
    case 0x4:
      return;
    case 0x5:
      Skip(1);
      return;
    case 0x6:
      Skip(2);
      return;
    case 0x7:
      Skip(4);
      return;
    case 0x8:
      Skip(8);
      return;
    case 0x9:
      Skip(16);
      return;
    case 0xa:
    case 0xc:
    case 0xe:
      Skip(ReadByte());
      return;
    default:
      Skip(ReadUInt32());
      return;  // 0xb, 0xd, 0xf
  }
}

// ---------------------------------------------------------------------------
// Writers

void TzeqAMQP1ByteArray::WriteUInt(std::uint32_t aValue, bool aSmallEncoding, bool aMandatory) {
  if (!aMandatory && aValue == 0) {
    WriteByte(0x40);
  } else if (!aSmallEncoding) {
    WriteUInt32(aValue, aMandatory);
  } else if (aValue == 0) {
    WriteByte(0x43);
  } else if (aValue <= 0xff) {
    const std::uint8_t b[2] = {0x52, static_cast<std::uint8_t>(aValue)};
    WriteBytes(b, 2);
  } else {
    WriteByte(0x70);
    _WriteUInt32(aValue);
  }
}

void TzeqAMQP1ByteArray::WriteUInt32(std::uint32_t aValue, bool aMandatory) {
  if (!aMandatory && aValue == 0) return WriteByte(0x40);
  const std::uint8_t b[5] = {0x70, static_cast<std::uint8_t>(aValue >> 24),
                             static_cast<std::uint8_t>(aValue >> 16), static_cast<std::uint8_t>(aValue >> 8),
                             static_cast<std::uint8_t>(aValue)};
  WriteBytes(b, 5);
}

void TzeqAMQP1ByteArray::WriteUInt16(std::uint16_t aValue, bool aMandatory) {
  if (!aMandatory && aValue == 0) return WriteByte(0x40);
  const std::uint8_t b[3] = {0x60, static_cast<std::uint8_t>(aValue >> 8), static_cast<std::uint8_t>(aValue)};
  WriteBytes(b, 3);
}

void TzeqAMQP1ByteArray::WriteUInt8(std::uint8_t aValue) {
  const std::uint8_t b[2] = {0x52, aValue};
  WriteBytes(b, 2);
}

void TzeqAMQP1ByteArray::WriteUByte(std::uint8_t aValue, bool aHeader) {
  if (aHeader) {
    const std::uint8_t b[2] = {0x50, aValue};
    WriteBytes(b, 2);
  } else {
    WriteByte(aValue);
  }
}

void TzeqAMQP1ByteArray::WriteULong(std::uint64_t aValue, bool aSmallEncoding, bool aMandatory) {
  if (!aMandatory && aValue == 0) {
    WriteByte(0x40);
  } else if (aSmallEncoding && aValue == 0) {
    WriteByte(0x44);
  } else if (aSmallEncoding && aValue <= 0xff) {
    WriteSmallULong(static_cast<std::uint8_t>(aValue));
  } else {
    WriteULong(aValue);
  }
}

void TzeqAMQP1ByteArray::WriteULong(std::uint64_t aValue) {
  WriteByte(0x80);
  _WriteULong(aValue);
}

void TzeqAMQP1ByteArray::WriteSmallULong(std::uint8_t aValue) {
  const std::uint8_t b[2] = {0x53, aValue};
  WriteBytes(b, 2);
}

void TzeqAMQP1ByteArray::WriteInt(std::int32_t aValue, bool aSmallEncoding, bool aMandatory) {
  if (!aMandatory && aValue == 0) {
    WriteByte(0x40);
  } else if (aSmallEncoding && aValue >= -128 && aValue <= 127) {
    WriteInt8(static_cast<std::int8_t>(aValue));
  } else {
    WriteByte(0x71);
    _WriteInt32(aValue);
  }
}

void TzeqAMQP1ByteArray::WriteInt32(std::int32_t aValue, bool aMandatory) {
  if (!aMandatory && aValue == 0) return WriteByte(0x40);
  WriteByte(0x71);
  _WriteInt32(aValue);
}

void TzeqAMQP1ByteArray::WriteInt8(std::int8_t aValue) {
  const std::uint8_t b[2] = {0x54, static_cast<std::uint8_t>(aValue)};
  WriteBytes(b, 2);
}

void TzeqAMQP1ByteArray::WriteLong(std::int64_t aValue) {
  WriteByte(0x81);
  _WriteInt64(aValue);
}

void TzeqAMQP1ByteArray::WriteFloat(float aValue) {
  WriteByte(0x72);
  _WriteUInt32(std::bit_cast<std::uint32_t>(aValue));
}

void TzeqAMQP1ByteArray::WriteDouble(double aValue) {
  WriteByte(0x82);
  _WriteULong(std::bit_cast<std::uint64_t>(aValue));
}

void TzeqAMQP1ByteArray::WriteBoolean(bool aValue, bool aSmallEncoding, bool aMandatory) {
  if (!aMandatory && !aValue) {
    WriteByte(0x40);
  } else if (aSmallEncoding) {
    WriteByte(aValue ? 0x41 : 0x42);
  } else {
    const std::uint8_t b[2] = {0x56, static_cast<std::uint8_t>(aValue ? 1 : 0)};
    WriteBytes(b, 2);
  }
}

void TzeqAMQP1ByteArray::WriteTimestamp(TDateTime aValue, bool aMandatory) {
  if (!aMandatory && aValue == 0) return WriteByte(0x40);
  WriteByte(0x83);
  _WriteInt64(DateTimeToUnixMs(aValue));
}

void TzeqAMQP1ByteArray::WriteDecimal(const TBytes& aValue) {
  switch (aValue.size()) {
    case 0:
      WriteByte(0x40);
      return;
    case 4:
      WriteByte(0x74);
      break;
    case 8:
      WriteByte(0x84);
      break;
    case 16:
      WriteByte(0x94);
      break;
    default:
      throw TzeqAMQP1Exception(Format("Invalid Decimal Size: %d.", static_cast<std::int64_t>(aValue.size())));
  }
  WriteBytes(aValue);
}

void TzeqAMQP1ByteArray::WriteVariable(const std::uint8_t* aData, std::size_t aCount, std::uint8_t aShort,
                                       std::uint8_t aLong, bool aSmallEncoding) {
  if (aSmallEncoding && aCount < 256) {
    const std::uint8_t b[2] = {aShort, static_cast<std::uint8_t>(aCount)};
    WriteBytes(b, 2);
  } else {
    if (aCount > 0xffffffffu) throw TzeqAMQP1Exception("The Buffer is too large!!!.");
    WriteByte(aLong);
    _WriteUInt32(static_cast<std::uint32_t>(aCount));
  }
  WriteBytes(aData, aCount);
}

void TzeqAMQP1ByteArray::WriteBinary(const TBytes& aValue, bool aSmallEncoding, bool aMandatory) {
  if (!aMandatory && aValue.empty()) return WriteByte(0x40);
  WriteVariable(aValue.data(), aValue.size(), 0xa0, 0xb0, aSmallEncoding);
}

void TzeqAMQP1ByteArray::WriteString(const std::string& aValue, bool aSmallEncoding, bool aMandatory) {
  if (!aMandatory && aValue.empty()) return WriteByte(0x40);
  WriteVariable(reinterpret_cast<const std::uint8_t*>(aValue.data()), aValue.size(), 0xa1, 0xb1,
                aSmallEncoding);
}

void TzeqAMQP1ByteArray::WriteSymbol(const std::string& aValue, bool aSmallEncoding, bool aMandatory) {
  if (!aMandatory && aValue.empty()) return WriteByte(0x40);
  WriteVariable(reinterpret_cast<const std::uint8_t*>(aValue.data()), aValue.size(), 0xa3, 0xb3,
                aSmallEncoding);
}

void TzeqAMQP1ByteArray::WriteMap(const std::string& aValue, bool aSmallEncoding, bool aMandatory,
                                  bool aSymbolKeys) {
  if (aValue.empty() && !aMandatory) return WriteByte(0x40);
  TzeqJSON json;
  if (!aValue.empty() && (!json.Parse(aValue) || json.IsArray()))
    throw TzeqAMQP1Exception(Format("Invalid Map Value: %s.", {aValue}));
  // Header placeholder (constructor, 4-byte size, 4-byte count), patched below.
  const std::int32_t start = FSize;
  const std::uint8_t placeholder[9] = {};
  WriteBytes(placeholder, 9);
  for (int i = 0; i < json.Count(); ++i) {
    if (aSymbolKeys)
      WriteSymbol(json.Names(i), true, true);
    else
      WriteString(json.Names(i), true, false);
    const auto& value = json.Raw(i);
    switch (json.Types(i)) {
      case zeqJSONObject:
      case zeqJSONList:
        WriteString(TzeqJSON::Dump(value), true, true);
        break;
      case zeqJSONString:
        WriteString(value.get_ref<const std::string&>(), true, true);
        break;
      case zeqJSONNumber:
        if (value.is_number_float()) {
          WriteDouble(value.get<double>());
        } else if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
          WriteULong(value.get<std::uint64_t>());
        } else {
          const auto v = value.get<std::int64_t>();
          if (v >= INT32_MIN && v <= INT32_MAX)
            WriteInt(static_cast<std::int32_t>(v), true, true);
          else
            WriteLong(v);
        }
        break;
      case zeqJSONBoolean:
        WriteBoolean(value.get<bool>(), true, true);
        break;
      default:
        WriteByte(0x40);
    }
  }
  PatchCompoundHeader(*this, start, static_cast<std::uint32_t>(json.Count()) * 2, 0xc1, 0xd1, aSmallEncoding);
}

void TzeqAMQP1ByteArray::WriteArray(const TzeqAMQP1DescribedListFields& aValue) {
  if (aValue.Count() == 0) return WriteByte(0x40);
  // One constructor for every element, chosen by the first field's type.
  const TzeqAMQP1DescribedListFieldType type = aValue.Items(0)->DataType();
  auto kind = [](TzeqAMQP1DescribedListFieldType t) {
    return t == amqp1dlftSymbol || t == amqp1dlftSymbolMultiple ? amqp1dlftString : t;
  };
  std::uint8_t element;
  bool wide = false;
  for (int i = 0; i < aValue.Count(); ++i) {
    const TzeqAMQP1DescribedListField* f = aValue.Items(i);
    if (kind(f->DataType()) != kind(type))
      throw TzeqAMQP1Exception(
          Format("Invalid Array Element Type: %d.", static_cast<std::int64_t>(f->DataType())));
    wide = wide || f->ValueString().size() > 255 || f->ValueBinary().size() > 255;
  }
  switch (kind(type)) {
    case amqp1dlftString:
      element = wide ? 0xb3 : 0xa3;
      break;
    case amqp1dlftInteger:
      element = 0x81;
      break;
    case amqp1dlftUInteger:
      element = 0x80;
      break;
    case amqp1dlftBoolean:
      element = 0x56;
      break;
    case amqp1dlftBinary:
      element = wide ? 0xb0 : 0xa0;
      break;
    default:
      throw TzeqAMQP1Exception(Format("Invalid Array Element Type: %d.", static_cast<std::int64_t>(type)));
  }
  const std::int32_t start = FSize;
  const std::uint8_t placeholder[9] = {};
  WriteBytes(placeholder, 9);
  WriteByte(element);
  for (int i = 0; i < aValue.Count(); ++i) {
    const TzeqAMQP1DescribedListField* f = aValue.Items(i);
    switch (element) {
      case 0xa3:
        WriteByte(static_cast<std::uint8_t>(f->ValueString().size()));
        WriteBytes(reinterpret_cast<const std::uint8_t*>(f->ValueString().data()), f->ValueString().size());
        break;
      case 0xb3:
        _WriteUInt32(static_cast<std::uint32_t>(f->ValueString().size()));
        WriteBytes(reinterpret_cast<const std::uint8_t*>(f->ValueString().data()), f->ValueString().size());
        break;
      case 0x81:
        _WriteInt64(f->ValueInteger());
        break;
      case 0x80:
        _WriteULong(f->ValueUInteger());
        break;
      case 0x56:
        WriteByte(f->ValueBoolean() ? 1 : 0);
        break;
      case 0xa0:
        WriteByte(static_cast<std::uint8_t>(f->ValueBinary().size()));
        WriteBytes(f->ValueBinary());
        break;
      default:
        _WriteUInt32(static_cast<std::uint32_t>(f->ValueBinary().size()));
        WriteBytes(f->ValueBinary());
    }
  }
  PatchCompoundHeader(*this, start, static_cast<std::uint32_t>(aValue.Count()), 0xe0, 0xf0, true);
}

void PatchCompoundHeader(TzeqAMQP1ByteArray& aBytes, std::int32_t aStart, std::uint32_t aCount,
                         std::uint8_t aShort, std::uint8_t aLong, bool aSmallEncoding) {
  std::uint8_t* p = aBytes.Data() + aStart;
  const std::uint32_t content = static_cast<std::uint32_t>(aBytes.Size() - aStart - 9);
  if (aSmallEncoding && content < 255 && aCount <= 255) {
    p[0] = aShort;
    p[1] = static_cast<std::uint8_t>(content + 1);
    p[2] = static_cast<std::uint8_t>(aCount);
    std::memmove(p + 3, p + 9, content);
    aBytes.SetSize(aBytes.Size() - 6);
    aBytes.Seek(aBytes.Size());
  } else {
    const std::uint32_t size = content + 4;
    p[0] = aLong;
    p[1] = static_cast<std::uint8_t>(size >> 24);
    p[2] = static_cast<std::uint8_t>(size >> 16);
    p[3] = static_cast<std::uint8_t>(size >> 8);
    p[4] = static_cast<std::uint8_t>(size);
    p[5] = static_cast<std::uint8_t>(aCount >> 24);
    p[6] = static_cast<std::uint8_t>(aCount >> 16);
    p[7] = static_cast<std::uint8_t>(aCount >> 8);
    p[8] = static_cast<std::uint8_t>(aCount);
  }
}

}  // namespace zeq
