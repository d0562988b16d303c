// Described types, the generic field list and the descriptor readers.
#include "zeqAMQP1_Classes.h"

#include "zeqAMQP1_Descriptors.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Value.h"

namespace zeq {

std::string SaslCodeText(TzeqAMQP1SaslCode aCode) {
  switch (aCode) {
    case amqp1sascOk:
      return "Connection authentication succeeded.";
    case amqp1sascAuth:
      return "Connection authentication failed due to an unspecified problem with the supplied credentials.";
    case amqp1sascSys:
      return "Connection authentication failed due to a system error.";
    case amqp1sascSysPerm:
      return "Connection authentication failed due to a system error that is unlikely to be corrected "
             "without "
             "intervention.";
    case amqp1sascSysTemp:
      return "Connection authentication failed due to a transient system error.";
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------
// TzeqAMQP1DescribedListFields

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::GetField(const std::string& aName) {
  for (const auto& f : FItems)
    if (f->FName == aName) return f.get();
  return Append(aName, amqp1dlftUnknown);
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::Append(const std::string& aName,
                                                                  TzeqAMQP1DescribedListFieldType aType) {
  auto field = std::make_unique<TzeqAMQP1DescribedListField>();
  field->FName = aName;
  field->FDataType = aType;
  FItems.push_back(std::move(field));
  return FItems.back().get();
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddString(const std::string& aName,
                                                                     const std::string& aValue) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftString;
  f->FValueString = aValue;
  return f;
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddSymbol(const std::string& aName,
                                                                     const std::string& aValue) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftSymbol;
  f->FValueString = aValue;
  return f;
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddSymbolMultiple(const std::string& aName,
                                                                             const std::string& aValue) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftSymbolMultiple;
  f->FValueString = aValue;
  return f;
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddMap(const std::string& aName,
                                                                  const std::string& aValue) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftMap;
  f->FValueString = aValue;
  return f;
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddInteger(const std::string& aName,
                                                                      std::int64_t aValue) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftInteger;
  f->FValueInteger = aValue;
  return f;
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddUInteger(const std::string& aName,
                                                                       std::uint64_t aValue) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftUInteger;
  f->FValueUInteger = aValue;
  return f;
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddBoolean(const std::string& aName, bool aValue) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftBoolean;
  f->FValueBoolean = aValue;
  return f;
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddBinary(const std::string& aName,
                                                                     const TBytes& aValue) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftBinary;
  f->FValueBinary = aValue;
  return f;
}

TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddObject(const std::string& aName) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftObject;
  return f;
}

int TzeqAMQP1DescribedListFields::IndexOf(const std::string& aValue) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i]->FValueString == aValue) return static_cast<int>(i);
  return -1;
}

namespace {

// JSON view of fields. aFull adds binaries (hexadecimal) and maps (their
// JSON text as a string), as the JSON view of a composite does.
std::string FieldsToJSON(const TzeqAMQP1DescribedListFields& aFields, bool aArray, bool aFull) {
  TzeqJSON json;
  json.SetIsArray(aArray);
  for (int i = 0; i < aFields.Count(); ++i) {
    const TzeqAMQP1DescribedListField* f = aFields.Items(i);
    switch (f->DataType()) {
      case amqp1dlftString:
      case amqp1dlftSymbol:
      case amqp1dlftSymbolMultiple:
        json.AddString(f->Name(), f->ValueString());
        break;
      case amqp1dlftInteger:
        json.AddInteger(f->Name(), f->ValueInteger());
        break;
      case amqp1dlftUInteger:
        json.AddUInteger(f->Name(), f->ValueUInteger());
        break;
      case amqp1dlftBoolean:
        json.AddBoolean(f->Name(), f->ValueBoolean());
        break;
      case amqp1dlftBinary:
        if (aFull) json.AddString(f->Name(), BytesToHex(f->ValueBinary().data(), f->ValueBinary().size()));
        break;
      case amqp1dlftMap:
        if (aFull) json.AddString(f->Name(), f->ValueString());
        break;
      default:
        break;
    }
  }
  return json.ToString();
}

}  // namespace

std::string TzeqAMQP1DescribedListFields::AsJSON() const {
  return FieldsToJSON(*this, FIsArray, false);
}

// ---------------------------------------------------------------------------
// TzeqAMQP1Described and its list and map variants

TBytes TzeqAMQP1Described::Write() {
  TzeqAMQP1ByteArray out;
  out.Reserve(64);
  WriteTo(out);
  return out.ExtractBytes();
}

void TzeqAMQP1Described::WriteTo(TzeqAMQP1ByteArray& aOut) {
  struct Restore {
    TzeqAMQP1ByteArray*& target;
    TzeqAMQP1ByteArray* saved;
    ~Restore() { target = saved; }
  } restore{FByteArray, FByteArray};
  FByteArray = &aOut;
  DoWrite();
  DoWriteListHeader(true);
  DoWriteTrailer();
}

void TzeqAMQP1Described::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
}

void TzeqAMQP1Described::DoWrite() {
  TzeqAMQP1ByteArray& out = Out();
  out.WriteByteType(0x00);
  out.WriteULong(DescriptorCode(), true, false);
  FOffset = out.Size();
}

std::string TzeqAMQP1DescribedList::AsJSON() const {
  return FFields ? FieldsToJSON(*FFields, false, true) : std::string("{}");
}

TzeqAMQP1DescribedListFields& TzeqAMQP1DescribedList::Fields() {
  if (!FFields) FFields = std::make_unique<TzeqAMQP1DescribedListFields>();
  return *FFields;
}

void TzeqAMQP1DescribedList::RaiseInvalidIndex(std::int32_t aIndex) {
  throw TzeqAMQP1Exception(Format("Invalid Index Value: %d.", static_cast<std::int64_t>(aIndex)));
}

void TzeqAMQP1DescribedList::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                         std::uint8_t aFormatCode) {
  const std::span<const TzeqAMQP1Field> table = FieldTable();
  if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= table.size()) RaiseInvalidIndex(aIndex);
  TzeqAMQP1FieldCodec codec(TzeqAMQP1FieldCodec::fcmRead, &aBytes, nullptr);
  codec.FField = &table[static_cast<std::size_t>(aIndex)];
  codec.FIndex = aIndex;
  codec.FFormatCode = aFormatCode;
  codec.FField->Visit(codec, *this);
}

void TzeqAMQP1DescribedList::DoWrite() {
  TzeqAMQP1Described::DoWrite();
  if (FNumFields > 0) {
    // Constructor, 4-byte size and 4-byte count, filled in by DoWriteListHeader.
    static constexpr std::uint8_t kPlaceholder[9] = {};
    Out().WriteBytes(kPlaceholder, 9);
  } else {
    Out().WriteByteType(0x45);
  }
  const std::span<const TzeqAMQP1Field> table = FieldTable();
  if (table.empty()) return;
  TzeqAMQP1FieldCodec codec(TzeqAMQP1FieldCodec::fcmWrite, &Out(), nullptr);
  for (const TzeqAMQP1Field& field : table) {
    if (field.Written && !field.Written(*this)) {
      Out().WriteByteType(0x40);
      continue;
    }
    codec.FField = &field;
    field.Visit(codec, *this);
  }
}

void TzeqAMQP1DescribedList::TraceFields(nlohmann::ordered_json& aOut) const {
  const std::span<const TzeqAMQP1Field> table = FieldTable();
  if (table.empty()) return;
  // A trace pass only reads the members; Visit takes them as a write or a
  // read pass does.
  auto& self = const_cast<TzeqAMQP1DescribedList&>(*this);
  TzeqAMQP1FieldCodec codec(TzeqAMQP1FieldCodec::fcmTrace, nullptr, &aOut);
  codec.FWasRead = FRead;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TzeqAMQP1Field& field = table[i];
    const auto index = static_cast<std::int32_t>(i);
    // Built here: a field written as null whatever its value shows nothing.
    if (!FRead && field.Written && !field.Written(*this)) continue;
    codec.FField = &field;
    codec.FIndex = index;
    codec.FCame = HasValue(index, false);
    field.Visit(codec, self);
  }
}

void TzeqAMQP1DescribedList::DoWriteListHeader(bool aSmallEncoding) {
  if (FNumFields > 0)
    PatchCompoundHeader(Out(), FOffset, static_cast<std::uint32_t>(FNumFields), 0xc0, 0xd0, aSmallEncoding);
}

void TzeqAMQP1DescribedList::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FRead = true;
  FPresent = 0;
  FFormatCode = ReadFormatCode(aBytes);
  std::uint32_t count;
  switch (FFormatCode) {
    case 0x45:
      FSize = 0;
      FCount = 0;
      return;
    case 0xc0:
      FSize = aBytes.ReadUInt8();
      if (FSize == 0) break;
      aBytes.ValidateRead(FSize);
      count = aBytes.ReadUInt8();
      break;
    case 0xd0:
      FSize = aBytes.ReadUInt32();
      if (FSize == 0) break;
      aBytes.ValidateRead(FSize);
      count = aBytes.ReadUInt32();
      break;
    default:
      // Not a list (a null body, or another value): consumed whole, no field.
      FSize = 0;
      FCount = 0;
      aBytes.SkipValue(FFormatCode);
      return;
  }
  if (FSize == 0) {
    FCount = 0;
    return;
  }
  aBytes.ValidateRead(count);  // every field takes at least its format code
  FCount = static_cast<std::int32_t>(count);
  std::uint32_t present = 0;
  for (std::int32_t i = 0; i < FCount; ++i) {
    const std::uint8_t code = ReadFormatCode(aBytes);
    if (code == 0x40) continue;
    DoReadField(aBytes, i, code);
    if (i < 32) present |= 1u << i;
  }
  FPresent = present;
}

nlohmann::ordered_json TzeqAMQP1DescribedList::TraceObject() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  TraceFields(out);
  return out;
}

nlohmann::ordered_json TzeqAMQP1DescribedList::TraceDescribed() const {
  // "amqp:accepted:list" -> "accepted"
  std::string name;
  const std::uint8_t code = DescriptorCode();
  if (const TzeqAMQP1DescriptorClass* d = TzeqAMQP1KnownDescriptors::GetDescriptorByCode(code)) {
    name = d->Name();
    if (name.rfind("amqp:", 0) == 0) name.erase(0, 5);
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) name.erase(colon);
  } else {
    name = "descriptor 0x" + BytesToHex(&code, 1);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[name] = TraceObject();
  return out;
}

void TzeqAMQP1DescribedList::TraceField(nlohmann::ordered_json& aOut, std::int32_t aIndex, const char* aName,
                                        const TBytes& aValue, bool aMandatory) const {
  if (HasValue(aIndex, aMandatory || !aValue.empty())) aOut[aName] = BytesToHex(aValue.data(), aValue.size());
}

void TzeqAMQP1DescribedList::TraceJSONField(nlohmann::ordered_json& aOut, std::int32_t aIndex,
                                            const char* aName, const std::string& aJSONText) const {
  if (!HasValue(aIndex, !aJSONText.empty())) return;
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(aJSONText, nullptr, false);
  // A multiple field may hold one symbol rather than an array: kept as text.
  if (value.is_discarded() || !(value.is_object() || value.is_array())) value = aJSONText;
  aOut[aName] = std::move(value);
}

TzeqAMQP1DescribedMap::TzeqAMQP1DescribedMap() = default;
TzeqAMQP1DescribedMap::~TzeqAMQP1DescribedMap() = default;

void TzeqAMQP1DescribedMap::SetJSONValue(const std::string& aValue) {
  FJSONValue = aValue;
  FMap.reset();
}

TzeqAMQP1Value TzeqAMQP1DescribedMap::Map() const {
  if (FMap) return *FMap;
  // The types the JSON text goes out with: its encoding read back.
  TzeqAMQP1ByteArray bytes;
  bytes.WriteMap(FJSONValue, true, true, SymbolKeys());
  bytes.Seek(0);
  TzeqAMQP1Value map = TzeqAMQP1Value::Read(bytes);
  return map.IsNull() ? TzeqAMQP1Value::Map({}) : map;
}

void TzeqAMQP1DescribedMap::SetMap(const TzeqAMQP1Value& aValue) {
  if (aValue.IsNull()) {
    SetJSONValue(std::string());
    return;
  }
  if (aValue.Type() != amqp1vtMap) throw TzeqAMQP1Exception("A map section holds a map.");
  FMap = std::make_unique<TzeqAMQP1Value>(aValue);
  TzeqAMQP1ByteArray bytes;
  aValue.Write(bytes);
  bytes.Seek(0);
  FJSONValue = bytes.ReadMap(ReadFormatCode(bytes));
}

void TzeqAMQP1DescribedMap::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
  const std::int32_t start = aBytes.Offset();
  FMap = std::make_unique<TzeqAMQP1Value>(TzeqAMQP1Value::Read(aBytes, FFormatCode));
  if (FMap->IsNull()) *FMap = TzeqAMQP1Value::Map({});
  if (FMap->Type() != amqp1vtMap) RaiseInvalidFormatCode(FFormatCode);
  aBytes.Seek(start);
  FJSONValue = aBytes.ReadMap(FFormatCode);
}

void TzeqAMQP1DescribedMap::DoWrite() {
  TzeqAMQP1Described::DoWrite();
  if (FMap)
    FMap->Write(Out());
  else
    Out().WriteMap(FJSONValue, true, false, SymbolKeys());
}

// ---------------------------------------------------------------------------
// Descriptor readers of TzeqAMQP1ByteArray

TzeqAMQP1DescriptorClass* TzeqAMQP1ByteArray::ReadDescriptorClass() {
  const std::uint8_t code = ReadFormatCode(*this);
  if (code != 0x44 && code != 0x53 && code != 0x80) return nullptr;
  return TzeqAMQP1KnownDescriptors::GetDescriptorByCode(ReadULong(code));  // the domain (high 32 bits) counts
}

namespace {

// Reads a whole descriptor, whatever its type, so that the cursor stands at
// the described value; the table entry or nullptr.
TzeqAMQP1DescriptorClass* ReadWholeDescriptor(TzeqAMQP1ByteArray& aBytes) {
  const std::uint8_t code = ReadFormatCode(aBytes);
  if (code == 0x44 || code == 0x53 || code == 0x80)
    return TzeqAMQP1KnownDescriptors::GetDescriptorByCode(aBytes.ReadULong(code));
  aBytes.SkipValue(code);
  return nullptr;
}

}  // namespace

TzeqAMQP1Described* TzeqAMQP1ByteArray::ReadDescribedList(TzeqAMQP1Described* aObject) {
  TDepthGuard depth(*this);
  TzeqAMQP1DescriptorClass* descriptor = ReadWholeDescriptor(*this);
  if (!descriptor || !aObject) {
    SkipValue(ReadFormatCode(*this));
    return nullptr;
  }
  aObject->Read(*this);
  return aObject;
}

std::unique_ptr<TzeqAMQP1RestrictedDescribed> TzeqAMQP1ByteArray::ReadDescribedList() {
  TDepthGuard depth(*this);
  TzeqAMQP1DescriptorClass* descriptor = ReadWholeDescriptor(*this);
  const TzeqAMQP1FrameClass* cls = descriptor ? TzeqAMQP1Frames::GetFrameClass(descriptor->Code()) : nullptr;
  if (!cls) {
    SkipValue(ReadFormatCode(*this));
    return nullptr;
  }
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = cls->Create();
  object->Read(*this);
  return object;
}

std::string ReadDescribedText(TzeqAMQP1ByteArray& aBytes) {
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = aBytes.ReadDescribedList();
  return object ? object->AsText() : std::string();
}

}  // namespace zeq
