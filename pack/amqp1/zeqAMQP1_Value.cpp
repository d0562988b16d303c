/*
 * Holds a dynamically typed AMQP 1.0 value and converts it between the binary encoding, plain or
 * typed JSON, and C++ values. Numbers live as raw 64-bit patterns in FBits, decimals, UUIDs and
 * binaries in FBytes, text in FText, and nested values in FItems, so equality, encoding and JSON
 * all work from the same few fields. Decoding reads a format code, maps it to a type, then takes
 * the data from the byte array's current offset, recursing for compounds. Encoding picks the
 * shortest code for a value standing alone, but one shared wide code for the elements of an array.
 * Typed JSON wraps types that JSON lacks in an object named after the type, which FromJSON looks
 * for before it treats an object as a map. The file ends with the Base64 and ISO 8601 helpers that
 * the JSON forms of binaries and timestamps rely on.
 */
#include "zeqAMQP1_Value.h"

#include <bit>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "zeqSysUtils.h"

namespace zeq {

namespace {

// Marked noreturn so that the default branches of TypeOfCode and WriteData, and of Read, need no
// value after it. The cast makes the code print as a number.
[[noreturn]] void RaiseBadCode(std::uint8_t aCode) {
  throw TzeqAMQP1Exception(Format("Invalid Format Code: %d.", static_cast<std::int64_t>(aCode)));
}

// These codes carry their whole value in the code itself, so no data bytes follow. The array
// reader needs to know, because a count of such elements cannot be checked against the bytes left.
bool IsZeroWidth(std::uint8_t aCode) {
  return aCode >= 0x40 && aCode <= 0x45;
}

// Several codes map to one type: 0x43, 0x52 and 0x70 are all uint, holding zero, one byte and four
// bytes. Read calls this before it takes any data, so an unknown code throws with nothing more
// consumed.
TzeqAMQP1ValueType TypeOfCode(std::uint8_t aCode) {
  switch (aCode) {
    case 0x40:
      return amqp1vtNull;
    case 0x41:
    case 0x42:
    case 0x56:
      return amqp1vtBoolean;
    case 0x50:
      return amqp1vtUByte;
    case 0x60:
      return amqp1vtUShort;
    case 0x43:
    case 0x52:
    case 0x70:
      return amqp1vtUInt;
    case 0x44:
    case 0x53:
    case 0x80:
      return amqp1vtULong;
    case 0x51:
      return amqp1vtByte;
    case 0x61:
      return amqp1vtShort;
    case 0x54:
    case 0x71:
      return amqp1vtInt;
    case 0x55:
    case 0x81:
      return amqp1vtLong;
    case 0x72:
      return amqp1vtFloat;
    case 0x82:
      return amqp1vtDouble;
    case 0x74:
      return amqp1vtDecimal32;
    case 0x84:
      return amqp1vtDecimal64;
    case 0x94:
      return amqp1vtDecimal128;
    case 0x73:
      return amqp1vtChar;
    case 0x83:
      return amqp1vtTimestamp;
    case 0x98:
      return amqp1vtUUID;
    case 0xa0:
    case 0xb0:
      return amqp1vtBinary;
    case 0xa1:
    case 0xb1:
      return amqp1vtString;
    case 0xa3:
    case 0xb3:
      return amqp1vtSymbol;
    case 0x45:
    case 0xc0:
    case 0xd0:
      return amqp1vtList;
    case 0xc1:
    case 0xd1:
      return amqp1vtMap;
    case 0xe0:
    case 0xf0:
      return amqp1vtArray;
    case 0x00:
      return amqp1vtDescribed;
    default:
      RaiseBadCode(aCode);
  }
}

// Reads a one-byte or four-byte length and has the buffer validate it before the caller uses it to
// copy or allocate.
std::uint32_t ReadSize(TzeqAMQP1ByteArray& aBytes, bool aWide) {
  const std::uint32_t size = aWide ? aBytes.ReadUInt32() : aBytes.ReadByte();
  aBytes.ValidateRead(size);
  return size;
}

// A compound's header (size and count); checks the count against the size
// so that a crafted count cannot make the reader allocate without bytes.
struct TCompound {
  // Absolute offset just past the compound. It is measured from the end of the size field, so a
  // size of 5 read with the offset then at 10 gives 15.
  std::int64_t End = 0;
  std::uint32_t Count = 0;
};

// Reads the header only; the callers compare the count with the size through CountFits, since an
// array must first read its element constructor.
TCompound ReadCompound(TzeqAMQP1ByteArray& aBytes, bool aWide) {
  TCompound c;
  const std::uint32_t size = ReadSize(aBytes, aWide);
  c.End = static_cast<std::int64_t>(aBytes.Offset()) + size;
  // The size includes the count field, so it can be no smaller than that field: four bytes in the
  // wide form, one in the small form.
  if (size < (aWide ? 4u : 1u)) throw TzeqAMQP1Exception("Invalid Compound Size.");
  c.Count = aWide ? aBytes.ReadUInt32() : aBytes.ReadByte();
  return c;
}

// Whether aCount items of at least one byte each fit in what is left of the
// compound.
bool CountFits(const TzeqAMQP1ByteArray& aBytes, const TCompound& aCompound, std::uint32_t aCount) {
  // Widened to 64 bits so that a large count stays positive, and a negative remainder, when the
  // offset has passed End, refuses even a count of zero.
  return static_cast<std::int64_t>(aCount) <= aCompound.End - aBytes.Offset();
}

// The number of values a value is made of: itself and everything inside it.
std::uint64_t ValueCount(const TzeqAMQP1Value& aValue) {
  std::uint64_t n = 1;
  for (const TzeqAMQP1Value& item : aValue.Items()) n += ValueCount(item);
  return n;
}

// Items that ran past the declared end are an error, while bytes left over inside the compound are
// skipped, so the next value starts where the size said it would.
void FinishCompound(TzeqAMQP1ByteArray& aBytes, const TCompound& aCompound) {
  if (aBytes.Offset() > aCompound.End) throw TzeqAMQP1Exception("Invalid Compound Size.");
  aBytes.Seek(aCompound.End);
}

// Writes the low aWidth bytes, highest first. Higher bits are dropped, which suits sign-extended
// numbers: -2 held as 0xFFFFFFFFFFFFFFFE goes out as FF FE at width 2.
void WriteBE(TzeqAMQP1ByteArray& aOut, std::uint64_t aValue, int aWidth) {
  for (int i = aWidth - 1; i >= 0; --i) aOut.WriteByte(static_cast<std::uint8_t>(aValue >> (8 * i)));
}

// The caller chooses aWide; the narrow form has one length byte and so holds at most 255 bytes of
// data.
void WriteVariable(TzeqAMQP1ByteArray& aOut, const std::uint8_t* aData, std::size_t aCount, bool aWide) {
  WriteBE(aOut, aCount, aWide ? 4 : 1);
  aOut.WriteBytes(aData, aCount);
}

// Size and count, then the encoded items.
void WriteCompound(TzeqAMQP1ByteArray& aOut, TzeqAMQP1ByteArray& aItems, std::size_t aCount, bool aWide) {
  const TBytes items = aItems.ExtractBytes();
  // The size on the wire covers the count field too: 10 bytes of items in the wide form give a
  // size of 14.
  WriteBE(aOut, items.size() + (aWide ? 4 : 1), aWide ? 4 : 1);
  WriteBE(aOut, aCount, aWide ? 4 : 1);
  aOut.WriteBytes(items);
}

// The small form has one byte each for size and count, and the size includes the count byte, so
// the items may take 254 bytes at most. The count needs its own test: an array of 300 nulls
// encodes to a single constructor byte, yet 300 does not fit in one byte.
bool FitsSmall(const TBytes& aItems, std::size_t aCount) {
  return aItems.size() + 1 <= 255 && aCount <= 255;
}

std::string HexText(const TBytes& aBytes) {
  return BytesToHex(aBytes.data(), aBytes.size());
}

std::string UUIDText(const TBytes& aBytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < aBytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping. HexBytes drops them
    // again when the text is read back.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[aBytes[i] >> 4];
    out += kHex[aBytes[i] & 0x0f];
  }
  return out;
}

// Builds the one-member object that FromJSON recognises by its member name.
nlohmann::ordered_json Tagged(const char* aTag, nlohmann::ordered_json aValue) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[aTag] = std::move(aValue);
  return out;
}

// JSON has no literal for NaN or the infinities, so those become a tagged string that
// SpecialNumber turns back into a number. Finite values stay bare.
nlohmann::ordered_json NumberJSON(const char* aTag, double aValue) {
  if (std::isfinite(aValue)) return aValue;
  return Tagged(aTag, std::isnan(aValue) ? "NaN" : (aValue > 0 ? "Infinity" : "-Infinity"));
}

}  // namespace

const char* AMQP1ValueTypeName(TzeqAMQP1ValueType aType) {
  // Indexed by the enum value, so the order must follow the enum. The names are also the JSON
  // tags: FromJSON compares against them, and renaming one changes what it accepts.
  static const char* kNames[] = {
      "null",   "boolean", "ubyte",  "ushort",    "uint",      "ulong",      "byte",     "short",     "int",
      "long",   "float",   "double", "decimal32", "decimal64", "decimal128", "char",     "timestamp", "uuid",
      "binary", "string",  "symbol", "list",      "map",       "array",      "described"};
  return aType <= amqp1vtDescribed ? kNames[aType] : "unknown";
}

// ---------------------------------------------------------------------------
// Construction

TzeqAMQP1Value TzeqAMQP1Value::Boolean(bool aValue) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtBoolean;
  v.FBits = aValue ? 1 : 0;
  return v;
}

// Generates the integer factories. Casting a signed argument to 64 unsigned bits extends its sign,
// so Byte(-1) stores all ones. Read extends signs the same way, which lets a decoded value equal a
// constructed one.
#define ZEQ_AMQP1_INTEGER(Name, Type, Enum)          \
  TzeqAMQP1Value TzeqAMQP1Value::Name(Type aValue) { \
    TzeqAMQP1Value v;                                \
    v.FType = Enum;                                  \
    v.FBits = static_cast<std::uint64_t>(aValue);    \
    return v;                                        \
  }
ZEQ_AMQP1_INTEGER(UByte, std::uint8_t, amqp1vtUByte)
ZEQ_AMQP1_INTEGER(UShort, std::uint16_t, amqp1vtUShort)
ZEQ_AMQP1_INTEGER(UInt, std::uint32_t, amqp1vtUInt)
ZEQ_AMQP1_INTEGER(ULong, std::uint64_t, amqp1vtULong)
ZEQ_AMQP1_INTEGER(Byte, std::int8_t, amqp1vtByte)
ZEQ_AMQP1_INTEGER(Short, std::int16_t, amqp1vtShort)
ZEQ_AMQP1_INTEGER(Int, std::int32_t, amqp1vtInt)
ZEQ_AMQP1_INTEGER(Long, std::int64_t, amqp1vtLong)
ZEQ_AMQP1_INTEGER(Char, std::uint32_t, amqp1vtChar)
ZEQ_AMQP1_INTEGER(Timestamp, std::int64_t, amqp1vtTimestamp)
#undef ZEQ_AMQP1_INTEGER

TzeqAMQP1Value TzeqAMQP1Value::Float(float aValue) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtFloat;
  // The bit pattern is stored rather than the number, so Write can send it unchanged. Equality
  // therefore compares bits: a NaN equals an identical NaN, while 0.0 and -0.0 differ.
  v.FBits = std::bit_cast<std::uint32_t>(aValue);
  return v;
}

TzeqAMQP1Value TzeqAMQP1Value::Double(double aValue) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtDouble;
  v.FBits = std::bit_cast<std::uint64_t>(aValue);
  return v;
}

// The length alone selects the type: 4, 8 or 16 bytes. The content is kept as given and not
// interpreted.
TzeqAMQP1Value TzeqAMQP1Value::Decimal(const TBytes& aBytes) {
  TzeqAMQP1Value v;
  switch (aBytes.size()) {
    case 4:
      v.FType = amqp1vtDecimal32;
      break;
    case 8:
      v.FType = amqp1vtDecimal64;
      break;
    case 16:
      v.FType = amqp1vtDecimal128;
      break;
    default:
      throw TzeqAMQP1Exception(Format("Invalid Decimal Size: %d.", static_cast<std::int64_t>(aBytes.size())));
  }
  v.FBytes = aBytes;
  return v;
}

TzeqAMQP1Value TzeqAMQP1Value::UUID(const std::array<std::uint8_t, 16>& aValue) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtUUID;
  v.FBytes.assign(aValue.begin(), aValue.end());
  return v;
}

TzeqAMQP1Value TzeqAMQP1Value::Binary(TBytes aValue) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtBinary;
  v.FBytes = std::move(aValue);
  return v;
}

TzeqAMQP1Value TzeqAMQP1Value::String(std::string aValue) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtString;
  v.FText = std::move(aValue);
  return v;
}

TzeqAMQP1Value TzeqAMQP1Value::Symbol(std::string aValue) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtSymbol;
  v.FText = std::move(aValue);
  return v;
}

TzeqAMQP1Value TzeqAMQP1Value::List(TItems aItems) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtList;
  v.FItems = std::move(aItems);
  return v;
}

// Keys and values alternate in one flat list, key first, so the count must be even. Find, Write
// and JSON step through it in twos. Duplicate keys are not refused here.
TzeqAMQP1Value TzeqAMQP1Value::Map(TItems aKeysAndValues) {
  if (aKeysAndValues.size() % 2 != 0) throw TzeqAMQP1Exception("A map needs a value for every key.");
  TzeqAMQP1Value v;
  v.FType = amqp1vtMap;
  v.FItems = std::move(aKeysAndValues);
  return v;
}

TzeqAMQP1Value TzeqAMQP1Value::Array(TItems aItems, TzeqAMQP1ValueType aElementType) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtArray;
  // The first element decides the type and aElementType counts only for an empty array, which has
  // no element to tell what its constructor should be.
  v.FElementType = aItems.empty() ? aElementType : aItems.front().Type();
  for (const TzeqAMQP1Value& item : aItems)
    if (item.Type() != v.FElementType) throw TzeqAMQP1Exception("The elements of an array share one type.");
  v.FItems = std::move(aItems);
  return v;
}

// The descriptor is FItems[0] and the value FItems[1]. Write, EncodeItems and JSON index both
// without checking, so a described value must hold exactly these two.
TzeqAMQP1Value TzeqAMQP1Value::Described(TzeqAMQP1Value aDescriptor, TzeqAMQP1Value aValue) {
  TzeqAMQP1Value v;
  v.FType = amqp1vtDescribed;
  v.FItems.push_back(std::move(aDescriptor));
  v.FItems.push_back(std::move(aValue));
  return v;
}

double TzeqAMQP1Value::AsDouble() const {
  switch (FType) {
    case amqp1vtFloat:
      return std::bit_cast<float>(static_cast<std::uint32_t>(FBits));
    case amqp1vtDouble:
      return std::bit_cast<double>(FBits);
    case amqp1vtByte:
    case amqp1vtShort:
    case amqp1vtInt:
    case amqp1vtLong:
    case amqp1vtTimestamp:
      // Signed types go through AsInt64 because FBits is unsigned: converted directly, -1 would
      // come out as about 1.8e19.
      return static_cast<double>(AsInt64());
    default:
      return static_cast<double>(FBits);
  }
}

// Linear search in which string and symbol keys match alike and the first match wins. Returns null
// for a value that is not a map or a key that is absent. The pointer refers into FItems, so it
// lasts no longer than this value and its items.
const TzeqAMQP1Value* TzeqAMQP1Value::Find(const std::string& aKey) const {
  if (FType != amqp1vtMap) return nullptr;
  for (std::size_t i = 0; i + 1 < FItems.size(); i += 2) {
    const TzeqAMQP1Value& key = FItems[i];
    if ((key.FType == amqp1vtString || key.FType == amqp1vtSymbol) && key.FText == aKey)
      return &FItems[i + 1];
  }
  return nullptr;
}

bool TzeqAMQP1Value::operator==(const TzeqAMQP1Value& aOther) const {
  // The width a number was encoded with is not kept, so a uint 5 read from 0x52 equals one read
  // from 0x70. Items are compared in order, so two maps with the same pairs in a different order
  // are unequal.
  return FType == aOther.FType && FElementType == aOther.FElementType && FBits == aOther.FBits &&
         FText == aOther.FText && FBytes == aOther.FBytes && FItems == aOther.FItems;
}

// ---------------------------------------------------------------------------
// Decoding

TzeqAMQP1Value TzeqAMQP1Value::Read(TzeqAMQP1ByteArray& aBytes) {
  return Read(aBytes, ReadFormatCode(aBytes));
}

// The code is a parameter because the elements of an array share one code, read once in the
// array's constructor; a standalone value reads its own first.
TzeqAMQP1Value TzeqAMQP1Value::Read(TzeqAMQP1ByteArray& aBytes, std::uint8_t aFormatCode) {
  TzeqAMQP1Value v;
  v.FType = TypeOfCode(aFormatCode);
  switch (aFormatCode) {
    // The code is the whole value here, so nothing is read.
    case 0x40:
    case 0x42:
    case 0x43:
    case 0x44:
      break;
    case 0x41:
      v.FBits = 1;
      break;
    case 0x56:
      // A non-zero byte becomes 1, so that booleans read from 0x56 compare equal to those read
      // from 0x41.
      v.FBits = aBytes.ReadByte() != 0 ? 1 : 0;
      break;
    case 0x50:
    case 0x52:
    case 0x53:
      v.FBits = aBytes.ReadByte();
      break;
    // One-byte signed forms, including those of int and long. The byte passes through int8 to
    // extend its sign: 0xFE becomes -2, stored as 0xFFFFFFFFFFFFFFFE.
    case 0x51:
    case 0x54:
    case 0x55:
      v.FBits =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(aBytes.ReadByte())));
      break;
    case 0x60:
      v.FBits = aBytes.ReadUShort();
      break;
    case 0x61:
      v.FBits = static_cast<std::uint64_t>(static_cast<std::int64_t>(aBytes.ReadShort()));
      break;
    // A float travels in the same four bytes as a uint, and its bits are kept as they are for
    // AsDouble to reinterpret.
    case 0x70:
    case 0x72:
    case 0x73:
      v.FBits = aBytes.ReadUInt32();
      break;
    case 0x71:
      v.FBits = static_cast<std::uint64_t>(static_cast<std::int64_t>(aBytes.ReadInt32()));
      break;
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83:
      v.FBits = aBytes.ReadUInt64();
      break;
    case 0x74:
      v.FBytes = aBytes.ReadBytes(4);
      break;
    case 0x84:
      v.FBytes = aBytes.ReadBytes(8);
      break;
    case 0x94:
    case 0x98:
      v.FBytes = aBytes.ReadBytes(16);
      break;
    case 0xa0:
    case 0xb0:
      v.FBytes = aBytes.ReadBytes(ReadSize(aBytes, aFormatCode == 0xb0));
      break;
    case 0xa1:
    case 0xb1:
    case 0xa3:
    case 0xb3: {
      // Among these codes a high half of 0xb means a four-byte length and 0xa a one-byte length.
      const std::uint32_t n = ReadSize(aBytes, (aFormatCode & 0xf0) == 0xb0);
      // Straight from the buffer: no intermediate byte copy of the text.
      if (n > 0) {
        aBytes.ValidateRead(n);
        v.FText.assign(reinterpret_cast<const char*>(aBytes.Data() + aBytes.Offset()), n);
        aBytes.Skip(n);
      }
      break;
    }
    case 0x45:
      break;
    case 0xc0:
    case 0xd0:
    case 0xc1:
    case 0xd1: {
      // The input decides how deeply Read recurses, so lists, maps, arrays and described values
      // each hold a guard for as long as their nested reads run.
      TzeqAMQP1ByteArray::TDepthGuard depth(aBytes);
      const TCompound c = ReadCompound(aBytes, (aFormatCode & 0xf0) == 0xd0);
      // The count covers keys and values together, so an odd one would leave a key without a
      // value.
      if (v.FType == amqp1vtMap && c.Count % 2 != 0)
        throw TzeqAMQP1Exception(Format("Invalid Map Count Value : %d.", static_cast<std::int64_t>(c.Count)));
      aBytes.ValidateRead(c.Count);  // every item takes at least its format code
      // The compound's own end is a tighter limit than the buffer's: a count of 9 with 5 bytes
      // left in the compound fails here, before memory is reserved for the items.
      if (!CountFits(aBytes, c, c.Count)) throw TzeqAMQP1Exception("Invalid Compound Size.");
      v.FItems.reserve(c.Count);
      for (std::uint32_t i = 0; i < c.Count; ++i) v.FItems.push_back(Read(aBytes));
      FinishCompound(aBytes, c);
      break;
    }
    case 0xe0:
    case 0xf0: {
      TzeqAMQP1ByteArray::TDepthGuard depth(aBytes);
      const TCompound c = ReadCompound(aBytes, aFormatCode == 0xf0);
      // The constructor comes after the count and lies inside the declared size, so the space left
      // for elements is measured after it has been read.
      std::uint8_t code = ReadFormatCode(aBytes);
      TzeqAMQP1Value descriptor;
      // In an array of described values the constructor is 0x00, one descriptor, then the code of
      // the underlying values. The descriptor is stored once and copied into each element below.
      const bool described = code == 0x00;
      if (described) {
        descriptor = Read(aBytes);
        code = ReadFormatCode(aBytes);
        // A second 0x00 would mean described values inside described values, which this single
        // descriptor and code cannot represent.
        if (code == 0x00) throw TzeqAMQP1Exception("Invalid Array Constructor.");
      }
      // Elements with data take at least a byte each; zero-width ones take
      // none, nor do the descriptor's copies, so those are charged to the
      // buffer's budget before anything is made for them.
      if (IsZeroWidth(code)) {
        aBytes.ChargeFreeValues(c.Count);
      } else if (!CountFits(aBytes, c, c.Count)) {
        throw TzeqAMQP1Exception(
            Format("Invalid Array Count Value : %d.", static_cast<std::int64_t>(c.Count)));
      }
      if (described && c.Count > 0) {
        // A descriptor that is a plain ulong counts 1, so each element costs 2 and an array of
        // 1000 is charged 2000. The division tests whether the product would wrap; if so the
        // largest charge is made instead of a small wrapped one.
        const std::uint64_t copy = ValueCount(descriptor) + 1;  // and the described value holding it
        aBytes.ChargeFreeValues(c.Count > UINT64_MAX / copy ? UINT64_MAX : c.Count * copy);
      }
      v.FElementType = described ? amqp1vtDescribed : TypeOfCode(code);
      v.FItems.reserve(c.Count);
      for (std::uint32_t i = 0; i < c.Count; ++i) {
        // Elements have no code of their own, so the shared one is passed in and just the data is
        // read.
        TzeqAMQP1Value item = Read(aBytes, code);
        v.FItems.push_back(described ? Described(descriptor, std::move(item)) : std::move(item));
      }
      FinishCompound(aBytes, c);
      break;
    }
    case 0x00: {
      TzeqAMQP1ByteArray::TDepthGuard depth(aBytes);
      TzeqAMQP1Value descriptor = Read(aBytes);
      TzeqAMQP1Value value = Read(aBytes);
      // Returned directly because Described builds a complete value of its own, and v is not
      // needed.
      return Described(std::move(descriptor), std::move(value));
    }
    default:
      RaiseBadCode(aFormatCode);
  }
  return v;
}

// ---------------------------------------------------------------------------
// Encoding

std::uint8_t TzeqAMQP1Value::ElementCode() const {
  // Indexed by type, in the same order as the type names. These are the widest codes, because an
  // array's single code has to suit all its elements: uint gives 0x70 whatever the number, and
  // boolean gives 0x56, whose data byte carries the value that 0x41 and 0x42 carry in the code.
  static const std::uint8_t kCodes[] = {0x40, 0x56, 0x50, 0x60, 0x70, 0x80, 0x51, 0x61, 0x71,
                                        0x81, 0x72, 0x82, 0x74, 0x84, 0x94, 0x73, 0x83, 0x98,
                                        0xb0, 0xb1, 0xb3, 0xd0, 0xd1, 0xf0, 0x00};
  return kCodes[FType];
}

// Starts from the wide code and narrows it where the value allows, then writes code and data.
// Described values and non-empty compounds are written in full inside this method; the rest leave
// their data to WriteData.
void TzeqAMQP1Value::Write(TzeqAMQP1ByteArray& aOut) const {
  std::uint8_t code = ElementCode();
  const std::int64_t i = AsInt64();
  switch (FType) {
    case amqp1vtBoolean:
      code = FBits ? 0x41 : 0x42;
      break;
    case amqp1vtUInt:
      // Zero takes the code alone, 200 becomes 52 C8, and 300 becomes 70 00 00 01 2C. WriteData
      // derives the width from the code, so the two must agree.
      code = FBits == 0 ? 0x43 : FBits < 256 ? 0x52 : 0x70;
      break;
    case amqp1vtULong:
      code = FBits == 0 ? 0x44 : FBits < 256 ? 0x53 : 0x80;
      break;
    case amqp1vtInt:
      // The short form holds one signed byte, hence -128 to 127; 128 would be read back as -128.
      code = i >= -128 && i <= 127 ? 0x54 : 0x71;
      break;
    case amqp1vtLong:
      code = i >= -128 && i <= 127 ? 0x55 : 0x81;
      break;
    case amqp1vtBinary:
      code = FBytes.size() <= 255 ? 0xa0 : 0xb0;
      break;
    case amqp1vtString:
      code = FText.size() <= 255 ? 0xa1 : 0xb1;
      break;
    case amqp1vtSymbol:
      code = FText.size() <= 255 ? 0xa3 : 0xb3;
      break;
    case amqp1vtList:
      // An empty list is the single byte 0x45. Empty maps and arrays have no such code and go
      // through the compound branch below.
      if (FItems.empty()) code = 0x45;
      break;
    case amqp1vtDescribed:
      aOut.WriteByte(0x00);
      // Both parts are full values with codes of their own, unlike the shared descriptor in an
      // array.
      FItems[0].Write(aOut);
      FItems[1].Write(aOut);
      return;
    default:
      break;
  }
  if (code == 0xd0 || code == 0xd1 || code == 0xf0) {
    // The compact form when the encoded items allow it.
    TzeqAMQP1ByteArray items;
    // The size comes before the items on the wire, so they are encoded into a separate buffer
    // first. Nested compounds repeat this at their own level.
    EncodeItems(items);
    const TBytes encoded = items.ExtractBytes();
    const bool small = FitsSmall(encoded, FItems.size());
    // The small codes lie 0x10 below the wide ones: 0xd0 becomes 0xc0, 0xd1 becomes 0xc1 and 0xf0
    // becomes 0xe0.
    aOut.WriteByte(small ? static_cast<std::uint8_t>(code - 0x10) : code);
    // The size includes the count field, so 3 bytes of items give 4 in the small form and 7 in the
    // wide form.
    WriteBE(aOut, encoded.size() + (small ? 1 : 4), small ? 1 : 4);
    WriteBE(aOut, FItems.size(), small ? 1 : 4);
    aOut.WriteBytes(encoded);
    return;
  }
  aOut.WriteByte(code);
  WriteData(aOut, code);
}

// Writes what follows a format code, without the code. Write passes the compact code it chose,
// EncodeItems the shared wide code of an array, so the layout must depend on aCode and not on how
// small the value is.
void TzeqAMQP1Value::WriteData(TzeqAMQP1ByteArray& aOut, std::uint8_t aCode) const {
  switch (aCode) {
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x44:
    case 0x45:
      return;
    case 0x56:
    case 0x50:
    case 0x51:
    case 0x52:
    case 0x53:
    case 0x54:
    case 0x55:
      // Keeps the low byte. That loses nothing because Write picks the one-byte codes for numbers
      // that fit, and a negative number's low byte regains its sign in Read.
      aOut.WriteByte(static_cast<std::uint8_t>(FBits));
      return;
    case 0x60:
    case 0x61:
      WriteBE(aOut, FBits, 2);
      return;
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
      WriteBE(aOut, FBits, 4);
      return;
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83:
      WriteBE(aOut, FBits, 8);
      return;
    case 0x74:
    case 0x84:
    case 0x94:
    case 0x98:
      aOut.WriteBytes(FBytes);
      return;
    case 0xa0:
    case 0xb0:
      WriteVariable(aOut, FBytes.data(), FBytes.size(), aCode == 0xb0);
      return;
    case 0xa1:
    case 0xb1:
    case 0xa3:
    case 0xb3:
      WriteVariable(aOut, reinterpret_cast<const std::uint8_t*>(FText.data()), FText.size(),
                    (aCode & 0xf0) == 0xb0);
      return;
    // Write encodes its own compounds, so this serves those that are elements of an array. They
    // share one code and cannot shrink individually, which is why the wide form is fixed here.
    case 0xd0:
    case 0xd1:
    case 0xf0: {
      TzeqAMQP1ByteArray items;
      EncodeItems(items);
      WriteCompound(aOut, items, FItems.size(), true);
      return;
    }
    default:
      // An array whose described elements themselves hold described values ends up here, as 0x00
      // has no bare data form. Read refuses the same nesting.
      RaiseBadCode(aCode);
  }
}

// Produces the bytes that follow a compound's count. List and map items are full values with their
// own codes; array elements are bare data behind one constructor.
void TzeqAMQP1Value::EncodeItems(TzeqAMQP1ByteArray& aOut) const {
  if (FType != amqp1vtArray) {
    for (const TzeqAMQP1Value& item : FItems) item.Write(aOut);
    return;
  }
  // An array: the element constructor once, then each element's data.
  if (FElementType == amqp1vtDescribed && !FItems.empty()) {
    aOut.WriteByte(0x00);
    FItems.front().FItems[0].Write(aOut);
    // The code describes the values inside the elements, so WriteData is called on FItems[1] of
    // each element and not on the element itself.
    const std::uint8_t code = FItems.front().FItems[1].ElementCode();
    aOut.WriteByte(code);
    for (const TzeqAMQP1Value& item : FItems) item.FItems[1].WriteData(aOut, code);
    return;
  }
  // A blank value that exists just to look up the wide code by type, which also works for an empty
  // array. An empty array of described values has no descriptor to write, so the null code serves
  // as its constructor.
  TzeqAMQP1Value kind;
  kind.FType = FElementType == amqp1vtDescribed ? amqp1vtNull : FElementType;
  const std::uint8_t code = kind.ElementCode();
  aOut.WriteByte(code);
  for (const TzeqAMQP1Value& item : FItems) item.WriteData(aOut, code);
}

// ---------------------------------------------------------------------------
// JSON

nlohmann::ordered_json TzeqAMQP1Value::ToJSON() const {
  return JSON(false, false);
}

nlohmann::ordered_json TzeqAMQP1Value::ToTypedJSON(bool aSymbolKeys) const {
  return JSON(true, aSymbolKeys);
}

// Plain output unwraps what it can for readability, typed output keeps the type names. Some types,
// such as symbols, UUIDs and binaries, are tagged in both modes.
nlohmann::ordered_json TzeqAMQP1Value::JSON(bool aTyped, bool aSymbolKeys) const {
  using json = nlohmann::ordered_json;
  // Typed, every type JSON has none for is named, so that FromJSON gives it back.
  const auto named = [&](json aValue) {
    return aTyped ? Tagged(AMQP1ValueTypeName(FType), std::move(aValue)) : aValue;
  };
  // Passes false for the key choice, so aSymbolKeys affects the outermost map and not the maps
  // inside it.
  const auto item = [aTyped](const TzeqAMQP1Value& aItem) { return aItem.JSON(aTyped, false); };
  switch (FType) {
    case amqp1vtNull:
      return nullptr;
    case amqp1vtBoolean:
      return AsBoolean();
    case amqp1vtLong:
      // Long stays bare in typed output because FromJSON reads an untagged integer as a long. A
      // finite double is bare for the same reason.
      return AsInt64();
    case amqp1vtUByte:
    case amqp1vtUShort:
    case amqp1vtUInt:
    case amqp1vtULong:
      return named(AsUInt64());
    case amqp1vtByte:
    case amqp1vtShort:
    case amqp1vtInt:
      return named(AsInt64());
    case amqp1vtFloat: {
      const double value = AsDouble();
      // A finite float needs its tag in typed output, or it would be read back as a double. NaN
      // and the infinities are tagged in both modes.
      if (!aTyped || !std::isfinite(value)) return NumberJSON("float", value);
      return Tagged("float", value);
    }
    case amqp1vtDouble:
      return NumberJSON("double", AsDouble());
    case amqp1vtDecimal32:
    case amqp1vtDecimal64:
    case amqp1vtDecimal128:
      return Tagged(AMQP1ValueTypeName(FType), HexText(FBytes));
    case amqp1vtChar: {
      std::string text;
      AppendCodePoint(text, static_cast<std::uint32_t>(FBits));
      return Tagged("char", text);
    }
    case amqp1vtTimestamp: {
      // ISO 8601 text for the years 0000 to 9999; typed, the milliseconds beyond them.
      const std::int64_t ms = AsInt64();
      if (!aTyped) return ISO8601Text(ms);
      // Outside these limits the year no longer fits the four-digit, 24-character text that
      // ParseISO8601 accepts, so the bare number is written and FromJSON takes it as milliseconds.
      if (ms < -62167219200000 || ms > 253402300799999) return Tagged("timestamp", ms);
      return Tagged("timestamp", ISO8601Text(ms));
    }
    case amqp1vtUUID:
      return Tagged("uuid", UUIDText(FBytes));
    case amqp1vtBinary:
      return Tagged("binary", Base64Encode(FBytes));
    case amqp1vtString:
      return FText;
    case amqp1vtSymbol:
      return Tagged("symbol", FText);
    case amqp1vtList:
    case amqp1vtArray: {
      json items = json::array();
      for (const TzeqAMQP1Value& each : FItems) items.push_back(item(each));
      // Plain output shows an array just like a list, so the element type is lost there.
      if (FType == amqp1vtList || !aTyped) return items;
      json out = Tagged("array", std::move(items));
      // Makes this the one tagged form with two members, and FromJSON tests for that. It keeps the
      // element type of an empty array, which the items cannot show.
      out["of"] = AMQP1ValueTypeName(FItems.empty() ? FElementType : FItems.front().FType);
      return out;
    }
    case amqp1vtMap: {
      // Typed, the object form only for the one key type it stands for.
      const TzeqAMQP1ValueType keyType = aSymbolKeys ? amqp1vtSymbol : amqp1vtString;
      // Stays true for an empty map, which therefore becomes an empty object in both modes.
      bool textKeys = true;
      for (std::size_t i = 0; i < FItems.size(); i += 2)
        textKeys =
            textKeys && (aTyped ? FItems[i].FType == keyType
                                : FItems[i].FType == amqp1vtString || FItems[i].FType == amqp1vtSymbol);
      if (textKeys) {
        json out = json::object();
        // Assigning by key lets a later duplicate replace an earlier one. With the key "a" given
        // twice, out has 1 member for 4 items, so the size test below fails and typed output falls
        // through to the pairs.
        for (std::size_t i = 0; i + 1 < FItems.size(); i += 2) out[FItems[i].FText] = item(FItems[i + 1]);
        // Typed, a key given twice keeps both in the pair form.
        if (!aTyped || out.size() * 2 == FItems.size()) return out;
      }
      // Pairs preserve keys that are not text, duplicates and order, none of which the object form
      // can promise.
      json pairs = json::array();
      for (std::size_t i = 0; i + 1 < FItems.size(); i += 2)
        pairs.push_back(json::array({item(FItems[i]), item(FItems[i + 1])}));
      return Tagged("map", std::move(pairs));
    }
    case amqp1vtDescribed: {
      json inner = json::object();
      inner["descriptor"] = item(FItems[0]);
      inner["value"] = item(FItems[1]);
      return Tagged("described", std::move(inner));
    }
  }
  return nullptr;
}

namespace {

[[noreturn]] void RaiseJSONValue(const std::string& aWhat, const nlohmann::ordered_json& aValue) {
  // The replace handler keeps dump from throwing on text that is not valid UTF-8, which would hide
  // the error being reported.
  throw Exception(Format("Invalid JSON value for an AMQP %s: %s",
                         {aWhat, aValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}));
}

int HexDigit(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// The code point of a text that is exactly one UTF-8 character.
std::optional<std::uint32_t> OneCodePoint(const std::string& aText) {
  if (aText.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(aText[0]);
  // The leading bits of the first byte give the sequence length; 0 marks a byte that cannot start
  // a character.
  const std::size_t length = b0 < 0x80           ? 1
                             : (b0 >> 5) == 0x06 ? 2
                             : (b0 >> 4) == 0x0E ? 3
                             : (b0 >> 3) == 0x1E ? 4
                                                 : 0;
  if (length == 0 || aText.size() != length) return std::nullopt;
  // The mask strips the length bits, leaving 0x1F, 0x0F or 0x07 for two, three or four bytes. For
  // C3 A9 the first byte leaves 3, and the next step gives 3 * 64 + 41 = 233, the code point of é.
  std::uint32_t point = length == 1 ? b0 : b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(aText[i]);
    if ((b >> 6) != 0x02) return std::nullopt;
    point = (point << 6) | (b & 0x3F);
  }
  return point;
}

// Hyphens and spaces are dropped wherever they stand, so hyphenated UUID text passes. An odd
// number of digits or a foreign character gives nullopt. Empty text gives empty bytes, so callers
// check the length themselves.
std::optional<TBytes> HexBytes(const std::string& aText) {
  std::string digits;
  for (const char c : aText)
    if (c != '-' && c != ' ') digits += c;
  if (digits.size() % 2 != 0) return std::nullopt;
  TBytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The counterpart of NumberJSON: takes a number, or one of the three strings it writes for values
// JSON cannot express.
double SpecialNumber(const nlohmann::ordered_json& aValue, const char* aWhat) {
  if (aValue.is_number()) return aValue.get<double>();
  if (aValue == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (aValue == "Infinity") return std::numeric_limits<double>::infinity();
  if (aValue == "-Infinity") return -std::numeric_limits<double>::infinity();
  RaiseJSONValue(aWhat, aValue);
}

// Converts an integer to T and refuses what does not fit instead of truncating it. The JSON
// library stores integers as unsigned or signed, so both are handled; a fraction, or even 5.0,
// falls through to the error. For uint8, 255 passes while 256 and -1 are refused.
template <class T>
T Whole(const nlohmann::ordered_json& aValue, const char* aWhat) {
  if (aValue.is_number_unsigned()) {
    const std::uint64_t v = aValue.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (aValue.is_number_integer()) {
    const std::int64_t v = aValue.get<std::int64_t>();
    // The maximum is compared as unsigned, since that of uint64 does not fit in int64. Negative
    // numbers skip that comparison, because cast to unsigned they would look huge.
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return static_cast<T>(v);
  }
  RaiseJSONValue(aWhat, aValue);
}

}  // namespace

// Bare JSON types map directly to AMQP ones. An object is first tried as a tagged value, then as
// the two-member array form, and what is left is a map with text keys.
TzeqAMQP1Value TzeqAMQP1Value::FromJSON(const nlohmann::ordered_json& aValue, bool aSymbolKeys) {
  using json = nlohmann::ordered_json;
  if (aValue.is_null()) return {};
  if (aValue.is_boolean()) return Boolean(aValue.get<bool>());
  if (aValue.is_string()) return String(aValue.get<std::string>());
  if (aValue.is_number_float()) return Double(aValue.get<double>());
  // Must come before the conversion to long, which would turn such a number negative. Integers
  // this large need the "ulong" tag.
  if (aValue.is_number_unsigned() && aValue.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    RaiseJSONValue("long", aValue);
  if (aValue.is_number()) return Long(aValue.get<std::int64_t>());
  if (aValue.is_array()) {
    TItems items;
    for (const json& item : aValue) items.push_back(FromJSON(item));
    return List(std::move(items));
  }
  // An object: a map keyed by text, or one member naming the type.
  const auto tag = aValue.size() >= 1 ? aValue.begin().key() : std::string();
  // The tag has to be the sole member: {"uint": 5} is a uint, while {"uint": 5, "x": 1} is a map
  // with two keys.
  const auto tagged = [&](const char* aTag) { return aValue.size() == 1 && tag == aTag; };
  if (tagged("ubyte")) return UByte(Whole<std::uint8_t>(aValue[tag], "ubyte"));
  if (tagged("ushort")) return UShort(Whole<std::uint16_t>(aValue[tag], "ushort"));
  if (tagged("uint")) return UInt(Whole<std::uint32_t>(aValue[tag], "uint"));
  if (tagged("ulong")) return ULong(Whole<std::uint64_t>(aValue[tag], "ulong"));
  if (tagged("byte")) return Byte(Whole<std::int8_t>(aValue[tag], "byte"));
  if (tagged("short")) return Short(Whole<std::int16_t>(aValue[tag], "short"));
  if (tagged("int")) return Int(Whole<std::int32_t>(aValue[tag], "int"));
  if (tagged("long")) return Long(Whole<std::int64_t>(aValue[tag], "long"));
  if (tagged("float")) return Float(static_cast<float>(SpecialNumber(aValue[tag], "float")));
  if (tagged("double")) return Double(SpecialNumber(aValue[tag], "double"));
  if (tagged("decimal32") || tagged("decimal64") || tagged("decimal128")) {
    const std::size_t size = tag == "decimal32" ? 4 : tag == "decimal64" ? 8 : 16;
    const auto bytes = aValue[tag].is_string() ? HexBytes(aValue[tag].get<std::string>()) : std::nullopt;
    // HexBytes accepts any even number of digits, so the length is checked here; a decimal32 needs
    // exactly 8.
    if (!bytes || bytes->size() != size) RaiseJSONValue(tag, aValue);
    return Decimal(*bytes);
  }
  if (tagged("char")) {
    const json& text = aValue[tag];
    const std::optional<std::uint32_t> point =
        text.is_string() ? OneCodePoint(text.get<std::string>()) : std::nullopt;
    if (!point) RaiseJSONValue("char", aValue);
    return Char(*point);
  }
  if (tagged("timestamp")) {
    const json& text = aValue[tag];
    // Integers are milliseconds since 1970, the form typed output uses for years the text cannot
    // hold.
    if (text.is_number_integer()) return Timestamp(text.get<std::int64_t>());
    const std::optional<std::int64_t> ms =
        text.is_string() ? ParseISO8601(text.get<std::string>()) : std::nullopt;
    if (!ms) RaiseJSONValue("timestamp", aValue);
    return Timestamp(*ms);
  }
  if (tagged("uuid")) {
    const auto bytes = aValue[tag].is_string() ? HexBytes(aValue[tag].get<std::string>()) : std::nullopt;
    // The length check also protects the copy below, which writes into an array of exactly 16
    // bytes.
    if (!bytes || bytes->size() != 16) RaiseJSONValue("uuid", aValue);
    std::array<std::uint8_t, 16> uuid{};
    std::copy(bytes->begin(), bytes->end(), uuid.begin());
    return UUID(uuid);
  }
  if (tagged("binary")) {
    const auto bytes = aValue[tag].is_string() ? Base64Decode(aValue[tag].get<std::string>()) : std::nullopt;
    if (!bytes) RaiseJSONValue("binary", aValue);
    return Binary(*bytes);
  }
  if (tagged("symbol")) {
    if (!aValue[tag].is_string()) RaiseJSONValue("symbol", aValue);
    return Symbol(aValue[tag].get<std::string>());
  }
  if (tagged("map")) {
    TItems items;
    if (!aValue[tag].is_array()) RaiseJSONValue("map", aValue);
    // Each pair adds a key and then its value, giving the alternating layout and even count that
    // Map requires.
    for (const json& pair : aValue[tag]) {
      if (!pair.is_array() || pair.size() != 2) RaiseJSONValue("map", aValue);
      items.push_back(FromJSON(pair[0]));
      items.push_back(FromJSON(pair[1]));
    }
    return Map(std::move(items));
  }
  if (tagged("described")) {
    const json& inner = aValue[tag];
    if (!inner.is_object() || !inner.contains("descriptor") || !inner.contains("value"))
      RaiseJSONValue("described", aValue);
    return Described(FromJSON(inner["descriptor"]), FromJSON(inner["value"]));
  }
  // The form JSON writes for arrays. Here tag is the first member's name, so "array" has to come
  // before "of".
  if (aValue.size() == 2 && tag == "array" && aValue.contains("of") && aValue["array"].is_array() &&
      aValue["of"].is_string()) {
    TzeqAMQP1ValueType type = amqp1vtNull;
    // Finds the type by its name, walking the enum from null to described, so the enum values must
    // be contiguous.
    for (int t = amqp1vtNull; t <= amqp1vtDescribed; ++t)
      if (aValue["of"].get<std::string>() == AMQP1ValueTypeName(static_cast<TzeqAMQP1ValueType>(t)))
        type = static_cast<TzeqAMQP1ValueType>(t);
    TItems items;
    for (const json& item : aValue["array"]) {
      items.push_back(FromJSON(item));
      if (items.back().Type() != type) RaiseJSONValue("array", aValue);
    }
    return Array(std::move(items), type);
  }
  // A map keyed by text: strings, or symbols where the section says so.
  TItems items;
  // aSymbolKeys applies to the keys of this map and is not passed on to the nested values,
  // matching what JSON does when writing.
  for (const auto& [key, value] : aValue.items()) {
    items.push_back(aSymbolKeys ? Symbol(key) : String(key));
    items.push_back(FromJSON(value));
  }
  return Map(std::move(items));
}

std::string Base64Encode(const TBytes& aBytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters with the last group rounded up: 1 byte gives (1 + 2) / 3 *
  // 4 = 4.
  out.reserve((aBytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < aBytes.size(); i += 3) {
    const std::uint32_t n = (aBytes[i] << 16) | (aBytes[i + 1] << 8) | aBytes[i + 2];
    // Three bytes fill 24 bits, so the top six need no mask.
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < aBytes.size()) {
    // One or two bytes remain, and the missing ones count as zero. The single byte 0x41 gives n =
    // 0x410000, whose first two digits are both 16, so the result is "QQ==".
    const bool two = i + 1 < aBytes.size();
    const std::uint32_t n = (aBytes[i] << 16) | (two ? aBytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += two ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ISO8601Text(std::int64_t aUnixMs) {
  std::int64_t seconds = aUnixMs / 1000;
  std::int64_t ms = aUnixMs % 1000;
  // Division rounds towards zero, so times before 1970 leave a negative remainder. Borrowing a
  // second fixes that: -1 becomes second -1 and 999 ms, shown as 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // When gmtime_r cannot represent the year, the plain number of milliseconds is returned as text
  // instead.
  if (!gmtime_r(&t, &tm)) return std::to_string(aUnixMs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// Accepts padded text whose length is a multiple of four; line breaks and spaces are refused.
// Empty text is valid and gives empty bytes, which callers must tell apart from nullopt.
std::optional<TBytes> Base64Decode(const std::string& aText) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (aText.size() % 4 != 0) return std::nullopt;
  TBytes out;
  out.reserve(aText.size() / 4 * 3);
  for (std::size_t i = 0; i < aText.size(); i += 4) {
    std::uint32_t n = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = aText[i + j];
      std::uint32_t digit = 0;
      // Padding may stand just in the last two places of the final group. Elsewhere '=' is looked
      // up in the alphabet, not found, and refused.
      if (c == '=' && i + 4 == aText.size() && j >= 2) {
        ++padding;
      } else {
        const std::size_t at = kAlphabet.find(c);
        // The padding test rejects a digit after '=', as in "QQ=A".
        if (at == std::string::npos || padding > 0) return std::nullopt;
        digit = static_cast<std::uint32_t>(at);
      }
      // Padding shifts in a zero digit, so n spans 24 bits and the byte positions below hold for
      // short groups too. "QQ==" gives 0x410000, and with a padding of 2 just the byte 0x41 is
      // kept.
      n = (n << 6) | digit;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<std::int64_t> ParseISO8601(const std::string& aText) {
  // A number of milliseconds is what ISO8601Text writes for a time gmtime cannot show.
  if (!aText.empty() && aText.find_first_not_of("-0123456789") == std::string::npos) {
    try {
      return std::stoll(aText);
    } catch (const std::exception&) {
      // Reached when stoll finds no number, as for "-", or one too large for 64 bits.
      return std::nullopt;
    }
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0, used = 0;
  // The %n does not count towards the result, so a full match returns 7. It sets used only if the
  // final Z matched; otherwise used stays 0 and the length test fails. Since %2d also accepts a
  // single digit, the fixed length of 24 is what demands leading zeros.
  if (std::sscanf(aText.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &y, &mo, &d, &h, &mi, &sec, &ms, &used) !=
          7 ||
      static_cast<std::size_t>(used) != aText.size() || aText.size() != 24)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                         std::chrono::day{static_cast<unsigned>(d)}};
  // The calendar check refuses dates such as 30 February. A second of 60 is let through and rolls
  // over, so 23:59:60 equals midnight of the next day.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // For 1970-01-02T00:00:01.500Z, days is 1, so the minutes come to 1440, giving 86400000 + 1000 +
  // 500 = 86401500. The 64-bit days makes the large products 64-bit as well.
  return ((days * 24 + h) * 60 + mi) * 60000 + sec * 1000 + ms;
}

}  // namespace zeq
