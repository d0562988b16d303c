// A typed AMQP 1.0 value: any value of the type system (null, the scalar
// types, binary, string, symbol, list, map, array, described), as it was on
// the wire, with its encoder and decoder.
//
//   TzeqAMQP1Value v = TzeqAMQP1Value::Map({TzeqAMQP1Value::Symbol("x-opt-k"), TzeqAMQP1Value::Long(7)});
//   TzeqAMQP1ByteArray out;
//   v.Write(out);                               // c1 .. a3 07 "x-opt-k" 55 07
//   out.Seek(0);
//   TzeqAMQP1Value back = TzeqAMQP1Value::Read(out);   // back == v
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zeqAMQP1_Classes.h"

namespace zeq {

enum TzeqAMQP1ValueType : std::uint8_t {
  amqp1vtNull,
  amqp1vtBoolean,
  amqp1vtUByte,
  amqp1vtUShort,
  amqp1vtUInt,
  amqp1vtULong,
  amqp1vtByte,
  amqp1vtShort,
  amqp1vtInt,
  amqp1vtLong,
  amqp1vtFloat,
  amqp1vtDouble,
  amqp1vtDecimal32,
  amqp1vtDecimal64,
  amqp1vtDecimal128,
  amqp1vtChar,
  amqp1vtTimestamp,
  amqp1vtUUID,
  amqp1vtBinary,
  amqp1vtString,
  amqp1vtSymbol,
  amqp1vtList,
  amqp1vtMap,
  amqp1vtArray,
  amqp1vtDescribed
};

// The name of a type as the AMQP type system spells it ("ulong", "symbol").
const char* AMQP1ValueTypeName(TzeqAMQP1ValueType aType);

class TzeqAMQP1Value {
 public:
  using TItems = std::vector<TzeqAMQP1Value>;

  // Null.
  TzeqAMQP1Value() = default;

  static TzeqAMQP1Value Boolean(bool aValue);
  static TzeqAMQP1Value UByte(std::uint8_t aValue);
  static TzeqAMQP1Value UShort(std::uint16_t aValue);
  static TzeqAMQP1Value UInt(std::uint32_t aValue);
  static TzeqAMQP1Value ULong(std::uint64_t aValue);
  static TzeqAMQP1Value Byte(std::int8_t aValue);
  static TzeqAMQP1Value Short(std::int16_t aValue);
  static TzeqAMQP1Value Int(std::int32_t aValue);
  static TzeqAMQP1Value Long(std::int64_t aValue);
  static TzeqAMQP1Value Float(float aValue);
  static TzeqAMQP1Value Double(double aValue);
  // The 4, 8 or 16 bytes of an IEEE 754 decimal, as they are encoded.
  static TzeqAMQP1Value Decimal(const TBytes& aBytes);
  // A UTF-32 code point.
  static TzeqAMQP1Value Char(std::uint32_t aValue);
  // Milliseconds since the Unix epoch.
  static TzeqAMQP1Value Timestamp(std::int64_t aValue);
  static TzeqAMQP1Value UUID(const std::array<std::uint8_t, 16>& aValue);
  static TzeqAMQP1Value Binary(TBytes aValue);
  static TzeqAMQP1Value String(std::string aValue);
  static TzeqAMQP1Value Symbol(std::string aValue);
  static TzeqAMQP1Value List(TItems aItems);
  // Keys and values alternate: key 0, value 0, key 1, value 1, ...
  static TzeqAMQP1Value Map(TItems aKeysAndValues);
  // Elements of one type; aElementType says the type of an empty array.
  static TzeqAMQP1Value Array(TItems aItems, TzeqAMQP1ValueType aElementType = amqp1vtNull);
  static TzeqAMQP1Value Described(TzeqAMQP1Value aDescriptor, TzeqAMQP1Value aValue);

  TzeqAMQP1ValueType Type() const { return FType; }
  bool IsNull() const { return FType == amqp1vtNull; }

  // The value of the scalar types: AsBoolean for boolean; AsInt64 for the
  // signed integers and timestamp; AsUInt64 for the unsigned ones and char;
  // AsDouble for float and double (and any integer).
  bool AsBoolean() const { return FBits != 0; }
  std::int64_t AsInt64() const { return static_cast<std::int64_t>(FBits); }
  std::uint64_t AsUInt64() const { return FBits; }
  double AsDouble() const;
  // The text of a string or symbol.
  const std::string& Text() const { return FText; }
  // The bytes of a binary, uuid or decimal.
  const TBytes& Bytes() const { return FBytes; }
  // The elements of a list or array; a map's keys and values alternating; a
  // described value's descriptor and value.
  const TItems& Items() const { return FItems; }
  TItems& Items() { return FItems; }
  // The element type of an array.
  TzeqAMQP1ValueType ElementType() const { return FElementType; }
  // For a map: the value of the first key that is a string or symbol with
  // text aKey, or nullptr.
  const TzeqAMQP1Value* Find(const std::string& aKey) const;

  bool operator==(const TzeqAMQP1Value& aOther) const;
  bool operator!=(const TzeqAMQP1Value& aOther) const { return !(*this == aOther); }

  // Reads one value (format code and data) at the cursor.
  static TzeqAMQP1Value Read(TzeqAMQP1ByteArray& aBytes);
  // Reads the data of a value whose format code has been read.
  static TzeqAMQP1Value Read(TzeqAMQP1ByteArray& aBytes, std::uint8_t aFormatCode);
  // Writes the value in its most compact encoding.
  void Write(TzeqAMQP1ByteArray& aOut) const;

  // The value as JSON: null, booleans, numbers, strings, lists and maps
  // keyed by strings or symbols as themselves; what JSON has no type for is
  // an object with one member naming the type: {"binary":"<base64>"},
  // {"symbol":"..."}, {"uuid":"..."}, {"char":"..."}, {"decimal64":"<hex>"},
  // {"described":{"descriptor":...,"value":...}}, {"map":[[key,value],...]}
  // for a map with other keys, {"float":"NaN"} for a number JSON cannot
  // carry. Timestamps are ISO 8601 UTC text ("2026-12-16T05:21:17.123Z").
  nlohmann::ordered_json ToJSON() const;
  // The value as JSON, exactly, so that FromJSON gives it back: null,
  // booleans, longs, doubles, strings and lists as themselves, a map keyed by
  // strings (symbols with aSymbolKeys, as annotations are) as an object;
  // every other type as an object with one member naming it: {"int":7},
  // {"ubyte":1}, {"float":1.5}, {"binary":"<base64>"}, {"symbol":"..."},
  // {"uuid":"..."}, {"char":"..."}, {"decimal64":"<hex>"},
  // {"timestamp":"2026-12-16T05:21:17.123Z"}, {"described":{"descriptor":...,
  // "value":...}}, {"map":[[key,value],...]} for a map with other keys, and
  // {"array":[...],"of":"int"}; {"double":"NaN"} for a number JSON cannot carry.
  nlohmann::ordered_json ToTypedJSON(bool aSymbolKeys = false) const;
  // The value ToTypedJSON wrote; raises "Invalid JSON value for an AMQP <type>: ..."
  // for JSON that names no value.
  static TzeqAMQP1Value FromJSON(const nlohmann::ordered_json& aValue, bool aSymbolKeys = false);

 private:
  // ToJSON (aTyped false) and ToTypedJSON.
  nlohmann::ordered_json JSON(bool aTyped, bool aSymbolKeys) const;
  // The format code Write uses for this value as an array element.
  std::uint8_t ElementCode() const;
  void WriteData(TzeqAMQP1ByteArray& aOut, std::uint8_t aCode) const;
  // A list's or map's encoded items; an array's constructor and elements.
  void EncodeItems(TzeqAMQP1ByteArray& aOut) const;

  TzeqAMQP1ValueType FType = amqp1vtNull;
  TzeqAMQP1ValueType FElementType = amqp1vtNull;
  std::uint64_t FBits = 0;  // booleans, integers, char, timestamp, float/double bit patterns
  std::string FText;
  TBytes FBytes;
  TItems FItems;
};

// Base64 (RFC 4648, with padding).
std::string Base64Encode(const TBytes& aBytes);
// "2026-12-16T05:21:17.123Z" for milliseconds since the Unix epoch.
std::string ISO8601Text(std::int64_t aUnixMs);
// The bytes of Base64Encode's text; nothing for text that is not base64.
std::optional<TBytes> Base64Decode(const std::string& aText);
// The milliseconds of ISO8601Text's text; nothing for other text.
std::optional<std::int64_t> ParseISO8601(const std::string& aText);

}  // namespace zeq
