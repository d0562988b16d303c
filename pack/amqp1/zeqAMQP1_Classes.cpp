// Described types, the generic field list, the codec calls of the field tables
// and the descriptor readers.
#include "zeqAMQP1_Classes.h"

#include "zeqAMQP1_Descriptors.h"
#include "zeqAMQP1_Frames.h"
#include "zeqAMQP1_Value.h"

namespace zeq {

// Turns AMQP 1.0 composites into bytes, back into objects and into JSON for traces. On output,
// WriteTo writes the descriptor, the body and then the list header, whose room was left open while
// the body went out. On input, the descriptor readers choose or fill an object and its DoRead
// takes the value apart. List composites describe their members in a field table, and one codec
// visits those rows in write, read or trace mode, so the three directions share a single
// description. Map sections keep a typed value beside its JSON text, and the typed value wins when
// both exist.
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
    // Reachable with real input: the codec casts a received byte to this enum without a range
    // check, so a code such as 7 lands here and gives an empty text.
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

// Does not look for an existing name. If a duplicate is appended, GetField keeps finding the
// earlier entry. The returned pointer stays valid while the list grows, because the vector moves
// owning pointers and not the fields themselves; the list keeps ownership.
TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::Append(const std::string& aName,
                                                                  TzeqAMQP1DescribedListFieldType aType) {
  auto field = std::make_unique<TzeqAMQP1DescribedListField>();
  field->FName = aName;
  field->FDataType = aType;
  FItems.push_back(std::move(field));
  return FItems.back().get();
}

// Like the other Add methods, sets the type and the one value member that belongs to it. Value
// members of an earlier type are not cleared, so readers must go by the type before they choose a
// value.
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

// The value is kept as one text and shares its member with strings, symbols and maps; only the
// type tells them apart.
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

// Sets the type alone and stores no value, and the JSON views leave such a field out.
TzeqAMQP1DescribedListField* TzeqAMQP1DescribedListFields::AddObject(const std::string& aName) {
  auto* f = GetField(aName);
  f->FDataType = amqp1dlftObject;
  return f;
}

// Searches by text value and not by name, unlike GetField. Gives the first match, or -1 when there
// is none.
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
        // Without aFull the field is dropped entirely, name included, and not shown as empty.
        if (aFull) json.AddString(f->Name(), BytesToHex(f->ValueBinary().data(), f->ValueBinary().size()));
        break;
      case amqp1dlftMap:
        if (aFull) json.AddString(f->Name(), f->ValueString());
        break;
      // Object and unknown fields carry no value that could be shown, so they are passed over.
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

// The order is fixed: DoWrite records where the list header starts and leaves room for it,
// DoWriteListHeader fills that room once the body is there, and the trailer comes last.
void TzeqAMQP1Described::WriteTo(TzeqAMQP1ByteArray& aOut) {
  // Puts the previous target back on every way out, exceptions included, so the object never keeps
  // a pointer to a caller's array that may be gone. The old pointer is copied here, before the
  // assignment below replaces it.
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

// Consumes only the format code of the described value; the value itself is still unread
// afterwards.
void TzeqAMQP1Described::DoRead(TzeqAMQP1ByteArray& aBytes) {
  FFormatCode = ReadFormatCode(aBytes);
}

void TzeqAMQP1Described::DoWrite() {
  TzeqAMQP1ByteArray& out = Out();
  // 0x00 announces a described value: the descriptor follows first, then the value it describes.
  out.WriteByteType(0x00);
  out.WriteULong(DescriptorCode(), true, false);
  // Marks the first byte after the descriptor, which is where a list puts its constructor.
  // DoWriteListHeader needs this position later, so it has to be taken before anything else is
  // written.
  FOffset = out.Size();
}

// An object whose field list was never asked for gives an empty JSON object, without creating the
// list.
std::string TzeqAMQP1DescribedList::AsJSON() const {
  return FFields ? FieldsToJSON(*FFields, false, true) : std::string("{}");
}

// Creates the list on first use, so composites that never touch the generic fields do not pay for
// it.
TzeqAMQP1DescribedListFields& TzeqAMQP1DescribedList::Fields() {
  if (!FFields) FFields = std::make_unique<TzeqAMQP1DescribedListFields>();
  return *FFields;
}

void TzeqAMQP1DescribedList::RaiseInvalidIndex(std::int32_t aIndex) {
  throw TzeqAMQP1Exception(Format("Invalid Index Value: %d.", static_cast<std::int64_t>(aIndex)));
}

// Reads one field whose format code the caller has already consumed; the code travels in the codec
// because the typed readers need it. The position in the list selects the table row, so the order
// of the rows is the wire order and must not change.
void TzeqAMQP1DescribedList::DoReadField(TzeqAMQP1ByteArray& aBytes, std::int32_t aIndex,
                                         std::uint8_t aFormatCode) {
  const std::span<const TzeqAMQP1Field> table = FieldTable();
  // Fields past the end of the table are refused: with three rows, index 3 throws. DoRead skips
  // nulls before calling, so extra null fields at the end do no harm.
  if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= table.size()) RaiseInvalidIndex(aIndex);
  TzeqAMQP1FieldCodec codec(TzeqAMQP1FieldCodec::fcmRead, &aBytes, nullptr);
  codec.FField = &table[static_cast<std::size_t>(aIndex)];
  codec.FIndex = aIndex;
  codec.FFormatCode = aFormatCode;
  codec.FField->Visit(codec, *this);
}

void TzeqAMQP1DescribedList::DoWrite() {
  TzeqAMQP1Described::DoWrite();
  // FNumFields becomes the count in the header, while the table decides what is really written, so
  // the two must agree. A class with rows but a count of zero would put field bytes behind an
  // empty list.
  if (FNumFields > 0) {
    // Constructor, 4-byte size and 4-byte count, filled in by DoWriteListHeader.
    static constexpr std::uint8_t kPlaceholder[9] = {};
    Out().WriteBytes(kPlaceholder, 9);
  } else {
    // 0x45 is the complete encoding of an empty list. It has neither size nor count, which is why
    // DoWriteListHeader leaves it alone.
    Out().WriteByteType(0x45);
  }
  const std::span<const TzeqAMQP1Field> table = FieldTable();
  if (table.empty()) return;
  TzeqAMQP1FieldCodec codec(TzeqAMQP1FieldCodec::fcmWrite, &Out(), nullptr);
  for (const TzeqAMQP1Field& field : table) {
    // A field that is not to be sent still takes its place as a null (0x40), because fields are
    // known by position only. With the middle one of three unset, the bytes are value, 0x40,
    // value; leaving it out would shift the third into the second's place.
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
  // Tells the codec whether the members came from the wire or were set locally, since the two
  // cases differ in what is worth showing.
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

// Must run after all fields are written and with FOffset unchanged since DoWrite. Both list
// constructors are handed over, 0xc0 with one-byte size and count and 0xd0 with four-byte ones;
// aSmallEncoding permits the short form.
void TzeqAMQP1DescribedList::DoWriteListHeader(bool aSmallEncoding) {
  if (FNumFields > 0)
    PatchCompoundHeader(Out(), FOffset, static_cast<std::uint32_t>(FNumFields), 0xc0, 0xd0, aSmallEncoding);
}

// Reads the list header, then field by field. A null or missing field leaves its member as it was,
// so reading into a used object keeps earlier values there; FPresent tells which fields really
// came.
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
      // Leaves before the count is read, as a size of zero has no room even for that. The check
      // after the switch returns before the unset count could be used.
      if (FSize == 0) break;
      // The size covers the count and all fields, so a list that claims more bytes than remain
      // fails here, before any field is decoded.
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
  // Keeps a huge count from driving the loop: a count of 1000 with 20 bytes left is refused at
  // once.
  aBytes.ValidateRead(count);  // every field takes at least its format code
  FCount = static_cast<std::int32_t>(count);
  std::uint32_t present = 0;
  for (std::int32_t i = 0; i < FCount; ++i) {
    const std::uint8_t code = ReadFormatCode(aBytes);
    if (code == 0x40) continue;
    DoReadField(aBytes, i, code);
    // One bit per non-null field: value, null, value gives binary 101, which is 5. Fields from
    // index 32 on are read but not recorded, since shifting a 32-bit value that far is undefined.
    if (i < 32) present |= 1u << i;
  }
  // Stored only after the loop, so a read that throws half way leaves FPresent at 0 and not at a
  // partial mask.
  FPresent = present;
}

nlohmann::ordered_json TzeqAMQP1DescribedList::TraceObject() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  TraceFields(out);
  return out;
}

// Wraps the fields in an object whose single key names the composite. It serves places where
// several kinds may stand, such as a delivery state, and the fields alone would not tell which one
// it is.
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
    // A descriptor missing from the table is still traced, under its code in hexadecimal.
    name = "descriptor 0x" + BytesToHex(&code, 1);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[name] = TraceObject();
  return out;
}

TzeqAMQP1DescribedMap::TzeqAMQP1DescribedMap() = default;
TzeqAMQP1DescribedMap::~TzeqAMQP1DescribedMap() = default;

// Drops the typed map, because it would otherwise win over the new text in Map and DoWrite.
void TzeqAMQP1DescribedMap::SetJSONValue(const std::string& aValue) {
  FJSONValue = aValue;
  FMap.reset();
}

// Never gives null: with neither a typed map nor usable content the result is an empty map.
TzeqAMQP1Value TzeqAMQP1DescribedMap::Map() const {
  if (FMap) return *FMap;
  // The types the JSON text goes out with: its encoding read back.
  TzeqAMQP1ByteArray bytes;
  bytes.WriteMap(FJSONValue, true, true, SymbolKeys());
  // Writing leaves the cursor behind the data, so it goes back to the start before reading.
  bytes.Seek(0);
  TzeqAMQP1Value map = TzeqAMQP1Value::Read(bytes);
  return map.IsNull() ? TzeqAMQP1Value::Map({}) : map;
}

// Keeps text and typed map in step: the typed value is stored, and the text is made by encoding it
// and reading those bytes as JSON text. Null clears both; a value of another type throws and
// changes nothing.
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
  // Anything but a map (or null) is refused before it is decoded.
  if (FFormatCode != 0x40 && FFormatCode != 0xc1 && FFormatCode != 0xd1) RaiseInvalidFormatCode(FFormatCode);
  // The position just after the format code. The body is decoded twice from here, once as a typed
  // value and once as JSON text, so both forms describe the same bytes.
  const std::int32_t start = aBytes.Offset();
  FMap = std::make_unique<TzeqAMQP1Value>(TzeqAMQP1Value::Read(aBytes, FFormatCode));
  // A null section is kept as an empty map, so writing the object again sends an empty map and not
  // a null.
  if (FMap->IsNull()) *FMap = TzeqAMQP1Value::Map({});
  if (FMap->Type() != amqp1vtMap) RaiseInvalidFormatCode(FFormatCode);
  aBytes.Seek(start);
  FJSONValue = aBytes.ReadMap(FFormatCode);
}

void TzeqAMQP1DescribedMap::DoWrite() {
  TzeqAMQP1Described::DoWrite();
  // The typed map goes first because it keeps the exact AMQP types, which JSON text cannot
  // express: a number there does not say which integer width it had.
  if (FMap)
    FMap->Write(Out());
  else
    Out().WriteMap(FJSONValue, true, false, SymbolKeys());
}

// ---------------------------------------------------------------------------
// The codec calls of the field tables: for each kind of field, how it is
// written, read and rendered in a trace, side by side.

namespace {

// A map or array kept as JSON text, as JSON (other text as a string: a
// multiple field may hold one symbol rather than an array).
nlohmann::ordered_json JSONTextValue(const std::string& aText) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(aText, nullptr, false);
  // Only objects and arrays count as JSON. A symbol such as 5 or true would parse as well, but has
  // to stay the text it was.
  if (value.is_discarded() || !(value.is_object() || value.is_array())) value = aText;
  return value;
}

// A ubyte by its name in aNames; a value without one as its number.
template <std::size_t N>
nlohmann::ordered_json NamedValue(std::uint8_t aValue, const char* const (&aNames)[N]) {
  if (aValue < N) return aNames[aValue];
  return aValue;
}

}  // namespace

// Uses the name of the current table row as key, so FField and FTrace must be set before a trace
// visit.
void TzeqAMQP1FieldCodec::Put(nlohmann::ordered_json aValue) {
  (*FTrace)[FField->Name] = std::move(aValue);
}

// The pattern for the simple kinds: writing passes on whether the field is mandatory, reading uses
// the format code already consumed, and tracing lets Shown decide, given whether the value differs
// from its default.
void TzeqAMQP1FieldCodec::String(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteString(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadString(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::Symbol(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteSymbol(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadSymbol(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(aValue);
      return;
  }
}

// Written as a string but read with ReadObject, which yields text for the value. The trace parses
// that text, so a map or array appears nested and not as quoted text.
void TzeqAMQP1FieldCodec::Object(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteString(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadObject(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(JSONTextValue(aValue));
      return;
  }
}

void TzeqAMQP1FieldCodec::Map(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteMap(aValue, true, Mandatory(), true);
    case fcmRead:
      aValue = FBytes->ReadMap(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(JSONTextValue(aValue));
      return;
  }
}

// The typed map is the source when it is set, otherwise the text is. After a read the typed value
// is always null and the text holds the data, so a stale map cannot be written in its place.
void TzeqAMQP1FieldCodec::TypedMap(TzeqAMQP1Value& aValue, std::string& aText) {
  if (aValue.IsNull()) return Map(aText);
  switch (FMode) {
    case fcmWrite:
      return aValue.Write(*FBytes);
    case fcmRead:
      aValue = TzeqAMQP1Value();
      aText = FBytes->ReadMap(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(true)) Put(aValue.ToJSON());
      return;
  }
}

// Differs from Map only in the last argument of WriteMap: keys go out as strings instead of
// symbols.
void TzeqAMQP1FieldCodec::StringKeyMap(std::string& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteMap(aValue, true, Mandatory(), false);
    case fcmRead:
      aValue = FBytes->ReadMap(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(JSONTextValue(aValue));
      return;
  }
}

void TzeqAMQP1FieldCodec::Binary(TBytes& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteBinary(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadBinary(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(!aValue.empty())) Put(BytesToHex(aValue.data(), aValue.size()));
      return;
  }
}

// Same bytes on the wire as Binary, but a trace shows a mask in place of the content. Use it for
// any binary field that must not reach a log.
void TzeqAMQP1FieldCodec::Secret(TBytes& aValue) {
  if (FMode != fcmTrace) return Binary(aValue);
  if (Shown(!aValue.empty())) Put("***");
}

void TzeqAMQP1FieldCodec::Credentials(TBytes& aValue) {
  // An empty response (ANONYMOUS, EXTERNAL) shows nothing.
  if (FMode != fcmTrace) return Binary(aValue);
  // The second test holds even where Shown answers yes for an empty value, so the mask appears
  // only when there is something behind it.
  if (Shown(!aValue.empty()) && !aValue.empty()) Put("***");
}

void TzeqAMQP1FieldCodec::Boolean(bool& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteBoolean(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadBoolean(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue)) Put(aValue);
      return;
  }
}

// On the wire a plain boolean, where true means receiver and false sender; only the trace uses the
// words.
void TzeqAMQP1FieldCodec::Role(bool& aValue) {
  if (FMode != fcmTrace) return Boolean(aValue);
  if (Shown(aValue)) Put(aValue ? "receiver" : "sender");
}

void TzeqAMQP1FieldCodec::UByte(std::uint8_t& aValue) {
  switch (FMode) {
    case fcmWrite:
      // An optional zero is sent as null, which a reader takes as the field not being given.
      if (!Mandatory() && aValue == 0) return FBytes->WriteByteType(0x40);
      return FBytes->WriteUByte(aValue, true);
    case fcmRead:
      aValue = FBytes->ReadUByteValue(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(aValue);
      return;
  }
}

// UByte needs a byte to refer to, so the enum goes through a local copy and is cast back, which
// changes nothing on a write. In a trace 2 gives mixed, while 5, having no name, appears as the
// number.
void TzeqAMQP1FieldCodec::SenderSettleMode(TzeqAMQP1SenderSettleMode& aValue) {
  static const char* const kNames[] = {"unsettled", "settled", "mixed"};
  std::uint8_t value = aValue;
  if (FMode == fcmTrace) {
    if (Shown(value != 0)) Put(NamedValue(value, kNames));
    return;
  }
  UByte(value);
  aValue = static_cast<TzeqAMQP1SenderSettleMode>(value);
}

void TzeqAMQP1FieldCodec::ReceiverSettleMode(TzeqAMQP1ReceiverSettleMode& aValue) {
  static const char* const kNames[] = {"first", "second"};
  std::uint8_t value = aValue;
  if (FMode == fcmTrace) {
    if (Shown(value != 0)) Put(NamedValue(value, kNames));
    return;
  }
  UByte(value);
  aValue = static_cast<TzeqAMQP1ReceiverSettleMode>(value);
}

// The names stand in the order of the code values, so the array must follow the enum: 3 gives
// sys-perm.
void TzeqAMQP1FieldCodec::SaslCode(TzeqAMQP1SaslCode& aValue) {
  static const char* const kNames[] = {"ok", "auth", "sys", "sys-perm", "sys-temp"};
  std::uint8_t value = aValue;
  if (FMode == fcmTrace) {
    if (Shown(value != 0)) Put(NamedValue(value, kNames));
    return;
  }
  UByte(value);
  aValue = static_cast<TzeqAMQP1SaslCode>(value);
}

void TzeqAMQP1FieldCodec::UShort(std::uint16_t& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteUInt16(aValue, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadUShortValue(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::UInt(std::uint32_t& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteUInt(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadUInt(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(aValue);
      return;
  }
}

// Only writing differs from UInt: WriteUInt32 is given no compact-form flag. Reading still accepts
// whatever UInt accepts.
void TzeqAMQP1FieldCodec::UIntWide(std::uint32_t& aValue) {
  if (FMode != fcmWrite) return UInt(aValue);
  FBytes->WriteUInt32(aValue, Mandatory());
}

void TzeqAMQP1FieldCodec::ULong(std::uint64_t& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteULong(aValue, true, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadULong(FFormatCode);
      return;
    case fcmTrace:
      if (Shown(aValue != 0)) Put(aValue);
      return;
  }
}

void TzeqAMQP1FieldCodec::Timestamp(TDateTime& aValue) {
  switch (FMode) {
    case fcmWrite:
      return FBytes->WriteTimestamp(aValue, Mandatory());
    case fcmRead:
      aValue = FBytes->ReadTimestamp(FFormatCode);
      return;
    case fcmTrace:
      // Traced as Unix milliseconds; a date value of 0 counts as not set.
      if (Shown(aValue != 0)) Put(DateTimeToUnixMs(aValue));
      return;
  }
}

// An identifier is kept typed and as text, and the typed value is the one written. Code that
// changes only the text must also clear the typed value, or the old identifier goes out.
void TzeqAMQP1FieldCodec::Id(TzeqAMQP1Value& aValue, std::string& aText) {
  switch (FMode) {
    case fcmWrite:
      if (!aValue.IsNull()) return aValue.Write(*FBytes);
      return FBytes->WriteString(aText, true, Mandatory());
    case fcmRead: {
      // The typed value, and its text as the codec renders it.
      const std::int32_t start = FBytes->Offset();
      aValue = TzeqAMQP1Value::Read(*FBytes, FFormatCode);
      FBytes->Seek(start);
      aText = FBytes->ReadObject(FFormatCode);
      return;
    }
    case fcmTrace:
      if (Shown(!aValue.IsNull() || !aText.empty())) Put(aText);
      return;
  }
}

void TzeqAMQP1FieldCodec::Error(std::unique_ptr<TzeqAMQP1FrameError>& aValue) {
  switch (FMode) {
    case fcmWrite:
      // A missing error and an empty one look the same on the wire: both are null.
      if (!aValue || aValue->IsEmpty()) return FBytes->WriteByteType(0x40);
      return aValue->WriteTo(*FBytes);
    case fcmRead:
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameError>();
      return ReadErrorField(*FBytes, FIndex, FFormatCode, *aValue);
    case fcmTrace:
      // The pointer is tested again because Shown may agree to show a field that has no object
      // behind it.
      if (Shown(aValue && !aValue->IsEmpty()) && aValue) Put(aValue->TraceObject());
      return;
  }
}

// Unlike an error, an absent source is not written as null: a default one is created, stays in the
// caller's member and is written.
void TzeqAMQP1FieldCodec::Source(std::unique_ptr<TzeqAMQP1FrameSource>& aValue) {
  switch (FMode) {
    case fcmWrite:
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameSource>();
      return aValue->WriteTo(*FBytes);
    case fcmRead:
      // The value must be a described one, so even a null is refused if it gets here; DoRead
      // filters nulls out beforehand.
      if (FFormatCode != 0x00) RaiseInvalidFormatCode(FFormatCode);
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameSource>();
      FBytes->ReadDescribedList(aValue.get());
      return;
    case fcmTrace:
      if (Shown(true)) Put(aValue ? aValue->TraceObject() : TzeqAMQP1FrameSource().TraceObject());
      return;
  }
}

// Follows the same rules as Source, including the default object created on a write.
void TzeqAMQP1FieldCodec::Target(std::unique_ptr<TzeqAMQP1FrameTarget>& aValue) {
  switch (FMode) {
    case fcmWrite:
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameTarget>();
      return aValue->WriteTo(*FBytes);
    case fcmRead:
      if (FFormatCode != 0x00) RaiseInvalidFormatCode(FFormatCode);
      if (!aValue) aValue = std::make_unique<TzeqAMQP1FrameTarget>();
      FBytes->ReadDescribedList(aValue.get());
      return;
    case fcmTrace:
      if (Shown(true)) Put(aValue ? aValue->TraceObject() : TzeqAMQP1FrameTarget().TraceObject());
      return;
  }
}

// Only a read returns an object, and the caller takes ownership of it. Writing and tracing return
// null, so a caller must store the result in read mode only, or it would lose the state it holds.
std::unique_ptr<TzeqAMQP1DeliveryState> TzeqAMQP1FieldCodec::State(TzeqAMQP1DeliveryState* aValue,
                                                                   bool aOutcomeOnly) {
  switch (FMode) {
    case fcmWrite:
      if (aValue)
        aValue->WriteTo(*FBytes);
      else
        FBytes->WriteByteType(0x40);
      break;
    case fcmRead:
      return ReadDeliveryStateField(*FBytes, FFormatCode, aOutcomeOnly);
    case fcmTrace:
      if (Shown(aValue != nullptr) && aValue) Put(aValue->TraceDescribed());
      break;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Descriptor readers of TzeqAMQP1ByteArray

namespace {

// Accepts the three unsigned long encodings (0x44, 0x53, 0x80) and the two symbol encodings (0xa3,
// 0xb3), the forms ReadDescriptorValue can look up.
bool IsDescriptorCode(std::uint8_t aFormatCode) {
  return aFormatCode == 0x44 || aFormatCode == 0x53 || aFormatCode == 0x80 || aFormatCode == 0xa3 ||
         aFormatCode == 0xb3;
}

// After a descriptor's format code that IsDescriptorCode accepts: its value,
// and the table entry it names. The symbolic form ("amqp:open:list") stands
// for the same descriptor as the code.
TzeqAMQP1DescriptorClass* ReadDescriptorValue(TzeqAMQP1ByteArray& aBytes, std::uint8_t aFormatCode) {
  if (aFormatCode == 0xa3 || aFormatCode == 0xb3)
    return TzeqAMQP1KnownDescriptors::GetDescriptorByName(aBytes.ReadSymbol(aFormatCode));
  return TzeqAMQP1KnownDescriptors::GetDescriptorByCode(aBytes.ReadULong(aFormatCode));  // the domain counts
}

// Reads a whole descriptor, whatever its type, so that the cursor stands at
// the described value; the table entry or nullptr.
TzeqAMQP1DescriptorClass* ReadWholeDescriptor(TzeqAMQP1ByteArray& aBytes) {
  const std::uint8_t code = ReadFormatCode(aBytes);
  if (IsDescriptorCode(code)) return ReadDescriptorValue(aBytes, code);
  aBytes.SkipValue(code);
  return nullptr;
}

}  // namespace

// For a code that is no descriptor the result is null with just that one byte consumed.
// ReadWholeDescriptor skips the value too, so the two leave the cursor in different places.
TzeqAMQP1DescriptorClass* TzeqAMQP1ByteArray::ReadDescriptorClass() {
  const std::uint8_t code = ReadFormatCode(*this);
  return IsDescriptorCode(code) ? ReadDescriptorValue(*this, code) : nullptr;
}

// Expects the 0x00 byte to be consumed already. The caller keeps ownership of aObject; the same
// pointer comes back when it was filled, null when the value was skipped.
TzeqAMQP1Described* TzeqAMQP1ByteArray::ReadDescribedList(TzeqAMQP1Described* aObject) {
  TDepthGuard depth(*this);
  TzeqAMQP1DescriptorClass* descriptor = ReadWholeDescriptor(*this);
  if (!descriptor || !aObject) {
    // The described value is consumed even when nobody can take it, so the cursor stands at the
    // next field and the rest of the frame stays readable.
    SkipValue(ReadFormatCode(*this));
    return nullptr;
  }
  aObject->Read(*this);
  return aObject;
}

// Lets the descriptor choose the class and hands the new object to the caller. An unknown
// descriptor, or one without a frame class, gives null after its value is skipped.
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

// The object lives only long enough to give its text. An empty result can mean an unknown
// descriptor as well as an object with no text.
std::string ReadDescribedText(TzeqAMQP1ByteArray& aBytes) {
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = aBytes.ReadDescribedList();
  return object ? object->AsText() : std::string();
}

}  // namespace zeq
