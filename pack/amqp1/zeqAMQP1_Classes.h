// AMQP 1.0 type system and frame layer:
//  - TzeqAMQP1Exception, the exception class of the AMQP 1.0 units;
//  - TzeqAMQP1ByteArray, the reader and writer of every AMQP 1.0 type;
//  - the described-type bases (TzeqAMQP1Described, TzeqAMQP1RestrictedDescribed,
//    TzeqAMQP1DescribedList, TzeqAMQP1DescribedMap) and the generic field list;
//  - the frame: TzeqAMQP1Header, TzeqAMQP1ExtendedHeader, TzeqAMQP1FrameBody,
//    TzeqAMQP1Frame.
//
// Input from the wire is treated as hostile: every read checks the bytes that
// remain before it reads or allocates, nested values are decoded with a depth
// limit, and values the system does not model are consumed whole.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zeqByte_Classes.h"
#include "zeqClasses.h"
#include "zeqJSON.h"
#include "zeqSysUtils.h"

namespace zeq {

// ---------------------------------------------------------------------------
// Exception and enumerations

class TzeqAMQP1Exception : public Exception {
 public:
  explicit TzeqAMQP1Exception(const std::string& aMessage, int aCode = 0)
      : Exception(aMessage), FCode(aCode) {}
  int Code() const { return FCode; }

 private:
  int FCode;
};

enum TzeqAMQP1FrameType : std::uint8_t { amqp1ftAMQP, amqp1ftSASL };

// AMQP snd-settle-mode values.
enum TzeqAMQP1SenderSettleMode : std::uint8_t { amqp1ssmUnsettled, amqp1ssmSettled, amqp1ssmMixed };
// AMQP rcv-settle-mode values.
enum TzeqAMQP1ReceiverSettleMode : std::uint8_t { amqp1rsmFirst, amqp1rsmSecond };

// sasl-outcome codes.
enum TzeqAMQP1SaslCode : std::uint8_t {
  amqp1sascOk,
  amqp1sascAuth,
  amqp1sascSys,
  amqp1sascSysPerm,
  amqp1sascSysTemp
};
// The description reported for a sasl-outcome code; empty for unknown codes.
std::string SaslCodeText(TzeqAMQP1SaslCode aCode);

enum TzeqAMQP1DescribedListFieldType : std::uint8_t {
  amqp1dlftUnknown,
  amqp1dlftString,
  amqp1dlftSymbol,
  amqp1dlftSymbolMultiple,
  amqp1dlftInteger,
  amqp1dlftUInteger,
  amqp1dlftBoolean,
  amqp1dlftBinary,
  amqp1dlftMap,
  amqp1dlftObject
};

// Deepest nesting of lists, maps, arrays and described values accepted on reading.
inline constexpr int kAMQP1MaxNestingDepth = 64;
// Values without bytes of their own that one buffer may decode beyond one per
// byte (see TzeqAMQP1ByteArray::ChargeFreeValues).
inline constexpr std::uint64_t kAMQP1FreeValueAllowance = 1024;

// ---------------------------------------------------------------------------
// Generic name/value fields (symbol arrays, JSON views)

class TzeqAMQP1DescribedListField {
 public:
  TzeqAMQP1DescribedListFieldType DataType() const { return FDataType; }
  void SetDataType(TzeqAMQP1DescribedListFieldType aValue) { FDataType = aValue; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aValue) { FName = aValue; }
  const TBytes& ValueBinary() const { return FValueBinary; }
  void SetValueBinary(const TBytes& aValue) { FValueBinary = aValue; }
  bool ValueBoolean() const { return FValueBoolean; }
  void SetValueBoolean(bool aValue) { FValueBoolean = aValue; }
  std::int64_t ValueInteger() const { return FValueInteger; }
  void SetValueInteger(std::int64_t aValue) { FValueInteger = aValue; }
  std::uint64_t ValueUInteger() const { return FValueUInteger; }
  void SetValueUInteger(std::uint64_t aValue) { FValueUInteger = aValue; }
  // String, symbol, symbol-multiple and map values.
  const std::string& ValueString() const { return FValueString; }
  void SetValueString(const std::string& aValue) { FValueString = aValue; }

 private:
  friend class TzeqAMQP1DescribedListFields;
  TzeqAMQP1DescribedListFieldType FDataType = amqp1dlftUnknown;
  std::string FName;
  TBytes FValueBinary;
  bool FValueBoolean = false;
  std::int64_t FValueInteger = 0;
  std::string FValueString;
  std::uint64_t FValueUInteger = 0;
};

// Ordered list that owns its fields. Adding under an existing name replaces
// that field's type and value in place.
class TzeqAMQP1DescribedListFields {
 public:
  TzeqAMQP1DescribedListFields() = default;
  TzeqAMQP1DescribedListFields(const TzeqAMQP1DescribedListFields&) = delete;
  TzeqAMQP1DescribedListFields& operator=(const TzeqAMQP1DescribedListFields&) = delete;

  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  TzeqAMQP1DescribedListField* Items(int aIndex) const {
    return aIndex >= 0 && aIndex < Count() ? FItems[static_cast<std::size_t>(aIndex)].get() : nullptr;
  }
  TzeqAMQP1DescribedListField* operator[](int aIndex) const { return Items(aIndex); }

  // The first field named exactly aName, or a new amqp1dlftUnknown field
  // with that name appended at the end.
  TzeqAMQP1DescribedListField* GetField(const std::string& aName);
  TzeqAMQP1DescribedListField* AddString(const std::string& aName, const std::string& aValue);
  TzeqAMQP1DescribedListField* AddSymbol(const std::string& aName, const std::string& aValue);
  TzeqAMQP1DescribedListField* AddSymbolMultiple(const std::string& aName, const std::string& aValue);
  TzeqAMQP1DescribedListField* AddMap(const std::string& aName, const std::string& aValue);
  TzeqAMQP1DescribedListField* AddInteger(const std::string& aName, std::int64_t aValue);
  TzeqAMQP1DescribedListField* AddUInteger(const std::string& aName, std::uint64_t aValue);
  TzeqAMQP1DescribedListField* AddBoolean(const std::string& aName, bool aValue);
  TzeqAMQP1DescribedListField* AddBinary(const std::string& aName, const TBytes& aValue);
  TzeqAMQP1DescribedListField* AddObject(const std::string& aName);
  // Kept for completeness: adds nothing.
  void AddField() {}
  // Appends a field without looking its name up (the caller knows it is new).
  TzeqAMQP1DescribedListField* Append(const std::string& aName, TzeqAMQP1DescribedListFieldType aType);
  // Index of the first field whose text value equals aValue exactly, else -1.
  int IndexOf(const std::string& aValue) const;

  bool IsArray() const { return FIsArray; }
  void SetIsArray(bool aValue) { FIsArray = aValue; }
  // Compact JSON of the string, integer, unsigned-integer and boolean fields:
  // an object, or an array when IsArray is set.
  std::string AsJSON() const;

 private:
  std::vector<std::unique_ptr<TzeqAMQP1DescribedListField>> FItems;
  bool FIsArray = false;
};

class TzeqAMQP1DescriptorClass;
class TzeqAMQP1Described;
class TzeqAMQP1RestrictedDescribed;
class TzeqAMQP1DeliveryState;
class TzeqAMQP1Value;

// ---------------------------------------------------------------------------
// The AMQP 1.0 codec

class TzeqAMQP1ByteArray : public TzeqByteArray {
 public:
  using TzeqByteArray::TzeqByteArray;
  TzeqAMQP1ByteArray() = default;

  // Raw readers: a fixed width at the cursor, big-endian.
  std::uint8_t ReadUByte() { return ReadByte(); }
  std::uint8_t ReadByteType() { return ReadByte(); }
  std::uint8_t ReadUInt8() { return ReadByte(); }
  std::uint16_t ReadUShort() { return ReadBigEndian<std::uint16_t>(); }
  std::int16_t ReadShort() { return ReadBigEndian<std::int16_t>(); }
  std::uint32_t ReadUInt32() { return ReadBigEndian<std::uint32_t>(); }
  std::int32_t ReadInt32() { return ReadBigEndian<std::int32_t>(); }
  std::uint64_t ReadUInt64() { return ReadBigEndian<std::uint64_t>(); }
  std::int64_t ReadInt64() { return ReadBigEndian<std::int64_t>(); }
  float ReadFloat();
  double ReadDouble();

  // Readers of a value whose format code has been read already.
  bool ReadBoolean(std::uint8_t aFormatCode);
  std::uint32_t ReadUInt(std::uint8_t aFormatCode);
  std::uint64_t ReadULong(std::uint8_t aFormatCode);
  std::int32_t ReadInt(std::uint8_t aFormatCode);
  std::int64_t ReadLong(std::uint8_t aFormatCode);
  // The byte after 0x50 (ubyte) / the 2 bytes after 0x60 (ushort).
  std::uint8_t ReadUByteValue(std::uint8_t aFormatCode);
  std::uint16_t ReadUShortValue(std::uint8_t aFormatCode);
  TDateTime ReadTimestamp(std::uint8_t aFormatCode);
  std::string ReadDecimal(std::uint8_t aFormatCode);
  TBytes ReadBinary(std::uint8_t aFormatCode);
  // As ReadBinary; a vbin32 of at least aTakeOver bytes that ends the buffer
  // takes the buffer's storage over (moved, not copied) and leaves the
  // buffer empty: a large message body is never held twice.
  TBytes ReadBinaryOrRest(std::uint8_t aFormatCode, std::size_t aTakeOver);
  std::string ReadString(std::uint8_t aFormatCode);
  std::string ReadSymbol(std::uint8_t aFormatCode);
  // A map as compact JSON object text ("" for null or size 0, "{}" for no member).
  std::string ReadMap(std::uint8_t aFormatCode);
  // The element texts of a list.
  void ReadList(std::uint8_t aFormatCode, std::vector<std::string>& aList);
  // An array into aFields (cleared, marked as array): symbols and strings as
  // string fields named "0", "1", ...; integers, booleans and binaries as
  // fields of their type; other element types are skipped. The whole array is
  // always consumed.
  void ReadArray(std::uint8_t aFormatCode, TzeqAMQP1DescribedListFields& aFields);
  // Any value rendered as text.
  std::string ReadObject(std::uint8_t aFormatCode);
  // The 16 bytes of a uuid as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  std::string ReadUUID();
  // Reads a descriptor's format code; for a ulong descriptor its value, and
  // returns the table entry of that code (or nullptr); for a symbol its text,
  // and returns the entry of that symbolic name (or nullptr). Any other format
  // code returns nullptr having consumed only that byte.
  TzeqAMQP1DescriptorClass* ReadDescriptorClass();
  // After a 0x00: reads the descriptor and the described value into aObject.
  // Returns aObject, or nullptr when the descriptor is not in the table, in
  // which case the whole described value is skipped. With aObject nullptr the
  // value is skipped and nullptr returned.
  TzeqAMQP1Described* ReadDescribedList(TzeqAMQP1Described* aObject);
  // After a 0x00: reads the descriptor, creates the registered class for it
  // and reads the value into it. The caller owns the result; nullptr (the
  // value skipped whole) when the descriptor is not in the table.
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> ReadDescribedList();
  // Consumes a whole value of the given format code by its encoded size.
  // Raises "Invalid Format Code: %d." for a byte that is not a format code.
  void SkipValue(std::uint8_t aFormatCode);

  // Writers. aMandatory false: an absent value (zero, empty, false) is null
  // (0x40). aSmallEncoding true allows the compact encodings.
  void WriteUInt(std::uint32_t aValue, bool aSmallEncoding, bool aMandatory);
  void WriteUInt32(std::uint32_t aValue, bool aMandatory);
  void WriteUInt16(std::uint16_t aValue, bool aMandatory);
  void WriteUInt8(std::uint8_t aValue);
  void WriteUByte(std::uint8_t aValue, bool aHeader);
  void WriteByteType(std::uint8_t aValue) { WriteByte(aValue); }
  void WriteULong(std::uint64_t aValue, bool aSmallEncoding, bool aMandatory);
  void WriteULong(std::uint64_t aValue);
  void WriteSmallULong(std::uint8_t aValue);
  void WriteInt(std::int32_t aValue, bool aSmallEncoding, bool aMandatory);
  void WriteInt32(std::int32_t aValue, bool aMandatory);
  void WriteInt8(std::int8_t aValue);
  void WriteLong(std::int64_t aValue);
  void WriteFloat(float aValue);
  void WriteDouble(double aValue);
  void WriteBoolean(bool aValue, bool aSmallEncoding, bool aMandatory);
  void WriteTimestamp(TDateTime aValue, bool aMandatory);
  void WriteDecimal(const TBytes& aValue);
  void WriteBinary(const TBytes& aValue, bool aSmallEncoding, bool aMandatory);
  void WriteString(const std::string& aValue, bool aSmallEncoding, bool aMandatory);
  void WriteSymbol(const std::string& aValue, bool aSmallEncoding, bool aMandatory);
  // aValue: JSON object text. The keys go out as strings, or with
  // aSymbolKeys as symbols (maps typed as fields, annotations or a filter-set).
  void WriteMap(const std::string& aValue, bool aSmallEncoding, bool aMandatory, bool aSymbolKeys = false);
  void WriteArray(const TzeqAMQP1DescribedListFields& aValue);

  // Raw writers, without format code.
  void _WriteUInt8(std::uint8_t aValue) { WriteByte(aValue); }
  void _WriteUInt16(std::uint16_t aValue) { WriteBigEndian<2>(aValue); }
  void _WriteUInt32(std::uint32_t aValue) { WriteBigEndian<4>(aValue); }
  void _WriteInt8(std::int8_t aValue) { WriteByte(static_cast<std::uint8_t>(aValue)); }
  void _WriteInt32(std::int32_t aValue) { WriteBigEndian<4>(static_cast<std::uint32_t>(aValue)); }
  void _WriteInt64(std::int64_t aValue) { WriteBigEndian<8>(static_cast<std::uint64_t>(aValue)); }
  void _WriteULong(std::uint64_t aValue) { WriteBigEndian<8>(aValue); }
  void _WriteSmallULong(std::uint8_t aValue) { WriteByte(aValue); }

  // Nesting depth of the value being decoded.
  int Depth() const { return FDepth; }

  // Decoded values that take no bytes of their own (the elements of an array
  // of null, true, false, 0 or list0; the descriptor an array repeats for
  // each of its elements) are counted against a budget proportional to the
  // buffer: kAMQP1FreeValueAllowance plus one per byte of content. Charges
  // aCount such values; raises "Too Many Values: %d." past the budget, before
  // anything is allocated for them. Every other value takes at least one byte,
  // so what decoding one buffer creates stays a small multiple of its size.
  void ChargeFreeValues(std::uint64_t aCount);
  // Starts the budget again (a buffer refilled with new content).
  void ResetFreeValues() { FFreeValues = 0; }

  // Counts one level of nesting while it lives; raises past the limit.
  class TDepthGuard {
   public:
    explicit TDepthGuard(TzeqAMQP1ByteArray& aBytes);
    ~TDepthGuard() { --FBytes.FDepth; }
    TDepthGuard(const TDepthGuard&) = delete;
    TDepthGuard& operator=(const TDepthGuard&) = delete;

   private:
    TzeqAMQP1ByteArray& FBytes;
  };

 private:
  // Length (1 or 4 bytes by aWide) of a variable-width value, checked
  // against what remains.
  std::uint32_t ReadLength(bool aWide);
  std::string ReadUTF8(std::uint8_t aFormatCode, std::uint8_t aShort, std::uint8_t aLong);
  void WriteVariable(const std::uint8_t* aData, std::size_t aCount, std::uint8_t aShort, std::uint8_t aLong,
                     bool aSmallEncoding);
  std::string ReadListText(std::uint8_t aFormatCode);
  // Raises when the text of a value outgrows a bound proportional to the input.
  void CheckTextSize(const std::string& aText) const;

  int FDepth = 0;
  std::uint64_t FFreeValues = 0;
};

// ---------------------------------------------------------------------------
// Described types

// One entry of the descriptor table: the numeric code (the domain, the high
// 32 bits, is zero for every code the system knows) and the symbolic name.
class TzeqAMQP1DescriptorClass {
 public:
  TzeqAMQP1DescriptorClass(std::uint8_t aCode, std::string aName) : FCode(aCode), FName(std::move(aName)) {}
  virtual ~TzeqAMQP1DescriptorClass() = default;
  TzeqAMQP1DescriptorClass(const TzeqAMQP1DescriptorClass&) = delete;
  TzeqAMQP1DescriptorClass& operator=(const TzeqAMQP1DescriptorClass&) = delete;
  std::uint8_t Code() const { return FCode; }
  const std::string& Name() const { return FName; }

 protected:
  std::uint8_t FCode;
  std::string FName;
};

// Root of every composite: the constructor 0x00, a descriptor and a body.
class TzeqAMQP1Described {
 public:
  TzeqAMQP1Described() = default;
  virtual ~TzeqAMQP1Described() = default;
  TzeqAMQP1Described(const TzeqAMQP1Described&) = delete;
  TzeqAMQP1Described& operator=(const TzeqAMQP1Described&) = delete;

  // Reads the body; the caller has consumed the constructor 0x00 and the descriptor.
  void Read(TzeqAMQP1ByteArray& aBytes) { DoRead(aBytes); }
  // The complete encoding: constructor, descriptor, body and trailer.
  TBytes Write();
  // Appends the complete encoding to aOut (no intermediate buffer).
  void WriteTo(TzeqAMQP1ByteArray& aOut);

  // The descriptor code of the class (0 for the root).
  virtual std::uint8_t DescriptorCode() const { return 0; }
  // After reading: the body's format code.
  std::uint8_t FormatCode() const { return FFormatCode; }
  std::int32_t NumFields() const { return FNumFields; }
  // The value as text, as a described value inside a map or list renders.
  virtual std::string AsText() const { return {}; }
  // The value as a delivery state, nullptr for any other kind; and whether
  // it is an outcome (a terminal state). Virtual rather than dynamic_cast:
  // every disposition and many transfers decode one.
  virtual TzeqAMQP1DeliveryState* AsDeliveryState() { return nullptr; }
  virtual bool IsOutcome() const { return false; }

 protected:
  // Fills in the list header after the fields are written; nothing here.
  virtual void DoWriteListHeader(bool aSmallEncoding) { (void)aSmallEncoding; }
  // Reads the body's format code into FFormatCode; subclasses read the rest.
  virtual void DoRead(TzeqAMQP1ByteArray& aBytes);
  // Writes the constructor and the descriptor and notes FOffset; subclasses
  // then write the body into Out().
  virtual void DoWrite();
  // Writes what follows the body; nothing here.
  virtual void DoWriteTrailer() {}
  // The output of the write in progress.
  TzeqAMQP1ByteArray& Out() { return *FByteArray; }

  // While writing: position in the output just after the descriptor.
  std::int32_t FOffset = 0;
  // While writing: the output buffer (not owned; set by Write / WriteTo).
  TzeqAMQP1ByteArray* FByteArray = nullptr;
  // After reading: the body's format code (always 0x00 is written first).
  std::uint8_t FFormatCode = 0x00;
  // Number of fields of a composite list, fixed by each class's constructor.
  std::int32_t FNumFields = 0;
};

// The type that a frame body holds.
class TzeqAMQP1RestrictedDescribed : public TzeqAMQP1Described {};

// ---------------------------------------------------------------------------
// Field tables: each list class declares its fields once, as a table of rows
// in its source file; writing, reading and the trace rendering all go
// through the rows.

class TzeqAMQP1DescribedList;
class TzeqAMQP1FrameError;
class TzeqAMQP1FrameSource;
class TzeqAMQP1FrameTarget;
class TzeqAMQP1FieldCodec;

// Whether a field whose value is zero, false or empty goes out as null.
enum TzeqAMQP1FieldUse : std::uint8_t {
  amqp1fuOptional,  // as null: the field is absent
  amqp1fuMandatory  // as that value
};

// One row of a field table. The row's place in the table is the field's
// index in the list.
struct TzeqAMQP1Field {
  // The AMQP name, under which traces show the field.
  const char* Name;
  TzeqAMQP1FieldUse Use;
  // Hands the member that holds the field to the codec call of its type
  // (TzeqAMQP1FieldCodec), which writes, reads or renders it.
  void (*Visit)(TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList);
  // For a field that depends on others: when set and false for the list
  // being written, the field goes out as null whatever its value.
  bool (*Written)(const TzeqAMQP1DescribedList& aList) = nullptr;

  // Written for a field that is read and shown but never sent.
  static bool Never(const TzeqAMQP1DescribedList& aList) {
    (void)aList;
    return false;
  }
};

// The codec calls of the field tables, one per kind of field: each writes,
// reads or renders the member it is given, as the pass that
// TzeqAMQP1DescribedList runs over the table asks. Every write honours the
// row's Use; every rendering shows the field only when it carries a value
// (see TzeqAMQP1DescribedList::TraceFields).
class TzeqAMQP1FieldCodec {
 public:
  // A read pass: the field came, not null.
  bool Reading() const { return FMode == fcmRead; }

  // Text: a string; a symbol; a value read as its text and written as a
  // string, shown as JSON when it is an array or object (the multiple-symbol
  // fields); a map kept as JSON object text, keyed by symbols (fields,
  // annotations, filter-sets) or by strings.
  void String(std::string& aValue);
  void Symbol(std::string& aValue);
  void Object(std::string& aValue);
  void Map(std::string& aValue);
  void StringKeyMap(std::string& aValue);
  // Binaries: shown as hexadecimal; credentials shown as "***" (Secret
  // always, Credentials only when not empty).
  void Binary(TBytes& aValue);
  void Secret(TBytes& aValue);
  void Credentials(TBytes& aValue);
  // A boolean; a role, shown as "sender" or "receiver".
  void Boolean(bool& aValue);
  void Role(bool& aValue);
  // A ubyte, and the ubytes shown by name (a value without one as its number).
  void UByte(std::uint8_t& aValue);
  void SenderSettleMode(TzeqAMQP1SenderSettleMode& aValue);
  void ReceiverSettleMode(TzeqAMQP1ReceiverSettleMode& aValue);
  void SaslCode(TzeqAMQP1SaslCode& aValue);
  // Unsigned numbers in their smallest encoding; UIntWide always in 5 bytes.
  void UShort(std::uint16_t& aValue);
  void UInt(std::uint32_t& aValue);
  void UIntWide(std::uint32_t& aValue);
  void ULong(std::uint64_t& aValue);
  // A timestamp, shown as milliseconds since the Unix epoch.
  void Timestamp(TDateTime& aValue);
  // A message-id or correlation-id: the typed value when it is not null,
  // else the text as a string; read into both; shown as the text.
  void Id(TzeqAMQP1Value& aValue, std::string& aText);
  // A map that may carry what JSON cannot (described values, as a filter-set
  // does): the typed value when it is not null, else the JSON object text
  // keyed by symbols (as Map); read as the text.
  void TypedMap(TzeqAMQP1Value& aValue, std::string& aText);
  // An error record: null when there is none or it is empty; read into the
  // record, created when there is none.
  void Error(std::unique_ptr<TzeqAMQP1FrameError>& aValue);
  // A terminus: always written (a default one, created, when there is none).
  void Source(std::unique_ptr<TzeqAMQP1FrameSource>& aValue);
  void Target(std::unique_ptr<TzeqAMQP1FrameTarget>& aValue);
  // A delivery state: aValue written (null for none) and shown. A read pass
  // returns the state read (an outcome only, with aOutcomeOnly; nullptr for
  // another described value); the row keeps it as its class owns states.
  std::unique_ptr<TzeqAMQP1DeliveryState> State(TzeqAMQP1DeliveryState* aValue, bool aOutcomeOnly);

 private:
  friend class TzeqAMQP1DescribedList;
  enum TMode : std::uint8_t { fcmWrite, fcmRead, fcmTrace };

  TzeqAMQP1FieldCodec(TMode aMode, TzeqAMQP1ByteArray* aBytes, nlohmann::ordered_json* aTrace)
      : FMode(aMode), FBytes(aBytes), FTrace(aTrace) {}
  bool Mandatory() const { return FField->Use == amqp1fuMandatory; }
  // A trace pass: whether the field carries a value (aSet: it is not zero,
  // false or empty), and adding it under its name.
  bool Shown(bool aSet) const { return FWasRead ? FCame : Mandatory() || aSet; }
  void Put(nlohmann::ordered_json aValue);

  TMode FMode;
  TzeqAMQP1ByteArray* FBytes;      // write: the output; read: the input
  nlohmann::ordered_json* FTrace;  // trace: the object the fields go to
  const TzeqAMQP1Field* FField = nullptr;
  std::int32_t FIndex = 0;
  std::uint8_t FFormatCode = 0;  // read: the field's format code (not null)
  bool FWasRead = false;         // trace: the list was read from the wire
  bool FCame = false;            // trace: ... and this field came, not null
};

// A field-table row's Visit (see TzeqAMQP1Field): hands member aMember of
// aClass to the codec call aCall. Written inside a member function of aClass,
// which gives the row its access to the member.
#define ZEQ_AMQP1_VISIT(aClass, aCall, aMember)                    \
  [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) { \
    aCodec.aCall(static_cast<aClass&>(aList).aMember);             \
  }
// The same, and sets the flag aCame when the field is read (it came, not null).
#define ZEQ_AMQP1_VISIT_NOTED(aClass, aCall, aMember, aCame)       \
  [](TzeqAMQP1FieldCodec& aCodec, TzeqAMQP1DescribedList& aList) { \
    aClass& list = static_cast<aClass&>(aList);                    \
    aCodec.aCall(list.aMember);                                    \
    if (aCodec.Reading()) list.aCame = true;                       \
  }

// List-bodied composites. Every field is written, null when absent, so a list
// always carries exactly NumFields elements; the smallest header that fits is
// chosen (list0 for a class without fields).
class TzeqAMQP1DescribedList : public TzeqAMQP1RestrictedDescribed {
 public:
  // Compact JSON object of Fields (string, symbol, integer, unsigned,
  // boolean, binary as hexadecimal, map as its JSON text).
  virtual std::string AsJSON() const;
  // Element count and size read.
  std::int32_t Count() const { return FCount; }
  std::uint32_t Size() const { return FSize; }
  TzeqAMQP1DescribedListFields& Fields();
  std::string AsText() const override { return AsJSON(); }

  // For protocol traces: adds to aOut (a JSON object) the fields that carry
  // a value, in list order under their AMQP names. Numbers and booleans go
  // as such, symbols and strings as strings, binaries as hexadecimal, maps
  // and arrays as JSON. A list read from the wire shows the fields that came
  // and were not null; one built here the fields its DoWrite does not write
  // as null. Here: the rows of FieldTable, under their names; a class
  // without a table adds its own. Credentials are never added.
  virtual void TraceFields(nlohmann::ordered_json& aOut) const;
  // The JSON object of TraceFields.
  nlohmann::ordered_json TraceObject() const;
  // {"<name>": TraceObject}, the name that of the descriptor ("accepted",
  // "rejected", ...): how a delivery state shows as the value of a field.
  nlohmann::ordered_json TraceDescribed() const;
  // The class's fields, in list order (empty: the class writes, reads and
  // renders its fields itself). With a table, DoWrite writes every row,
  // DoReadField reads by it and TraceFields renders it.
  virtual std::span<const TzeqAMQP1Field> FieldTable() const { return {}; }

 protected:
  void DoWriteListHeader(bool aSmallEncoding) override;
  void DoRead(TzeqAMQP1ByteArray& aBytes) override;
  void DoWrite() override;
  // Reads one field whose format code (not null) has been read: here, by the
  // row of FieldTable at aIndex. An index the class does not know raises
  // "Invalid Index Value: %d.".
  virtual void DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex, std::uint8_t aFormatCode);
  [[noreturn]] static void RaiseInvalidIndex(std::int32_t aIndex);

  // Whether field aIndex carries a value: after reading, whether it came and
  // was not null; on a list built here, aWritten (whether DoWrite writes a
  // value rather than null).
  bool HasValue(std::int32_t aIndex, bool aWritten) const {
    return FRead ? aIndex < 32 && ((FPresent >> aIndex) & 1u) != 0 : aWritten;
  }

  std::int32_t FCount = 0;
  std::unique_ptr<TzeqAMQP1DescribedListFields> FFields;
  std::uint32_t FSize = 0;
  // After reading: bit i is set when field i came and was not null.
  std::uint32_t FPresent = 0;
  bool FRead = false;
};

// Map-bodied composites. JSONValue() is the map as JSON object text, every
// key and value as its text; Map() the map with its types. Either may be
// set: a JSON text set goes out with the types the JSON has (strings,
// numbers, booleans), a typed map set or read goes out as it is.
class TzeqAMQP1DescribedMap : public TzeqAMQP1RestrictedDescribed {
 public:
  TzeqAMQP1DescribedMap();
  ~TzeqAMQP1DescribedMap() override;
  const std::string& JSONValue() const { return FJSONValue; }
  void SetJSONValue(const std::string& aValue);
  std::string AsText() const override { return FJSONValue; }
  // Whether the keys are written as symbols: annotations and footers are
  // keyed by symbols, application-properties by strings.
  virtual bool SymbolKeys() const { return true; }
  // The map with its types (an empty map when none was set).
  TzeqAMQP1Value Map() const;
  // aValue: a map (null for none).
  void SetMap(const TzeqAMQP1Value& aValue);

 protected:
  void DoRead(TzeqAMQP1ByteArray& aBytes) override;
  void DoWrite() override;

  std::string FJSONValue;
  std::unique_ptr<TzeqAMQP1Value> FMap;  // set: the map as read or set, what goes out
};

// A class reference of the frame registry: the descriptor code it decodes and
// its factory (the virtual constructor).
struct TzeqAMQP1FrameClass {
  std::uint8_t DescriptorCode = 0;
  const char* ClassName = "";
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> (*Create)() = nullptr;

  template <class T>
  static TzeqAMQP1FrameClass Of(const char* aClassName) {
    return {T().DescriptorCode(), aClassName,
            []() -> std::unique_ptr<TzeqAMQP1RestrictedDescribed> { return std::make_unique<T>(); }};
  }
};

// ---------------------------------------------------------------------------
// Frame layer

// The 8-byte frame header. A new or cleared header has size 0, doff 2,
// type AMQP, channel 0.
class TzeqAMQP1Header {
 public:
  void Clear() { *this = TzeqAMQP1Header(); }
  // Reads size (4 bytes), doff (1), type (1) and channel (2).
  void Read(TzeqAMQP1ByteArray& aBytes);
  TBytes Write() const;
  void WriteTo(TzeqAMQP1ByteArray& aOut) const;

  std::uint32_t Size() const { return FSize; }
  void SetSize(std::uint32_t aValue) { FSize = aValue; }
  std::uint32_t Doff() const { return FDoff; }
  void SetDoff(std::uint32_t aValue) { FDoff = aValue; }
  TzeqAMQP1FrameType FrameType() const { return FFrameType; }
  void SetFrameType(TzeqAMQP1FrameType aValue) { FFrameType = aValue; }
  std::uint16_t Channel() const { return FChannel; }
  void SetChannel(std::uint16_t aValue) { FChannel = aValue; }

 private:
  std::uint16_t FChannel = 0;
  std::uint32_t FDoff = 2;
  std::uint32_t FSize = 0;
  TzeqAMQP1FrameType FFrameType = amqp1ftAMQP;
};

// The extended header: never written; its bytes are skipped on reading.
class TzeqAMQP1ExtendedHeader {
 public:
  void Read(TzeqByteArray& aBytes, std::int64_t aSize) { aBytes.Skip(aSize); }
  TBytes Write() const { return {}; }
};

// The frame body: one described performative (or none, for the empty frame).
class TzeqAMQP1FrameBody {
 public:
  TzeqAMQP1FrameBody() = default;
  TzeqAMQP1FrameBody(const TzeqAMQP1FrameBody&) = delete;
  TzeqAMQP1FrameBody& operator=(const TzeqAMQP1FrameBody&) = delete;

  TzeqAMQP1RestrictedDescribed* Command() const { return FCommand; }
  // The command as a concrete class, or nullptr when it is another one.
  template <class T>
  T* CommandAs() const {
    return dynamic_cast<T*>(FCommand);
  }
  // Sets the performative; the body does not own it (the caller keeps it
  // alive while the frame is used).
  void SetCommand(TzeqAMQP1RestrictedDescribed* aCommand);
  // Sets the performative and takes ownership: it is freed with the body.
  void SetCommandAndFreeOnDestroy(std::unique_ptr<TzeqAMQP1RestrictedDescribed> aCommand);
  // Ownership hand-over of a raw pointer made with new: the body frees it.
  void SetCommandAndFreeOnDestroy(TzeqAMQP1RestrictedDescribed* aCommand) {
    SetCommandAndFreeOnDestroy(std::unique_ptr<TzeqAMQP1RestrictedDescribed>(aCommand));
  }
  bool FreeCommandOnDestroy() const { return FFreeCommandOnDestroy; }
  // Hands an owned command over to the caller (nullptr when not owned).
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> ExtractCommand();

  // Reads aSize body bytes: nothing for 0; else one format code, and for a
  // described value (0x00) the performative chosen by its descriptor.
  void Read(TzeqAMQP1ByteArray& aBytes, std::int64_t aSize);
  // The command's encoding; no bytes without a command.
  TBytes Write();
  void WriteTo(TzeqAMQP1ByteArray& aOut);

 private:
  bool FFreeCommandOnDestroy = false;
  TzeqAMQP1RestrictedDescribed* FCommand = nullptr;
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> FOwnedCommand;
};

// One frame: header, extended header, body, and for a received frame the
// bytes it was read from (the transfer payload follows the performative).
class TzeqAMQP1Frame {
 public:
  TzeqAMQP1Frame() = default;
  TzeqAMQP1Frame(const TzeqAMQP1Frame&) = delete;
  TzeqAMQP1Frame& operator=(const TzeqAMQP1Frame&) = delete;
  virtual ~TzeqAMQP1Frame() = default;

  TzeqAMQP1Header& Header() { return FHeader; }
  TzeqAMQP1ExtendedHeader& ExtendedHeader() { return FExtendedHeader; }
  TzeqAMQP1FrameBody& Body() { return FBody; }
  // Set by a session that takes the received frame over (it frees it later).
  bool Async() const { return FAsync; }
  void SetAsync(bool aValue) { FAsync = aValue; }

  // Decodes one frame from the aSize bytes at aBytes' cursor and consumes
  // them; returns the frame header's size field.
  std::uint32_t Read(TzeqByteArray& aBytes, std::int64_t aSize);
  // Decodes one frame from exactly its bytes, taking them over without a copy.
  std::uint32_t Read(TBytes aFrameBytes);
  // The frame's bytes (the size field filled in and stored in the header).
  TBytes Write();
  // Appends the frame's bytes to aOut.
  void WriteTo(TzeqAMQP1ByteArray& aOut);
  // The bytes of a received frame after the performative (the transfer payload).
  TBytes GetRemainingBytes() const;
  std::span<const std::uint8_t> RemainingSpan() const { return FBytesRead.RemainingSpan(); }
  // Drops the read buffer.
  void Clear() { FBytesRead.Clear(); }
  TzeqAMQP1ByteArray& BytesRead() { return FBytesRead; }

 private:
  std::uint32_t DoReadFrame();

  TzeqAMQP1Header FHeader;
  TzeqAMQP1ExtendedHeader FExtendedHeader;
  TzeqAMQP1FrameBody FBody;
  TzeqAMQP1ByteArray FBytesRead;
  bool FAsync = false;
};

// True for every format code of the AMQP 1.0 type system (0x00 included).
bool IsAMQP1FormatCode(std::uint8_t aValue);
// Raises TzeqAMQP1Exception "Invalid Format Code: %d.".
[[noreturn]] void RaiseInvalidFormatCode(std::uint8_t aFormatCode);
// Reads the one-byte constructor in front of a value; raises
// "Invalid Format Code: %d." with 0 when no byte is left. Inline: it runs
// once per value decoded.
inline std::uint8_t ReadFormatCode(TzeqAMQP1ByteArray& aBytes) {
  if (!aBytes.HasData(1)) RaiseInvalidFormatCode(0);
  return aBytes.ReadByte();
}

// Helpers shared by the codec's units.
// Appends aValue as a JSON string (as the JSON document prints it).
void AppendJSONString(std::string& aOut, const std::string& aValue);
// Appends the UTF-8 of one code point; U+FFFD for surrogates and values
// beyond U+10FFFF.
void AppendCodePoint(std::string& aOut, std::uint32_t aCode);
// Fills a 9-byte compound header placeholder written at aStart (constructor,
// 4-byte size, 4-byte count) for the bytes written after it: the short form
// (moving the content 6 bytes down) when allowed and it fits, else the long one.
void PatchCompoundHeader(TzeqAMQP1ByteArray& aBytes, std::int32_t aStart, std::uint32_t aCount,
                         std::uint8_t aShort, std::uint8_t aLong, bool aSmallEncoding);
// After a 0x00 inside a value: the text of the described value (the JSON
// view of the object built for it), or empty with the value skipped whole
// when its descriptor is not in the table.
std::string ReadDescribedText(TzeqAMQP1ByteArray& aBytes);

}  // namespace zeq
